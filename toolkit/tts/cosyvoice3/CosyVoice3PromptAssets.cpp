/*
 * Loads a prompt voice from a tensor file and its JSON sidecar, and supplies the tensor checks
 * that the front-end fixture uses too. Each reader looks at the tensor's description before it
 * asks for the data, so a wrong layout is reported with the shape found. The tensors are read
 * first, so a tensor fault is reported before a missing or broken sidecar.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3PromptAssets.h"

#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/common/SafetensorsFile.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Shapes.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace sonexa {

namespace CosyVoice3PromptTensors {

std::vector<std::int32_t> readSpeechIds(const SafetensorsFile& file) {
    const auto info = file.tensorInfo("llm_prompt_speech_ids");
    // Only the shape is checked here, not the element type. N may be any length, including 0.
    if (info.shape.size() != 2 || info.shape[0] != 1)
        throw CosyVoice3Error::invalidFixture("llm_prompt_speech_ids expects [1, N], got " + formatShape(info.shape));
    return file.asInt32("llm_prompt_speech_ids");
}

std::vector<float> readPromptMel(const SafetensorsFile& file, int& frames) {
    const auto info = file.tensorInfo("prompt_mel");
    if (info.dtype != SafetensorsFile::DType::f32 || info.shape.size() != 3 || info.shape[0] != 1 || info.shape[2] != 80)
        throw CosyVoice3Error::invalidFixture("prompt_mel expects [1, frames, 80] fp32, got " + formatShape(info.shape));
    // Set before the data is read, so the caller's count may already have changed if the read
    // throws.
    frames = static_cast<int>(info.shape[1]);
    return file.asFloat32("prompt_mel");
}

std::vector<float> readSpeakerEmbedding(const SafetensorsFile& file) {
    const auto info = file.tensorInfo("spk_embedding");
    // The whole shape must match: a flat [192] is refused although it holds the same number of
    // values.
    if (info.dtype != SafetensorsFile::DType::f32 || info.shape != std::vector<std::int64_t>{1, 192})
        throw CosyVoice3Error::invalidFixture("spk_embedding expects [1, 192] fp32, got " + formatShape(info.shape));
    return file.asFloat32("spk_embedding");
}

} // namespace CosyVoice3PromptTensors

CosyVoice3PromptAssets CosyVoice3PromptAssets::load(const std::filesystem::path& url) {
    const SafetensorsFile file(url);
    CosyVoice3PromptAssets assets;
    assets.promptSpeechIds = CosyVoice3PromptTensors::readSpeechIds(file);
    assets.promptMel = CosyVoice3PromptTensors::readPromptMel(file, assets.promptMelFrames);
    assets.spkEmbedding = CosyVoice3PromptTensors::readSpeakerEmbedding(file);

    auto sidecar = url;
    // Swaps the last extension and keeps the folder: "voices/a.safetensors" becomes
    // "voices/a.json".
    sidecar.replace_extension("json");
    if (!std::filesystem::exists(sidecar))
        throw CosyVoice3Error::invalidFixture("prompt sidecar JSON not found next to " + url.filename().string() +
                                              " \xE2\x80\x94 expected " + sidecar.filename().string());
    try {
        std::ifstream in(sidecar, std::ios::binary);
        if (!in) throw std::runtime_error("The file could not be read.");
        std::ostringstream buffer;
        buffer << in.rdbuf();
        const auto json = nlohmann::json::parse(buffer.str());
        // The key must be confirmed before the lookup below, because operator[] on a const
        // nlohmann::json object has undefined behaviour for a missing key.
        if (!json.is_object() || !json.contains("prompt_text"))
            throw std::runtime_error("The data is missing the key \"prompt_text\".");
        if (!json["prompt_text"].is_string()) throw std::runtime_error("\"prompt_text\" is not a string.");
        assets.promptText = json["prompt_text"].get<std::string>();
    } catch (const std::exception& error) {
        throw CosyVoice3Error::invalidFixture("failed to decode " + sidecar.filename().string() + ": " + error.what());
    }
    return assets;
}

} // namespace sonexa
