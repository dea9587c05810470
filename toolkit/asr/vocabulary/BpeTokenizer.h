#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonexa {

// A byte-pair-encoding tokenizer read from a model folder's "tokenizer.json". Only "model"."type",
// "model"."vocab", "model"."merges" (strings "left right") and "added_tokens" are read.
// Thread rule: immutable after loading; encode from any number of threads.
class BpeTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
        static Error fileNotFound(const std::filesystem::path& fileURL);
        static Error invalidJSON(const std::string& message);
        static Error missingField(const std::string& fieldPath);
        static Error unsupportedTokenizerType(const std::string& type);
        Kind kind() const { return kind_; }
        std::string errorDescription() const { return what(); }

    private:
        Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    // Throws Error, std::system_error on a read failure and nlohmann::json::parse_error on bad JSON.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // One id per final piece, in text order; never fails.
    std::vector<std::int64_t> encode(const std::string& text) const;
    // addedTokens, vocab, then the "<unk>" id of either table, else 0.
    std::int64_t tokenId(const std::string& piece) const;

    const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, std::int64_t>& addedTokens() const { return addedTokens_; }

    // The pieces encode maps to ids; exposed so the merge loop can be checked on its own.
    std::vector<std::string> pieces(const std::string& text) const;

private:
    BpeTokenizer() = default;

    std::unordered_map<std::string, std::int64_t> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, std::int64_t> addedTokens_;
    // Rank of each pair: a duplicated pair keeps its first position, as a linear search would find it.
    std::map<std::pair<std::string, std::string>, std::size_t> ranks_;
};

} // namespace sonexa
