/*
 * Reads one safetensors file into a fixture value, checking the embedding tensor here and leaving
 * the three prompt tensors to the readers shared with voice files. A fault throws, so a caller
 * gets either a complete fixture or none.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3FrontendFixture.h"

#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/common/SafetensorsFile.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Constants.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3PromptAssets.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Shapes.h"

namespace sonexa {

CosyVoice3FrontendFixture CosyVoice3FrontendFixture::load(const std::filesystem::path& url) {
    const SafetensorsFile file(url);
    CosyVoice3FrontendFixture fixture;
    const auto embeds = file.tensorInfo("lm_input_embeds");
    if (embeds.dtype != SafetensorsFile::DType::f32 || embeds.shape.size() != 3 || embeds.shape[0] != 1 ||
        embeds.shape[2] != CosyVoice3Constants::embedDim)
        throw CosyVoice3Error::invalidFixture("lm_input_embeds expects [1, t_pre, 896] fp32, got shape=" +
                                              formatShape(embeds.shape) +
                                              " dtype=" + SafetensorsFile::rawValue(embeds.dtype));
    fixture.lmInputEmbeds = file.asFloat32("lm_input_embeds");
    // The length is compared as 64 bits before it is narrowed to int, so a huge dimension cannot
    // wrap into the accepted range of 1 to 256.
    const std::int64_t tPre = embeds.shape[1];
    if (tPre < 1 || tPre > CosyVoice3Constants::prefillLength) throw CosyVoice3Error::prefillTooLong(tPre);
    fixture.tPre = static_cast<int>(tPre);
    fixture.promptSpeechIds = CosyVoice3PromptTensors::readSpeechIds(file);
    // Fills promptMelFrames as a side effect, through the reference argument.
    fixture.promptMel = CosyVoice3PromptTensors::readPromptMel(file, fixture.promptMelFrames);
    fixture.spkEmbedding = CosyVoice3PromptTensors::readSpeakerEmbedding(file);
    fixture.decodedTokens = file.asInt32("decoded_tokens");
    const auto seed = file.asInt32("seed");
    // The seed is stored as a tensor: its first element counts, and an empty tensor gives 0.
    fixture.seed = seed.empty() ? 0 : seed.front();
    fixture.numPromptMel = file.scalarInt32("num_prompt_mel");
    fixture.audioLengthSamples = file.scalarInt32("audio_length_samples");
    return fixture;
}

} // namespace sonexa
