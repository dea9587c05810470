#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonexa {

// The bundle's phoneme vocabulary: one user-perceived character per token. Keys are held in NFC so
// that a precomposed letter and its decomposed sequence are the same key.
struct StyleTTS2Vocab {
    std::unordered_map<std::string, std::int32_t> map;
    // 0 when the file names no pad token or one that is not in `map`.
    std::int32_t padTokenId = 0;

    // modelNotFound with the file name when missing; invalidConfiguration for a top level that is
    // not an object or a missing/non-object "token_to_id"; the parser's error for non-JSON.
    // Members whose name is not one character or whose value is not an integer are skipped.
    static StyleTTS2Vocab load(const std::filesystem::path& file);

    // Ids of the scalars of `phonemes` that the vocabulary knows, in order; unknown ones are dropped.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;
};

// A voice's 256-value reference style.
class StyleTTS2VoiceStyle {
public:
    // invalidConfiguration unless `values` holds exactly 256 values: a shorter style would make the
    // two halves overlap or leave the decoder half short.
    explicit StyleTTS2VoiceStyle(std::vector<float> values);

    // modelNotFound when missing; invalidConfiguration unless the file is exactly 1024 bytes of
    // little-endian 32-bit floats.
    static StyleTTS2VoiceStyle load(const std::filesystem::path& file);

    const std::vector<float>& concatenated() const { return concatenated_; }
    std::span<const float> leadingHalf() const;
    std::span<const float> trailingHalf() const;

    bool operator==(const StyleTTS2VoiceStyle&) const = default;

private:
    std::vector<float> concatenated_;
};

} // namespace sonexa
