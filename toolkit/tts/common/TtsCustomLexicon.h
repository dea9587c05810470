#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonexa {

// A user's pronunciations: lines of "word=phonemes" ("#" starts a comment line). A word is found as
// written, in lower case, or by a key that ignores letter case, apostrophe variants and punctuation.
// Phoneme tokens read from text are single characters, with " " for a word boundary.
// Keys are held in canonical composed form, so canonically equivalent spellings are one key.
// Parse errors are TTSError::processingFailed naming the line.
// Thread rule: immutable once built; read from any thread.
class TtsCustomLexicon {
public:
    using Entries = std::unordered_map<std::string, std::vector<std::string>>;

    TtsCustomLexicon() = default;
    explicit TtsCustomLexicon(const Entries& entries);
    static TtsCustomLexicon initEmpty() { return TtsCustomLexicon(); }
    static TtsCustomLexicon initEntries(const Entries& entries) { return TtsCustomLexicon(entries); }
    // Parses lexicon text; throws TTSError on the first bad line.
    static TtsCustomLexicon parse(const std::string& text);
    // Reads a UTF-8 file and parses it; a file that cannot be read or is not UTF-8 throws
    // std::filesystem::filesystem_error.
    static TtsCustomLexicon initContentsOf(const std::filesystem::path& file);

    std::optional<std::vector<std::string>> phonemes(const std::string& word) const;
    bool isEmpty() const { return entries_.empty(); }
    // This lexicon's entries with every entry of `other` added, replacing entries of the same word.
    TtsCustomLexicon merged(const TtsCustomLexicon& other) const;

    const Entries& entries() const { return entries_; }
    const Entries& lowercaseEntries() const { return lowercaseEntries_; }
    const Entries& normalizedEntries() const { return normalizedEntries_; }

    static std::string normalizedKey(const std::string& word);
    static std::vector<std::string> splitPhonemes(const std::string& phonemeText);

private:
    Entries entries_;
    Entries lowercaseEntries_;
    Entries normalizedEntries_;
};

} // namespace sonexa
