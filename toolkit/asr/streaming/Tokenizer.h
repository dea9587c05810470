#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/asr/offline/TokenText.h"

namespace sonexa {

// The id-to-piece vocabulary of a streaming transducer model ("vocab.json", "tokenizer.json"): a JSON
// object of decimal token ids to pieces, "▁" marking the start of a word.
// Thread rule: immutable after construction; may be read from any thread.
class Tokenizer {
public:
    // Throws std::filesystem::filesystem_error when the file cannot be read, nlohmann::json's error
    // when it is not JSON, and std::runtime_error when the top level is not an object of strings.
    // Keys that are not decimal integers (optional sign) within 64 bits are skipped.
    explicit Tokenizer(const std::filesystem::path& vocabularyFile);
    // The same over an already parsed object of keys to pieces.
    explicit Tokenizer(std::map<std::string, std::string> vocab);

    const std::map<std::string, std::string>& vocab() const { return vocab_; }
    const std::unordered_map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

    // Pieces of the known ids joined, word markers turned into spaces, spaces and tabs trimmed.
    std::string decode(const std::vector<std::int64_t>& tokenIds) const;

private:
    std::map<std::string, std::string> vocab_;
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

} // namespace sonexa
