#pragma once

#include "engine/core/Tokenizer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>
#include <filesystem>
#include <memory>
#include <unordered_set>

namespace auralex {

// Byte-level BPE tokenizer read from the published "tokenizer.json" format
// (vocabulary, merges, added tokens, byte-level pre-tokenizer and decoder,
// template post-processor), optionally refined by "tokenizer_config.json".
// Immutable after construction; safe to use from several threads.
class BPETokenizer final : public Tokenizer {
public:
    // `config` may be null (no tokenizer_config.json). Throws TokenizerError
    // naming the offending member when the definition is malformed or unsupported.
    explicit BPETokenizer(const nlohmann::json& tokenizerData, const nlohmann::json& config = nullptr);

    // Reads "tokenizer.json" (required) and "tokenizer_config.json" (optional) from a folder.
    static std::shared_ptr<BPETokenizer> load(const std::filesystem::path& folder);

    std::vector<int64_t> encode(std::string_view text) const override;
    std::string decode(const std::vector<int64_t>& ids) const override;
    std::optional<int64_t> convertTokenToId(std::string_view token) const override;
    std::optional<std::string> convertIdToToken(int64_t id) const override;

private:
    struct AddedToken {
        std::string content;
        int64_t id;
    };

    void readModel(const nlohmann::json& model);
    void readAddedTokens(const nlohmann::json& tokenizerData, const nlohmann::json& config);
    void readPreTokenizer(const nlohmann::json& preTokenizer);
    void readPostProcessor(const nlohmann::json& postProcessor);
    void addToken(const std::string& content, int64_t id);

    void indexTokens();

    void encodeSegment(std::string_view text, std::vector<int64_t>& ids) const;
    void encodeWord(std::string_view word, std::vector<int64_t>& ids) const;
    std::optional<int> mergeRank(std::string_view left, std::string_view right) const;
    std::optional<std::string_view> tokenText(int64_t id) const;

    // Where a token's or a merge's text lies in text_.
    struct Span {
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    struct TokenEntry {
        Span text;
        int64_t id;
    };
    struct MergeEntry {
        Span pair; // "left right"
        int rank;
    };
    Span store(std::string_view text);
    std::string_view textOf(Span span) const { return std::string_view(text_).substr(span.offset, span.length); }

    // Every token's and every merge's text kept once, back to back, and found through sorted
    // indexes: as hash maps of strings, a 51,864-token vocabulary and its 50,000 merges took 10 MB in
    // 150,000 small allocations, between which the freed parse of tokenizer.json stayed scattered.
    std::string text_;
    std::vector<TokenEntry> given_;    // as given, until indexTokens()
    std::vector<TokenEntry> byText_;   // one per text, the last id given for it
    std::vector<TokenEntry> byId_;     // one per id, the last text given for it
    std::vector<MergeEntry> merges_;   // by pair, the first rank given for it
    std::vector<AddedToken> addedTokens_;             // longest content first
    std::unordered_set<int64_t> addedIds_;
    std::array<bool, 256> addedFirstBytes_{}; // quick test before matching added tokens
    std::optional<int64_t> unknownId_;
    bool addPrefixSpace_ = false;
    bool useRegex_ = true;
    // Ids placed around the encoded text by the post-processor.
    std::vector<int64_t> prefixIds_;
    std::vector<int64_t> suffixIds_;
};

} // namespace auralex
