#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace sonexa {

// The decoder's token-embedding matrix, "qwen3_asr_embeddings.bin" (little-endian): vocabulary size
// (uint32, 151936), hidden size (uint32, 1024), then 151936 x 1024 half-precision values, row-major;
// exactly 311164936 bytes. The file is mapped read-only, never copied: rows are widened to single
// precision on demand, so only the rows of a prompt and of each generated token are touched.
// Thread rule: immutable after construction; any number of threads may read rows.
class EmbeddingWeights {
public:
    // Maps and checks the file. A file that cannot be opened or mapped throws std::filesystem::filesystem_error;
    // fewer than 8 bytes: Qwen3AsrError invalidVocabulary; a wrong vocabulary or hidden size or byte
    // count: Qwen3AsrError generationFailed naming both numbers.
    explicit EmbeddingWeights(const std::filesystem::path& url);
    ~EmbeddingWeights();
    EmbeddingWeights(const EmbeddingWeights&) = delete;
    EmbeddingWeights& operator=(const EmbeddingWeights&) = delete;

    // hiddenSize values of row id; zeros for an id outside 0 ..< vocabSize.
    std::vector<float> embedding(int64_t tokenId) const;
    // Writes the row into `destination` (hiddenSize floats).
    void embedding(int64_t tokenId, float* destination) const;
    // One row per id, in order.
    std::vector<std::vector<float>> embeddings(const std::vector<int32_t>& tokenIds) const;

    int64_t vocabSize() const { return vocabSize_; }
    int64_t hiddenSize() const { return hiddenSize_; }
    // The file's size in bytes.
    std::size_t byteCount() const { return byteCount_; }

    static constexpr std::size_t expectedByteCount = 8 + std::size_t(151936) * 1024 * 2;

private:
    int64_t vocabSize_ = 0;
    int64_t hiddenSize_ = 0;
    const unsigned char* data_ = nullptr;
    std::size_t byteCount_ = 0;
};

} // namespace sonexa
