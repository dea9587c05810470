/*
 * Pins the small value types of the Magpie engine: language codes, speaker indices, file names,
 * default options, error texts and chunk duration. Nothing is loaded or downloaded, so a failure
 * here points at the types themselves.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/magpie/MagpieTypes.h"

using namespace sonexa;

TEST(MagpieTypesTest, LanguageCodesAreExactAndCaseSensitive) {
    EXPECT_EQ(magpieLanguageFromString("zh"), MagpieLanguage::mandarin);
    EXPECT_EQ(magpieLanguageFromString("hi"), MagpieLanguage::hindi);
    // Wrong case, a region suffix and an empty string all give an empty result; nothing is trimmed
    // or folded to make a match.
    for (const char* bad : {"EN", "en-US", ""}) EXPECT_FALSE(magpieLanguageFromString(bad)) << bad;
    // The round trip catches a language added to the list whose code cannot be parsed back.
    for (MagpieLanguage language : allMagpieLanguages)
        EXPECT_EQ(magpieLanguageFromString(toString(language)), language);
}

TEST(MagpieTypesTest, SpeakersMapIndicesAndNames) {
    // Valid indices run from 0 to 4, so 5 and -1 are the nearest values outside on either side.
    EXPECT_FALSE(magpieSpeakerFromRawValue(5));
    EXPECT_FALSE(magpieSpeakerFromRawValue(-1));
    EXPECT_EQ(rawValue(MagpieSpeaker::leo), 4);
    EXPECT_EQ(displayName(MagpieSpeaker::sofia), "Sofia");
}

TEST(MagpieTypesTest, FileNamesUseDecimalIndices) {
    // The number is written without zero padding and is not checked against the speaker range,
    // since 12 is no valid speaker.
    EXPECT_EQ(MagpieConstants::Files::speakerEmbedding(12), "speaker_12.npy");
    EXPECT_EQ(MagpieConstants::Files::LocalTransformer::outProjWeight(7), "out_proj_7_weight.npy");
    EXPECT_EQ(MagpieConstants::Files::LocalTransformer::outProjBias(3), "out_proj_3_bias.npy");
}

TEST(MagpieTypesTest, DefaultOptionsAgreeWithTheParameterlessOnes) {
    MagpieSynthesisOptions options;
    // Equality alone would still hold if both sides changed together, so the values are also
    // checked one by one.
    EXPECT_EQ(options, MagpieSynthesisOptions::defaultOptions);
    EXPECT_FLOAT_EQ(options.temperature, 0.6f);
    EXPECT_EQ(options.topK, 80);
    EXPECT_EQ(options.maxSteps, 500);
    EXPECT_EQ(options.minFrames, 4);
    EXPECT_EQ(options.cfgScale, 1.0f);
    EXPECT_FALSE(options.seed);
    EXPECT_TRUE(options.peakNormalize);
    EXPECT_TRUE(options.allowIpaOverride);
}

TEST(MagpieTypesTest, ErrorMessagesReadAsTheEngineWritesThem) {
    // Different arguments are used in the two-argument cases, so swapping them would show in the
    // text.
    const std::pair<MagpieError, std::string> cases[] = {
        {MagpieError::textTooLong(300, 256), "Text produced 300 tokens; Magpie accepts at most 256."},
        {MagpieError::invalidSpeakerIndex(7), "Invalid Magpie speaker index 7 (valid range: 0..<5)."},
        {MagpieError::corruptedModel("decoder_step", "bad header"),
         "Magpie model appears corrupted: decoder_step (bad header)"},
        {MagpieError::modelFileNotFound("x.npy"), "Magpie model file not found: x.npy"},
        {MagpieError::downloadFailed("boom"), "Magpie download failed: boom"},
        {MagpieError::invalidConstants("c"), "Magpie constants invalid: c"},
        {MagpieError::unsupportedLanguage("xx"), "Magpie does not support language code: xx"},
        {MagpieError::tokenizerDataMissing("de", "f.json"), "Tokenizer data missing for de: f.json"},
        {MagpieError::invalidNpyFile("a.npy", "bad"), "Invalid .npy file at a.npy: bad"},
        {MagpieError::inferenceFailed("nanocodec", "gone"), "Magpie nanocodec inference failed: gone"},
        {MagpieError::notInitialized(), "Magpie TTS manager has not been initialized. Call initialize() first."},
    };
    // Comparing with a std::string compares the characters, not the pointers.
    for (const auto& [error, message] : cases) EXPECT_EQ(error.what(), message);
}

TEST(MagpieTypesTest, DurationIsZeroWithoutARate) {
    MagpieAudioChunk chunk;
    // 22050 samples last exactly one second at the default rate. With rate 0 the division would
    // give infinity, so that case has to return 0.
    chunk.samples.assign(22050, 0.0f);
    EXPECT_DOUBLE_EQ(chunk.durationSeconds(), 1.0);
    chunk.sampleRate = 0;
    EXPECT_DOUBLE_EQ(chunk.durationSeconds(), 0.0);
}
