#pragma once

#include "SafetensorsWriter.h"
#include "platform/ml/MLModelConfiguration.h"
#include "testing/TestPaths.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3FrontendFixture.h"

#include <filesystem>

namespace sonexa::testing {

// The generated CosyVoice3 models (see tools/modelgen/families/CosyVoice3.cpp).
inline std::filesystem::path cosyVoice3Models() { return testsupport::testModelsDir() / "cosyvoice3"; }

// The fp16 speech table at full size, row k starting with k (exact in half precision up to 2048).
inline void writeSpeechTable(const std::filesystem::path& path) {
    std::vector<std::uint16_t> rows(6761u * 896u, 0);
    for (int k = 0; k < 6761; ++k) {
        const _Float16 value = static_cast<_Float16>(k);
        std::memcpy(&rows[static_cast<std::size_t>(k) * 896], &value, 2);
    }
    SafetensorsWriter().add("speech_embedding", "F16", {6761, 896}, rows).write(path);
}

// A repository folder with every model as a compiled bundle and the speech table beside them.
inline void fillModelFolder(const std::filesystem::path& folder, const char* extension = ".mlmodelc") {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "embeddings");
    for (const char* name : {"LLM-Prefill-T256-M768-fp16", "LLM-Decode-M768-fp16-stateful", "Flow-N250-fp16", "HiFT-T500-fp16"})
        fs::copy(cosyVoice3Models() / (std::string(name) + extension), folder / (std::string(name) + extension),
                 fs::copy_options::recursive);
    writeSpeechTable(folder / "embeddings" / "speech_embedding-fp16.safetensors");
}

// A fixture whose script speaks `textRows` tokens: rows 1 ... textRows carry the text marker (element 1
// is 1), the rest are speech rows.
inline CosyVoice3FrontendFixture scriptFixture(int textRows, int promptTokens, int extraRows = 2) {
    CosyVoice3FrontendFixture fixture;
    fixture.tPre = 1 + textRows + extraRows;
    fixture.lmInputEmbeds.assign(static_cast<std::size_t>(fixture.tPre) * 896, 0.0f);
    for (int r = 1; r <= textRows; ++r) fixture.lmInputEmbeds[static_cast<std::size_t>(r) * 896 + 1] = 1.0f;
    fixture.promptSpeechIds.assign(static_cast<std::size_t>(promptTokens), 7);
    fixture.promptMelFrames = 2 * promptTokens;
    fixture.promptMel.assign(static_cast<std::size_t>(fixture.promptMelFrames) * 80, -3.0f);
    fixture.spkEmbedding.assign(192, 0.1f);
    return fixture;
}

} // namespace sonexa::testing
