#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace sonexa {

// The ARPA reader's error: the file could not be opened for reading.
// Thread rule: an immutable value, safe to pass between threads.
class ARPAError : public std::runtime_error {
public:
    enum class Kind { cannotOpen };

    static ARPAError cannotOpen(std::string path);

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    std::string errorDescription() const { return what(); }

private:
    ARPAError(Kind kind, std::string path, const std::string& description);
    Kind kind_;
    std::string path_;
};

// A word bigram language model read from an ARPA n-gram file. Only unigrams and bigrams are kept;
// higher orders are skipped. Values are natural logarithms (the file's base-10 values times ln 10)
// so they add directly to acoustic log-probabilities.
// Thread rule: immutable once loaded; any number of threads may score at once.
class ARPALanguageModel {
public:
    struct Entry {
        float logProb = 0;
        float backoff = 0;
    };

    static constexpr float ln10 = 2.3025851f;
    static constexpr float oovLogProb = -23.026f;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

    ARPALanguageModel() = default;

    // Streams the file in 64 KiB chunks. A line whose first field is not a number, or that is not
    // valid UTF-8, is logged as malformed and skipped. Throws ARPAError::cannotOpen.
    static ARPALanguageModel load(const std::filesystem::path& fileURL);

    // Natural-log score of `word` after `previousWord`: the bigram when listed, else the previous
    // word's back-off plus the unigram (oovLogProb for an unknown word).
    float score(const std::string& word, const std::optional<std::string>& previousWord) const;
};

} // namespace sonexa
