/*
 * Looks up rows of a half-precision table in a safetensors file and widens them to float32. The
 * constructor settles the table's name, type, rank, width and byte count once, so a lookup has
 * only the token id and the destination left to check. The lookup that allocates is a thin wrapper
 * over the one that fills a caller's array; the synthesizer's decode loop uses the latter to reuse
 * one buffer for its steps.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.h"

#include "platform/ml/MLMultiArray.h"
#include "platform/ml/ScalarConversion.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Constants.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Shapes.h"

#include <cstring>

namespace sonexa {

std::shared_ptr<const CosyVoice3SpeechEmbeddings> CosyVoice3SpeechEmbeddings::load(const std::filesystem::path& url) {
    return std::make_shared<const CosyVoice3SpeechEmbeddings>(url);
}

CosyVoice3SpeechEmbeddings::CosyVoice3SpeechEmbeddings(const std::filesystem::path& url) : file_(url) {
    const auto it = file_.tensors().find("speech_embedding");
    if (it == file_.tensors().end()) throw CosyVoice3Error::embeddingTableMissing("speech_embedding");
    const auto& info = it->second;
    if (info.dtype != SafetensorsFile::DType::f16 || info.shape.size() != 2)
        throw CosyVoice3Error::invalidShape("speech_embedding expects [vocab, 896] fp16, got shape=" +
                                            formatShape(info.shape) + " dtype=" + SafetensorsFile::rawValue(info.dtype));
    // A view, not a copy: it points into the mapping held by file_, so rows stay readable as long
    // as this object lives.
    tableBytes_ = file_.rawView("speech_embedding");
    numTokens_ = static_cast<int>(info.shape[0]);
    embedDim_ = static_cast<int>(info.shape[1]);
    // Two bytes per fp16 value: 896 columns make a row of 1792 bytes.
    rowByteSize_ = 2 * embedDim_;
    if (embedDim_ != CosyVoice3Constants::embedDim)
        throw CosyVoice3Error::invalidShape("speech_embedding dim=" + std::to_string(embedDim_) +
                                            " does not match CosyVoice3 embedDim=" +
                                            std::to_string(CosyVoice3Constants::embedDim));
    // Rows are read straight from the mapping: a byte range shorter than the shape would read past it.
    if (tableBytes_.size() < static_cast<std::size_t>(numTokens_) * static_cast<std::size_t>(rowByteSize_))
        throw CosyVoice3Error::invalidSafetensors("tensor speech_embedding holds " + std::to_string(tableBytes_.size()) +
                                                  " bytes, shape needs " +
                                                  std::to_string(static_cast<std::size_t>(numTokens_) * rowByteSize_));
}

std::shared_ptr<platform::MLMultiArray> CosyVoice3SpeechEmbeddings::embedding(std::int32_t tokenId) const {
    auto array = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, 1, embedDim_},
                                                          platform::MLMultiArrayDataType::float32);
    fillEmbedding(tokenId, *array);
    return array;
}

void CosyVoice3SpeechEmbeddings::fillEmbedding(std::int32_t tokenId, platform::MLMultiArray& into) const {
    if (tokenId < 0 || tokenId >= numTokens_)
        throw CosyVoice3Error::invalidShape("speech token id " + std::to_string(tokenId) + " out of range [0, " +
                                            std::to_string(numTokens_) + ")");
    // A wider last dimension is accepted: only its first embedDim_ elements are written and the
    // rest keep what they held. A narrower one is refused before the first write.
    if (into.shape().empty() || into.shape().back() < embedDim_)
        throw CosyVoice3Error::invalidShape("embedding destination shape " + formatShape(into.shape()) +
                                            " is narrower than " + std::to_string(embedDim_));
    float* destination = into.data<float>();
    const std::int64_t stride = into.strides().empty() ? 1 : into.strides().back();
    // Token 3 starts at byte 3 * 1792 = 5376. The id is widened to size_t first, so the product is
    // not computed in int.
    const std::uint8_t* row = tableBytes_.data() + static_cast<std::size_t>(tokenId) * rowByteSize_;
    for (int i = 0; i < embedDim_; ++i) {
        platform::Float16 half;
        // Copying the two bytes avoids reading through a Float16 pointer, which would need the row
        // to be aligned for that type.
        std::memcpy(&half, row + 2 * i, 2);
        destination[i * stride] = static_cast<float>(half);
    }
}

} // namespace sonexa
