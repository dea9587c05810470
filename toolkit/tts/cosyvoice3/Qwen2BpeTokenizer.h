#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonexa {

class Regex;

// Encoder for a Qwen2-style byte-level BPE vocabulary ("vocab.json" and "merges.txt"): special tokens
// are cut out first (longest first), the rest is pre-tokenised, written in the byte alphabet, merged
// by rank and looked up. Symbols missing from both maps are dropped; no placeholder id is emitted.
// Thread rule: immutable after construction; encode() may run on several threads at once.
class Qwen2BpeTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, regexCompileFailed };
        static Error fileNotFound(const std::filesystem::path& path) {
            return {Kind::fileNotFound, "file not found: " + path.string()};
        }
        static Error invalidJSON(const std::string& value) { return {Kind::invalidJSON, "invalid JSON: " + value}; }
        static Error missingField(const std::string& value) { return {Kind::missingField, "missing field: " + value}; }
        static Error regexCompileFailed() { return {Kind::regexCompileFailed, "failed to compile pretokenize regex"}; }
        Kind kind() const { return kind_; }

    private:
        Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
        Kind kind_;
    };

    // The files "vocab.json" and "merges.txt" of `directory`. A vocabulary that is not an object of
    // integer ids inside the signed 32-bit range is Error::invalidJSON.
    static std::unique_ptr<Qwen2BpeTokenizer> load(const std::filesystem::path& directory,
                                                   std::map<std::string, std::int32_t> specialTokens);
    // Merge lines as the file holds them: a "#" header as the first non-empty line is skipped, a line
    // is cut at its first space, lines without two non-empty parts are ignored.
    static std::vector<std::pair<std::string, std::string>> parseMerges(std::string_view text);

    Qwen2BpeTokenizer(std::unordered_map<std::string, std::int32_t> vocab,
                      const std::vector<std::pair<std::string, std::string>>& merges,
                      std::map<std::string, std::int32_t> specialTokens);
    ~Qwen2BpeTokenizer();

    std::vector<std::int32_t> encode(std::string_view text) const;

    // The pre-tokens of a piece of text, for inspection.
    std::vector<std::string> pretokenize(std::string_view text) const;
    // The byte-alphabet form of a byte string: each byte as one character, UTF-8 encoded.
    static std::string byteEncode(std::string_view bytes);
    static char32_t byteToUnicode(std::uint8_t byte);
    static const char* pretokenizePattern();

private:
    void encodePiece(std::string_view piece, std::vector<std::int32_t>& out) const;
    std::vector<std::string> bpe(const std::string& encoded) const;

    std::unordered_map<std::string, std::int32_t> vocab_;
    std::unordered_map<std::string, std::size_t> mergeRanks_;
    std::map<std::string, std::int32_t> specialTokens_;
    std::unique_ptr<Regex> specialPattern_;
    std::unique_ptr<Regex> pretokenizeRegex_;
};

} // namespace sonexa
