/*
 * Checks the loading of voice prompts and frontend fixtures from safetensors files. Helpers build
 * a valid set of tensors; a test then replaces one tensor or leaves out the sidecar, so that each
 * failure has a single cause. Voice assets also need a JSON file with the same stem beside them,
 * which holds the prompt text. Errors are compared by message, since that is what tells a user
 * which tensor is wrong.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3PromptAssets.h"

#include "SafetensorsWriter.h"
#include "testing/TempDir.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3FrontendFixture.h"
#include "CosyVoice3Failure.h"

#include <gtest/gtest.h>

#include <functional>

namespace sonexa {
namespace {

using testing::SafetensorsWriter;

// Builds a valid voice. Tests that need a fault add a tensor of the same name afterwards and
// expect the loader to see the later one.
SafetensorsWriter voiceTensors(int tokens, int frames) {
    std::vector<std::int64_t> ids(static_cast<std::size_t>(tokens));
    // Rising ids make a lost or shifted element visible: with 57 tokens the last one is 100 + 56 =
    // 156.
    for (int i = 0; i < tokens; ++i) ids[static_cast<std::size_t>(i)] = 100 + i;
    SafetensorsWriter writer;
    writer.add("llm_prompt_speech_ids", "I64", {1, tokens}, ids)
        .add("prompt_mel", "F32", {1, frames, 80}, std::vector<float>(static_cast<std::size_t>(frames) * 80, 0.5f))
        .add("spk_embedding", "F32", {1, 192}, std::vector<float>(192, 0.1f));
    return writer;
}

using sonexa::testing::failure;

TEST(CosyVoice3PromptAssetsTest, LoadsVoiceWithSidecar) {
    testsupport::TempDir dir;
    voiceTensors(57, 114).write(dir / "v.safetensors");
    // The sidecar is matched by stem, v.json for v.safetensors, and unknown keys such as "extra"
    // are ignored.
    testsupport::writeFile(dir / "v.json", R"({"prompt_text": "你好<|endofprompt|>", "extra": 1})");
    const auto assets = CosyVoice3PromptAssets::load(dir / "v.safetensors");
    EXPECT_EQ(assets.promptText, "你好<|endofprompt|>");
    ASSERT_EQ(assets.promptSpeechIds.size(), 57u);
    EXPECT_EQ(assets.promptSpeechIds.back(), 156);
    EXPECT_EQ(assets.promptMelFrames, 114);
    EXPECT_EQ(assets.promptMel.size(), 114u * 80);
    EXPECT_EQ(assets.spkEmbedding.size(), 192u);
}

TEST(CosyVoice3PromptAssetsTest, ReportsEachFault) {
    testsupport::TempDir dir;
    // Turns a load into its error text, or "no error", so each case below is a single comparison.
    const auto load = [&](const std::string& name) { return failure([&] { CosyVoice3PromptAssets::load(dir / name); }); };

    // The element count is plausible, but the leading dimension of 1 is missing; the loader does
    // not reshape.
    voiceTensors(3, 6).add("llm_prompt_speech_ids", "I32", {57}, std::vector<std::int32_t>(57)).write(dir / "flat.safetensors");
    EXPECT_EQ(load("flat.safetensors"), "Invalid CosyVoice3 fixture: llm_prompt_speech_ids expects [1, N], got [57]");

    // The shape is correct here and only the element type differs, which is why the message
    // repeats a valid shape after asking for fp32.
    voiceTensors(3, 6).add("prompt_mel", "F16", {1, 6, 80}, std::vector<std::uint16_t>(480)).write(dir / "half.safetensors");
    EXPECT_EQ(load("half.safetensors"), "Invalid CosyVoice3 fixture: prompt_mel expects [1, frames, 80] fp32, got [1, 6, 80]");

    voiceTensors(3, 6).add("spk_embedding", "F32", {192}, std::vector<float>(192)).write(dir / "spk.safetensors");
    EXPECT_EQ(load("spk.safetensors"), "Invalid CosyVoice3 fixture: spk_embedding expects [1, 192] fp32, got [192]");

    voiceTensors(3, 6).write(dir / "alone.safetensors");
    // The three \x escapes are the UTF-8 bytes of a dash. The space after them matters, because a
    // \x escape runs on for as long as hex digits follow.
    EXPECT_EQ(load("alone.safetensors"),
              "Invalid CosyVoice3 fixture: prompt sidecar JSON not found next to alone.safetensors \xE2\x80\x94 expected alone.json");

    voiceTensors(3, 6).write(dir / "nokey.safetensors");
    testsupport::writeFile(dir / "nokey.json", R"({"text": "x"})");
    // rfind with position 0 tests for a prefix. The rest of the message comes from decoding the
    // JSON and is left open.
    EXPECT_EQ(load("nokey.safetensors").rfind("Invalid CosyVoice3 fixture: failed to decode nokey.json: ", 0), 0u);

    voiceTensors(3, 6).write(dir / "broken.safetensors");
    testsupport::writeFile(dir / "broken.json", "{");
    EXPECT_EQ(load("broken.safetensors").rfind("Invalid CosyVoice3 fixture: failed to decode broken.json: ", 0), 0u);
}

// Extends a valid voice with the tensors a fixture needs besides it. The length and width of the
// embeddings are parameters because both have limits to test.
SafetensorsWriter fixtureTensors(int tPre, int width = 896) {
    auto writer = voiceTensors(4, 8);
    writer.add("lm_input_embeds", "F32", {1, tPre, width}, std::vector<float>(static_cast<std::size_t>(tPre) * width, 1.0f))
        .add("decoded_tokens", "I64", {5}, std::vector<std::int64_t>{1, 2, 3, 4, 5})
        .add("seed", "I32", {1}, std::vector<std::int32_t>{42})
        .add("num_prompt_mel", "I32", {1}, std::vector<std::int32_t>{8})
        .add("audio_length_samples", "I64", {1}, std::vector<std::int64_t>{4800});
    return writer;
}

TEST(CosyVoice3FrontendFixtureTest, LoadsAndValidates) {
    testsupport::TempDir dir;
    // 256 is the largest accepted length, so together with 257 below it pins the limit exactly.
    fixtureTensors(256).write(dir / "ok.safetensors");
    const auto fixture = CosyVoice3FrontendFixture::load(dir / "ok.safetensors");
    EXPECT_EQ(fixture.tPre, 256);
    EXPECT_EQ(fixture.lmInputEmbeds.size(), 256u * 896);
    // Stored as I64 but returned as 32-bit integers.
    EXPECT_EQ(fixture.decodedTokens, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(fixture.seed, 42);
    EXPECT_EQ(fixture.numPromptMel, 8);
    EXPECT_EQ(fixture.audioLengthSamples, 4800);
    EXPECT_EQ(fixture.promptMelFrames, 8);

    const auto load = [&](const std::string& name) { return failure([&] { CosyVoice3FrontendFixture::load(dir / name); }); };
    fixtureTensors(257).write(dir / "long.safetensors");
    EXPECT_EQ(load("long.safetensors"), "Prefill sequence length 257 exceeds max 256");
    // An empty sequence is refused as well, with the same wording as one that is too long.
    fixtureTensors(0).write(dir / "empty.safetensors");
    EXPECT_EQ(load("empty.safetensors"), "Prefill sequence length 0 exceeds max 256");
    fixtureTensors(12, 768).write(dir / "narrow.safetensors");
    EXPECT_EQ(load("narrow.safetensors"),
              "Invalid CosyVoice3 fixture: lm_input_embeds expects [1, t_pre, 896] fp32, got shape=[1, 12, 768] dtype=F32");

    // An empty seed tensor falls back to 0, whereas an empty num_prompt_mel is an error.
    fixtureTensors(3).add("seed", "I32", {0}, std::vector<std::int32_t>{}).write(dir / "noseed.safetensors");
    EXPECT_EQ(CosyVoice3FrontendFixture::load(dir / "noseed.safetensors").seed, 0);
    fixtureTensors(3).add("num_prompt_mel", "I32", {0}, std::vector<std::int32_t>{}).write(dir / "nomel.safetensors");
    EXPECT_EQ(load("nomel.safetensors"), "Invalid safetensors file: tensor num_prompt_mel is empty");
    // Integer widths are converted, but floating-point tokens are refused rather than rounded.
    fixtureTensors(3).add("decoded_tokens", "F32", {2}, std::vector<float>{1, 2}).write(dir / "f32tokens.safetensors");
    EXPECT_EQ(load("f32tokens.safetensors"), "Invalid safetensors file: asInt32 unsupported for dtype F32");
}

} // namespace
} // namespace sonexa
