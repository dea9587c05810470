/*
 * Maps a file of half-precision embedding rows read-only and hands rows out as 32-bit floats. The
 * constructor maps the file, reads two little-endian 32-bit sizes from its 8-byte header and
 * checks them and the file length before any row can be requested. Lookups then read straight from
 * the mapping, which is held until the destructor.
 */
#include "toolkit/asr/families/decoder_only/EmbeddingWeights.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolkit/asr/families/decoder_only/Qwen3AsrConfig.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrError.h"

namespace sonexa {

namespace {

uint32_t readLittleEndian32(const unsigned char* bytes) {
    // Each byte is widened before its shift, so a top byte of 0x80 or more cannot run into the
    // sign bit of an int. The bytes 00 04 00 00 give 1024.
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

[[noreturn]] void failWithErrno(const char* what, const std::filesystem::path& url) {
    // Reads errno at this point, so callers must not let another system call change it first.
    throw std::filesystem::filesystem_error(what, url, std::error_code(errno, std::generic_category()));
}

} // namespace

EmbeddingWeights::EmbeddingWeights(const std::filesystem::path& url) {
    const int descriptor = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) failWithErrno("cannot open embedding weights", url);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        // close may overwrite errno, so the fstat failure is saved across it.
        const int saved = errno;
        ::close(descriptor);
        errno = saved;
        failWithErrno("cannot read embedding weights", url);
    }
    byteCount_ = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of 0; an empty file stays unmapped and fails the header check below.
    if (byteCount_ > 0) {
        void* mapped = ::mmap(nullptr, byteCount_, PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (mapped == MAP_FAILED) {
            const int saved = errno;
            ::close(descriptor);
            errno = saved;
            failWithErrno("cannot map embedding weights", url);
        }
        data_ = static_cast<const unsigned char*>(mapped);
    }
    ::close(descriptor); // the mapping stays valid without the descriptor

    // The checks run on the mapping, so a failed check must release it here.
    auto release = [this] {
        // The destructor does not run for an object whose constructor throws. The test covers the
        // empty file, for which nothing was mapped.
        if (data_) ::munmap(const_cast<unsigned char*>(data_), byteCount_);
        data_ = nullptr;
    };
    // Must come before the two header reads, which touch the first 8 bytes.
    if (byteCount_ < 8) {
        release();
        throw Qwen3AsrError::invalidVocabulary();
    }
    vocabSize_ = readLittleEndian32(data_);
    hiddenSize_ = readLittleEndian32(data_ + 4);
    if (vocabSize_ != Qwen3AsrConfig::vocabSize) {
        const auto text = "Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
                          std::to_string(Qwen3AsrConfig::vocabSize);
        release();
        throw Qwen3AsrError::generationFailed(text);
    }
    if (hiddenSize_ != Qwen3AsrConfig::hiddenSize) {
        const auto text = "Embedding hidden size " + std::to_string(hiddenSize_) + " != config " +
                          std::to_string(Qwen3AsrConfig::hiddenSize);
        release();
        throw Qwen3AsrError::generationFailed(text);
    }
    // embedding() checks only the token id and never the file length, so it relies on this exact
    // match.
    if (byteCount_ != expectedByteCount) {
        const auto text = "Embedding file size mismatch: expected " + std::to_string(expectedByteCount) + ", got " +
                          std::to_string(byteCount_);
        release();
        throw Qwen3AsrError::generationFailed(text);
    }
}

EmbeddingWeights::~EmbeddingWeights() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), byteCount_);
}

void EmbeddingWeights::embedding(int64_t tokenId, float* destination) const {
    const auto width = static_cast<std::size_t>(hiddenSize_);
    // An id outside the table gives a row of zeros rather than an error. `destination` must have
    // room for hiddenSize_ floats in either case.
    if (tokenId < 0 || tokenId >= vocabSize_) {
        std::memset(destination, 0, width * sizeof(float));
        return;
    }
    // Skips the 8 header bytes, then whole rows of two-byte values: with a width of 1024, token 3
    // starts at byte 8 + 3 * 1024 * 2 = 6152.
    const unsigned char* row = data_ + 8 + static_cast<std::size_t>(tokenId) * width * 2;
    for (std::size_t i = 0; i < width; ++i) {
        _Float16 half;
        std::memcpy(&half, row + 2 * i, 2); // the host is little-endian, as the file
        destination[i] = static_cast<float>(half);
    }
}

std::vector<float> EmbeddingWeights::embedding(int64_t tokenId) const {
    std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
    embedding(tokenId, row.data());
    return row;
}

// Gives one row per id in input order; repeated ids get their own copies and out-of-range ids get
// zeros, so positions match `tokenIds`.
std::vector<std::vector<float>> EmbeddingWeights::embeddings(const std::vector<int32_t>& tokenIds) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(tokenIds.size());
    for (int32_t id : tokenIds) rows.push_back(embedding(id));
    return rows;
}

} // namespace sonexa
