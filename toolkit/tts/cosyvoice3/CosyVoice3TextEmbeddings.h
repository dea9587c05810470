#pragma once

#include "toolkit/tts/common/SafetensorsFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace platform {
class MLMultiArray;
}

namespace sonexa {

// The runtime tables of "embeddings-runtime-fp32.safetensors": "text_embedding" [textVocab, 896] and
// "speech_embedding" [speechVocab, 896], both F32. The text table is about half a gigabyte, so rows
// are copied straight out of the mapped file; nothing is read into memory up front.
// Thread rule: immutable after construction; read from any thread.
class CosyVoice3TextEmbeddings {
public:
    explicit CosyVoice3TextEmbeddings(const std::filesystem::path& url);

    int textVocab() const { return textVocab_; }
    int speechVocab() const { return speechVocab_; }
    int embedDim() const { return embedDim_; }

    // Writes the 896 values of a row to destination[0], destination[stride], ...; an id outside the
    // table is CosyVoice3Error::invalidShape.
    void textEmbedding(std::int32_t id, float* destination, std::int64_t stride) const;
    void speechEmbedding(std::int32_t id, float* destination, std::int64_t stride) const;

    struct Built {
        std::shared_ptr<platform::MLMultiArray> array; // Float32 [1, T, 896]
        int rows = 0;
    };
    // Rows: speech row of `startId`, text rows of `textIds`, speech row of `taskId`, speech rows of `speechIds`.
    Built buildLmInputEmbeds(const std::vector<std::int32_t>& textIds, const std::vector<std::int32_t>& speechIds,
                             std::int32_t startId, std::int32_t taskId) const;

private:
    SafetensorsFile file_;
    std::span<const std::uint8_t> textBytes_;
    std::span<const std::uint8_t> speechBytes_;
    int textVocab_ = 0;
    int speechVocab_ = 0;
    int embedDim_ = 0;
};

} // namespace sonexa
