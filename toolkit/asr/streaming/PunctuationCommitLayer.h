#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace sonexa {

// Why ghost text became committed text; a punctuation commit carries its mark (one UTF-8 character).
struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string mark;

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    auto operator<=>(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

// Splits a recogniser's changing partial text into committed text, which never changes again, and
// ghost text, the tail the next partial replaces. Text is committed at the last punctuation mark of
// an update, after `debounceTimeout` seconds without a new update (when `commitOnTimeout`), on request
// and at the end of an utterance. Every change is returned and handed to the update callback.
// Thread rule: every operation may run on any thread, one at a time; the debounce wait runs on the
// layer's own thread, which the destructor stops and joins. The callback runs with the layer held,
// so it must not call back into the layer.
class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    static std::set<std::string> defaultPunctuationMarks() { return {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"}; }

    // Throws std::invalid_argument for a debounce timeout that is negative or not finite.
    explicit PunctuationCommitLayer(std::set<std::string> punctuationMarks = defaultPunctuationMarks(),
                                    bool commitOnTimeout = true, double debounceTimeout = 1.0);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    CommitLayerUpdate update(const std::string& text);
    CommitLayerUpdate commitEndOfUtterance();
    CommitLayerUpdate commitManually();
    void reset();
    void setUpdateCallback(UpdateCallback callback);
    // Commits all ghost text with `reason` and reports it; nothing happens for empty ghost text.
    void commit(const CommitReason& reason);

    // Byte offset of the last character of `text` that is a punctuation mark.
    std::optional<std::size_t> lastPunctuationIndex(const std::string& text) const;

    std::string committedText() const;
    std::string ghostText() const;
    std::chrono::system_clock::time_point lastUpdateTime() const;
    bool hasPendingDebounce() const;
    double debounceTimeout() const { return debounceTimeout_; }
    bool commitOnTimeout() const { return commitOnTimeout_; }
    const std::set<std::string>& punctuationMarks() const { return punctuationMarks_; }

private:
    CommitLayerUpdate commitAll(const CommitReason& reason);
    void appendGhostLocked();
    CommitLayerUpdate makeUpdateLocked(std::optional<CommitReason> reason) const;
    void reportLocked(const CommitLayerUpdate& update) const;
    void cancelDebounceLocked();
    void debounceLoop();

    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    const double debounceTimeout_;

    mutable std::recursive_mutex mutex_;
    std::condition_variable_any wake_;
    std::string committedText_;
    std::string ghostText_;
    std::chrono::system_clock::time_point lastUpdateTime_ = std::chrono::system_clock::now();
    std::optional<std::chrono::steady_clock::time_point> debounceDeadline_;
    std::uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;
    bool stopping_ = false;
    std::thread debounceThread_;
};

} // namespace sonexa
