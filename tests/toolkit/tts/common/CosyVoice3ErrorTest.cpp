/*
 * Builds an error through each factory in one table, then checks its kind and its full message in
 * a single loop. A factory without a row here is not covered.
 */
#include "toolkit/tts/common/CosyVoice3Error.h"

#include <gtest/gtest.h>

namespace sonexa {
namespace {

TEST(CosyVoice3ErrorTest, DescriptionsCarryTheirPayload) {
    struct Case {
        CosyVoice3Error error;
        CosyVoice3Error::Kind kind;
        const char* text;
    };
    // The factories only format what they are given: sequenceTooLong(300) yields a text that names
    // a max of 768, though 300 is below it. In the last row the space after the three escaped
    // UTF-8 bytes also ends the last hex escape.
    const Case cases[] = {
        {CosyVoice3Error::modelFileNotFound("/a, /b"), CosyVoice3Error::Kind::modelFileNotFound,
         "CosyVoice3 model file not found at: /a, /b"},
        {CosyVoice3Error::invalidFixture("x"), CosyVoice3Error::Kind::invalidFixture, "Invalid CosyVoice3 fixture: x"},
        {CosyVoice3Error::invalidSafetensors("y"), CosyVoice3Error::Kind::invalidSafetensors,
         "Invalid safetensors file: y"},
        {CosyVoice3Error::prefillTooLong(300), CosyVoice3Error::Kind::prefillTooLong,
         "Prefill sequence length 300 exceeds max 256"},
        {CosyVoice3Error::sequenceTooLong(300), CosyVoice3Error::Kind::sequenceTooLong,
         "KV cache length 300 exceeds max 768"},
        {CosyVoice3Error::predictionFailed("flow"), CosyVoice3Error::Kind::predictionFailed,
         "CosyVoice3 prediction failed at stage: flow"},
        {CosyVoice3Error::embeddingTableMissing("speech_embedding"), CosyVoice3Error::Kind::embeddingTableMissing,
         "CosyVoice3 embedding table missing: speech_embedding"},
        {CosyVoice3Error::invalidShape("z"), CosyVoice3Error::Kind::invalidShape, "CosyVoice3 shape mismatch: z"},
        {CosyVoice3Error::notInitialized(), CosyVoice3Error::Kind::notInitialized,
         "CosyVoice3 pipeline not initialized \xE2\x80\x94 call loadIfNeeded() first."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare
        // addresses.
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

} // namespace
} // namespace sonexa
