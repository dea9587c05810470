#pragma once

#include "engine/core/Utf8.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The byte-level alphabet of published BPE vocabularies: printable Latin-1 bytes stand for
// themselves, every other byte for 256 + its rank among them ("Ġ" is a space).
inline std::string byteLevelText(const std::string& bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
        int shifted = 0;
        char32_t scalar = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const char32_t mapped = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + shifted++);
            if (b == byte) scalar = mapped;
        }
        auralex::utf8::appendScalar(out, scalar);
    }
    return out;
}

// A small Whisper-like tokenizer.json: the 256 byte tokens at ids 0-255 (id = byte value),
// a few merged words, and the control tokens at the ids Whisper uses.
struct TokenizerFixture {
    // Ids of the merged tokens.
    static constexpr int64_t hello = 300;      // " Hello"
    static constexpr int64_t comma = ',';      // ","
    static constexpr int64_t world = 301;      // " world"
    static constexpr int64_t hel = 302;        // " Hel"
    static constexpr int64_t lo = 303;         // "lo"
    static constexpr int64_t ello = 304;       // "ello"
    static constexpr int64_t replacement = 305; // the three bytes of U+FFFD in one token

    static nlohmann::json specialTokens() {
        return nlohmann::json::array({
            added(50257, "<|endoftext|>"), added(50258, "<|startoftranscript|>"), added(50259, "<|en|>"),
            added(50260, "<|zh|>"), added(50261, "<|de|>"), added(50266, "<|ja|>"),
            added(50358, "<|translate|>"), added(50359, "<|transcribe|>"), added(50360, "<|startoflm|>"),
            added(50361, "<|startofprev|>"), added(50362, "<|nocaptions|>"), added(50363, "<|notimestamps|>"),
            added(50364, "<|0.00|>"), added(50365, "<|0.02|>"),
        });
    }

    static nlohmann::json added(int64_t id, const std::string& content) {
        return {{"id", id}, {"content", content}, {"special", true}, {"lstrip", false}, {"rstrip", false}};
    }

    static nlohmann::json tokenizerJSON(nlohmann::json addedTokens = specialTokens()) {
        nlohmann::json vocab = nlohmann::json::object();
        for (int b = 0; b < 256; ++b) vocab[byteLevelText(std::string(1, static_cast<char>(b)))] = b;
        const std::vector<std::pair<std::string, int64_t>> words = {
            {" Hello", hello}, {" world", world}, {" Hel", hel}, {"lo", lo}, {"ello", ello},
            {"\xEF\xBF\xBD", replacement}, {"el", 306}, {"ell", 307}, {" H", 308}, {"a1", 309},
        };
        for (const auto& [text, id] : words) vocab[byteLevelText(text)] = id;
        const nlohmann::json merges = {"e l", "el l", "ell o", "Ġ H", "ĠH ello", "a 1",
                                       byteLevelText("\xEF\xBF") + " " + byteLevelText("\xBD")};
        // The last merge needs its left side as a token of its own.
        vocab[byteLevelText("\xEF\xBF")] = 310;
        const nlohmann::json mergesWithPrefix = [&] {
            nlohmann::json all = nlohmann::json::array({byteLevelText("\xEF") + " " + byteLevelText("\xBF")});
            for (const auto& merge : merges) all.push_back(merge);
            return all;
        }();
        return {
            {"version", "1.0"},
            {"added_tokens", addedTokens},
            {"normalizer", nullptr},
            {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
            {"post_processor",
             {{"type", "TemplateProcessing"},
              {"single",
               {{{"SpecialToken", {{"id", "<|startoftranscript|>"}, {"type_id", 0}}}},
                {{"SpecialToken", {{"id", "<|notimestamps|>"}, {"type_id", 0}}}},
                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                {{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}}}},
              {"special_tokens",
               {{"<|startoftranscript|>", {{"id", "<|startoftranscript|>"}, {"ids", {50258}}}},
                {"<|notimestamps|>", {{"id", "<|notimestamps|>"}, {"ids", {50363}}}},
                {"<|endoftext|>", {{"id", "<|endoftext|>"}, {"ids", {50257}}}}}}}},
            {"decoder", {{"type", "ByteLevel"}}},
            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", mergesWithPrefix}, {"unk_token", nullptr}}},
        };
    }

    // The ids of a text's bytes, one token per byte.
    static std::vector<int64_t> byteIds(const std::string& text) {
        std::vector<int64_t> ids;
        for (unsigned char byte : text) ids.push_back(byte);
        return ids;
    }
};

} // namespace testsupport
