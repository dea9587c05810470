#pragma once

#include "toolkit/tts/common/SafetensorsFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace platform {
class MLMultiArray;
}

namespace sonexa {

// The fp16 speech-token table ("speech_embedding" [vocab, 896] F16) that turns a sampled token back
// into the next decode step's input. Rows are converted straight from the mapped file.
// Thread rule: immutable after load; read from any thread.
class CosyVoice3SpeechEmbeddings {
public:
    static std::shared_ptr<const CosyVoice3SpeechEmbeddings> load(const std::filesystem::path& url);

    int numTokens() const { return numTokens_; }
    int embedDim() const { return embedDim_; }

    // A new Float32 [1, 1, embedDim] array holding the token's row.
    std::shared_ptr<platform::MLMultiArray> embedding(std::int32_t tokenId) const;
    // Writes the row into a Float32 array along its last dimension (at that dimension's stride). An id
    // outside the table is CosyVoice3Error::invalidShape and leaves the array unchanged.
    void fillEmbedding(std::int32_t tokenId, platform::MLMultiArray& into) const;

    explicit CosyVoice3SpeechEmbeddings(const std::filesystem::path& url);

private:
    SafetensorsFile file_;
    std::span<const std::uint8_t> tableBytes_;
    int rowByteSize_ = 0;
    int numTokens_ = 0;
    int embedDim_ = 0;
};

} // namespace sonexa
