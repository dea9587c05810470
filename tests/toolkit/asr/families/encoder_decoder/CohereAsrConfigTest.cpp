/*
 * Pins the language table and decoder prompt of CohereAsrConfig to literal values, since a changed
 * id or position would alter what the decoder is given.
 */
#include <gtest/gtest.h>

#include "toolkit/asr/families/encoder_decoder/CohereAsrConfig.h"

using namespace sonexa;
using namespace sonexa::CohereAsrConfig;

TEST(CohereAsrConfigTest, LanguageCodesMatchExactly) {
    // Upper case, surrounding spaces, an empty string and a longer code all fail; the lookup
    // neither trims nor folds case.
    for (const char* code : {"EN", " en", "en ", "", "eng"}) EXPECT_FALSE(languageFromRawValue(code)) << '"' << code << '"';
    EXPECT_EQ(languageFromRawValue("el"), Language::greek);
    ASSERT_EQ(languageFromRawValue("zh"), Language::chinese);
    EXPECT_EQ(tokenId(Language::chinese), 50);
    EXPECT_EQ(displayName(Language::chinese), "Chinese");
    // Converting to a code and back must return the same language, so two languages cannot share a
    // code.
    for (const auto language : allCases()) EXPECT_EQ(languageFromRawValue(rawValue(language)), language);
    EXPECT_EQ(allCases().front(), Language::english);
    EXPECT_EQ(allCases().back(), Language::korean);
}

TEST(CohereAsrConfigTest, PromptCarriesTheLanguageTokenTwice) {
    EXPECT_EQ(promptTokens(Language::english), (std::vector<int>{10, 20, 13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
    const auto vietnamese = promptTokens(Language::vietnamese);
    ASSERT_EQ(vietnamese.size(), 12u);
    // Positions 6 and 7 carry the language id: 62 for English above, 194 here.
    EXPECT_EQ(vietnamese[6], 194);
    EXPECT_EQ(vietnamese[7], 194);
    EXPECT_EQ(SpecialTokens::eosTokenId, 3);
    EXPECT_EQ(maxAudioSamples, static_cast<int>(maxAudioSeconds) * sampleRate);
}
