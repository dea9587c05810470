/*
 * Splits incoming transcript text into a committed part, which only grows until reset, and a ghost
 * part that the next update replaces. Text up to the last punctuation mark is committed at once;
 * text without a mark becomes the ghost and arms a debounce deadline, which a background thread
 * waits for. Updates, full commits and resets follow one path under the mutex: cancel the
 * deadline, change the texts, then pass a snapshot to the callback.
 */
#include "toolkit/asr/streaming/PunctuationCommitLayer.h"

#include <cmath>
#include <stdexcept>

namespace sonexa {

namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
    // Each test is only a lower bound, so the order must run from the highest down: 0xE3 fails the
    // first and gives 3.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

} // namespace

PunctuationCommitLayer::PunctuationCommitLayer(std::set<std::string> punctuationMarks, bool commitOnTimeout,
                                               double debounceTimeout)
    : punctuationMarks_(std::move(punctuationMarks)), commitOnTimeout_(commitOnTimeout),
      debounceTimeout_(debounceTimeout) {
    // isfinite also refuses NaN, which the comparison alone would let through. Throwing here
    // happens before the thread exists.
    if (!std::isfinite(debounceTimeout) || debounceTimeout < 0)
        throw std::invalid_argument("debounceTimeout must be a finite number of seconds, not negative; got " +
                                    std::to_string(debounceTimeout));
    debounceThread_ = std::thread([this] { debounceLoop(); });
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    {
        // The flag is set under the mutex so the loop cannot miss it between its test and its
        // wait. The lock must be released before the join, because the thread needs it to leave
        // its wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    debounceThread_.join();
}

std::optional<std::size_t> PunctuationCommitLayer::lastPunctuationIndex(const std::string& text) const {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < text.size();) {
        // A character cut off at the end of the text is clipped to the bytes that remain.
        const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        if (punctuationMarks_.count(text.substr(i, length))) last = i;
        i += length;
    }
    return last;
}

// The text is appended up to its last mark without comparison to what is already committed, so it
// must hold only what follows the committed part.
CommitLayerUpdate PunctuationCommitLayer::update(const std::string& text) {
    std::lock_guard lock(mutex_);
    cancelDebounceLocked();
    lastUpdateTime_ = std::chrono::system_clock::now();
    std::optional<CommitReason> reason;
    if (const auto at = lastPunctuationIndex(text)) {
        // With "." as a mark, "Hi. How are" has its mark at 2 and markEnd 3; the tail starts at 4.
        // "Hi. " is committed and "How are" becomes the ghost.
        const std::size_t markEnd = *at + std::min(sequenceLength(static_cast<unsigned char>(text[*at])), text.size() - *at);
        std::size_t tailStart = markEnd;
        while (tailStart < text.size() && isWhitespace(text[tailStart])) ++tailStart;
        // Existing whitespace is kept as it is; without any, one space keeps the next commit from
        // running into the mark.
        const std::string separator = tailStart > markEnd ? text.substr(markEnd, tailStart - markEnd) : " ";
        committedText_ += text.substr(0, markEnd) + separator;
        ghostText_ = text.substr(tailStart);
        reason = CommitReason::punctuation(text.substr(*at, markEnd - *at));
    } else {
        ghostText_ = text;
        // The steady clock keeps the wait independent of wall-clock changes. A timeout of 0.5
        // seconds becomes 500000000 nanoseconds.
        debounceDeadline_ = std::chrono::steady_clock::now() +
                            std::chrono::nanoseconds(static_cast<std::int64_t>(debounceTimeout_ * 1e9));
        wake_.notify_all();
    }
    auto result = makeUpdateLocked(reason);
    reportLocked(result);
    return result;
}

CommitLayerUpdate PunctuationCommitLayer::commitEndOfUtterance() { return commitAll(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::commitManually() { return commitAll(CommitReason::manualCommit()); }

// Unlike commit, this reports and returns an update even when there is no ghost text to move.
CommitLayerUpdate PunctuationCommitLayer::commitAll(const CommitReason& reason) {
    std::lock_guard lock(mutex_);
    cancelDebounceLocked();
    lastUpdateTime_ = std::chrono::system_clock::now();
    appendGhostLocked();
    auto result = makeUpdateLocked(reason);
    reportLocked(result);
    return result;
}

void PunctuationCommitLayer::commit(const CommitReason& reason) {
    std::lock_guard lock(mutex_);
    if (ghostText_.empty()) return;
    appendGhostLocked();
    reportLocked(makeUpdateLocked(reason));
}

void PunctuationCommitLayer::reset() {
    std::lock_guard lock(mutex_);
    cancelDebounceLocked();
    committedText_.clear();
    ghostText_.clear();
    lastUpdateTime_ = std::chrono::system_clock::now();
    // The callback stays registered and receives the emptied state, with no commit reason.
    reportLocked(makeUpdateLocked(std::nullopt));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(mutex_);
    return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(mutex_);
    return ghostText_;
}

std::chrono::system_clock::time_point PunctuationCommitLayer::lastUpdateTime() const {
    std::lock_guard lock(mutex_);
    return lastUpdateTime_;
}

bool PunctuationCommitLayer::hasPendingDebounce() const {
    std::lock_guard lock(mutex_);
    return debounceDeadline_.has_value();
}

void PunctuationCommitLayer::appendGhostLocked() {
    if (ghostText_.empty()) return;
    // A space is added only where none exists: "Hi" and "there" give "Hi there", while "Hi. "
    // needs no extra one.
    if (!committedText_.empty() && !isWhitespace(committedText_.back())) committedText_ += ' ';
    committedText_ += ghostText_;
    ghostText_.clear();
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdateLocked(std::optional<CommitReason> reason) const {
    return {committedText_, ghostText_, committedText_ + ghostText_, std::move(reason), std::chrono::system_clock::now()};
}

void PunctuationCommitLayer::reportLocked(const CommitLayerUpdate& update) const {
    // The callers hold the mutex, so callbacks arrive in the order of the changes, and other calls
    // wait until the callback returns.
    if (updateCallback_) updateCallback_(update);
}

void PunctuationCommitLayer::cancelDebounceLocked() {
    debounceDeadline_.reset();
    // The new generation tells a waiting thread that its deadline is no longer current, even if
    // another has been set since.
    ++debounceGeneration_;
    wake_.notify_all();
}

void PunctuationCommitLayer::debounceLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!debounceDeadline_) {
            // A wake-up without cause does no harm, as the loop tests both conditions again.
            wake_.wait(lock);
            continue;
        }
        // The wait releases the mutex, so both values are copied first. A true result means
        // stopping or a changed generation, and the loop starts over; false means this deadline
        // passed undisturbed.
        const auto generation = debounceGeneration_;
        const auto deadline = *debounceDeadline_;
        if (wake_.wait_until(lock, deadline, [&] { return stopping_ || debounceGeneration_ != generation; })) continue;
        // Clearing it lets a deadline expire only once and sends the next pass back to the
        // open-ended wait.
        debounceDeadline_.reset();
        if (commitOnTimeout_) commit(CommitReason::debounceTimeout());
    }
}

} // namespace sonexa
