/*
 * Serves embedding rows from two float tables in a safetensors file and stacks them into one
 * language-model input array. The constructor checks both tables' type, rank, width and byte
 * length once, so a later row lookup needs only an id check. Both lookups go through copyRow,
 * which writes with a stride given by the caller, and buildLmInputEmbeds uses them to fill its
 * array in place, row by row.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3TextEmbeddings.h"

#include "platform/ml/MLMultiArray.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Constants.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Shapes.h"

#include <cstring>

namespace sonexa {
namespace {

void copyRow(std::span<const std::uint8_t> table, int vocab, int dim, std::int32_t id, float* destination,
             std::int64_t stride, const char* kind) {
    if (id < 0 || id >= vocab)
        throw CosyVoice3Error::invalidShape(std::string(kind) + " token id " + std::to_string(id) + " out of range [0, " +
                                            std::to_string(vocab) + ")");
    // Widened before multiplying: a row of 896 floats spans 3584 bytes, so in int arithmetic the
    // offset would overflow from id 599187 on.
    const std::uint8_t* row = table.data() + static_cast<std::size_t>(id) * static_cast<std::size_t>(dim) * 4;
    if (stride == 1) {
        std::memcpy(destination, row, static_cast<std::size_t>(dim) * 4);
        return;
    }
    // The destination steps in floats but the source in bytes: with stride 4, value 2 is read at
    // byte 8 and lands in destination[8].
    for (int i = 0; i < dim; ++i) std::memcpy(destination + i * stride, row + 4 * i, 4);
}

// The returned reference points into the file's own tensor map, so it must not outlive the file
// object.
const SafetensorsFile::TensorInfo& requireTable(const SafetensorsFile& file, const std::string& name) {
    const auto it = file.tensors().find(name);
    if (it == file.tensors().end()) throw CosyVoice3Error::embeddingTableMissing(name);
    return it->second;
}

} // namespace

CosyVoice3TextEmbeddings::CosyVoice3TextEmbeddings(const std::filesystem::path& url) : file_(url) {
    const auto& text = requireTable(file_, "text_embedding");
    const auto& speech = requireTable(file_, "speech_embedding");
    for (const auto* entry : {&text, &speech}) {
        if (entry->dtype != SafetensorsFile::DType::f32 || entry->shape.size() != 2)
            throw CosyVoice3Error::invalidShape(std::string(entry == &text ? "text_embedding" : "speech_embedding") +
                                                " expects [vocab, 896] fp32, got shape=" + formatShape(entry->shape) +
                                                " dtype=" + SafetensorsFile::rawValue(entry->dtype));
    }
    // One embedDim_ serves both tables, so their widths must agree; the later check against the
    // constant then covers both.
    if (text.shape[1] != speech.shape[1])
        throw CosyVoice3Error::invalidShape("text_embedding dim=" + std::to_string(text.shape[1]) +
                                            " != speech_embedding dim=" + std::to_string(speech.shape[1]));
    // Both spans point into data held by file_, so they depend on that member staying alive and
    // unchanged.
    textBytes_ = file_.rawView("text_embedding");
    speechBytes_ = file_.rawView("speech_embedding");
    textVocab_ = static_cast<int>(text.shape[0]);
    speechVocab_ = static_cast<int>(speech.shape[0]);
    embedDim_ = static_cast<int>(text.shape[1]);
    if (embedDim_ != CosyVoice3Constants::embedDim)
        throw CosyVoice3Error::invalidShape("embed_dim=" + std::to_string(embedDim_) +
                                            " does not match CosyVoice3Constants.embedDim=" +
                                            std::to_string(CosyVoice3Constants::embedDim));
    // Rows are read straight from the mapping: byte ranges shorter than their shapes would read past them.
    const auto need = [&](int rows) { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(embedDim_) * 4; };
    // copyRow checks an id against the row count alone, so this test is what keeps the last row
    // inside its view: 10 rows of 896 need 35840 bytes. Longer views pass.
    if (textBytes_.size() < need(textVocab_) || speechBytes_.size() < need(speechVocab_))
        throw CosyVoice3Error::invalidSafetensors("embedding tables hold fewer bytes than their shapes need");
}

void CosyVoice3TextEmbeddings::textEmbedding(std::int32_t id, float* destination, std::int64_t stride) const {
    copyRow(textBytes_, textVocab_, embedDim_, id, destination, stride, "text");
}

void CosyVoice3TextEmbeddings::speechEmbedding(std::int32_t id, float* destination, std::int64_t stride) const {
    copyRow(speechBytes_, speechVocab_, embedDim_, id, destination, stride, "speech");
}

CosyVoice3TextEmbeddings::Built CosyVoice3TextEmbeddings::buildLmInputEmbeds(const std::vector<std::int32_t>& textIds,
                                                                              const std::vector<std::int32_t>& speechIds,
                                                                              std::int32_t startId,
                                                                              std::int32_t taskId) const {
    // The 2 counts the start and task rows: 5 text ids and 20 speech ids give 27 rows, with start
    // at 0, text at 1 to 5, task at 6 and speech at 7 to 26.
    const int rows = static_cast<int>(textIds.size() + 2 + speechIds.size());
    auto array = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, rows, embedDim_},
                                                          platform::MLMultiArrayDataType::float32);
    float* data = array->data<float>();
    // Strides count floats, not bytes, and are taken from the array instead of being assumed to be
    // 896 and 1.
    const std::int64_t rowStride = array->strides()[1];
    const std::int64_t elementStride = array->strides()[2];
    int row = 0;
    // The shared row counter makes the order of these four steps the layout of the input. An id
    // out of range throws midway, and the partly filled array is released with its pointer.
    speechEmbedding(startId, data + rowStride * row++, elementStride);
    for (std::int32_t id : textIds) textEmbedding(id, data + rowStride * row++, elementStride);
    speechEmbedding(taskId, data + rowStride * row++, elementStride);
    for (std::int32_t id : speechIds) speechEmbedding(id, data + rowStride * row++, elementStride);
    return {std::move(array), rows};
}

} // namespace sonexa
