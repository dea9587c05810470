/*
 * Checks how SSML markup turns into plain text plus a list of pronunciation overrides. Most cases
 * hand a string to process and compare the returned text and the overrides, whose word indices
 * refer to that returned text rather than to the input. A few cases call wordIndexBefore,
 * phonemeTokens or the tag parser directly, to pin one rule without the rest of the conversion.
 * The cases share nothing but the constant transcription, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/common/SSMLProcessor.h"

using namespace sonexa;

namespace {
// Nine Unicode scalars, stress mark included, and no space: this is why tokens holds one entry and
// scalarTokens nine.
const char* tomato = "t\u0259\u02C8me\u026Ato\u028A";
}

TEST(SSMLProcessorTest, PlainTextPassesUnchanged) {
    for (const char* text : {"Hello world", "a < b", "x <speak>y</speak>", ""}) {
        const auto result = SSMLProcessor::process(text);
        EXPECT_EQ(result.text, text);
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
}

TEST(SSMLProcessorTest, PhonemeElementGivesOverrideOnItsWord) {
    const auto result =
        SSMLProcessor::process(std::string("I say <phoneme alphabet=\"ipa\" ph=\"") + tomato + "\">tomato</phoneme>.");
    EXPECT_EQ(result.text, "I say tomato.");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const auto& override = result.phoneticOverrides[0];
    // Indices start at zero: "I" is 0, "say" is 1, "tomato" is 2.
    EXPECT_EQ(override.wordIndex, 2);
    EXPECT_EQ(override.raw, tomato);
    EXPECT_EQ(override.tokens, std::vector<std::string>{tomato});
    EXPECT_EQ(override.scalarTokens.size(), 9u);
    EXPECT_EQ(override.word, "tomato");
}

TEST(SSMLProcessorTest, WordIndicesCountTheReturnedText) {
    auto result = SSMLProcessor::process(
        "<sub alias=\"World Health Organization\">WHO</sub> says <phoneme ph=\"h\u0259lo\u028A\">hello</phoneme>");
    EXPECT_EQ(result.text, "World Health Organization says hello");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    // Counted once the alias is in place: World 0, Health 1, Organization 2, says 3, hello 4.
    // Counting in the input, where WHO is a single word, would give 2.
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 4);

    // A word running into the element continues into its content.
    result = SSMLProcessor::process("Play a re<phoneme ph=\"k\u0254\u0279d\">cord</phoneme> now");
    EXPECT_EQ(result.text, "Play a record now");
    EXPECT_EQ(result.phoneticOverrides.at(0).wordIndex, 2);
    // Offset 6 is the s of "stop", with one finished word before it. Offset 3 is the apostrophe,
    // still inside "don't", so no word is finished yet.
    EXPECT_EQ(SSMLProcessor::wordIndexBefore("don't stop", 6), 1);
    EXPECT_EQ(SSMLProcessor::wordIndexBefore("don't stop", 3), 0);
}

TEST(SSMLProcessorTest, NamesInAnyCaseAndAlphabetsChangeNothing) {
    auto result = SSMLProcessor::process("<PHONEME PH='x' ALPHABET=\"x-sampa\">a</PHONEME> b");
    EXPECT_EQ(result.text, "a b");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].raw, "x");
    const auto tags = SSMLTagParser::parseTags("<phoneme ph='x'>a</phoneme>");
    ASSERT_EQ(tags.size(), 1u);
    // An absent alphabet attribute is reported as ipa, not as an empty string.
    EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[0].type).alphabet, "ipa");
}

TEST(SSMLProcessorTest, UnrecognisedMarkupStaysAsWritten) {
    for (const char* text : {"<phoneme>a</phoneme>", "<phoneme alphabet=\"ipa\">a</phoneme>", "<phoneme ph=\"x\"/>",
                             "<phoneme ph=\"x\">a", "<sub>WHO</sub>", "<say-as format=\"mdy\">1</say-as>",
                             "<phoneme xph=\"x\">a</phoneme>"}) {
        const auto result = SSMLProcessor::process(text);
        // An element lacking its required attribute, its content or its closing tag is not an
        // error: the input comes back character for character.
        EXPECT_EQ(result.text, text);
        EXPECT_TRUE(result.phoneticOverrides.empty()) << text;
    }
    // A name after a hyphen counts.
    EXPECT_EQ(SSMLProcessor::process("<phoneme data-ph=\"x\">a</phoneme>").phoneticOverrides.size(), 1u);
}

TEST(SSMLProcessorTest, ReplacementsAreFinal) {
    // The say-as element around a sub keeps its markup around the alias.
    EXPECT_EQ(SSMLProcessor::process("<say-as interpret-as=\"characters\"><sub alias=\"x\">y</sub></say-as>").text,
              "<say-as interpret-as=\"characters\">x</say-as>");
    // The alias is inserted literally. Entities are not decoded, so the result holds no new angle
    // brackets that could read as markup.
    EXPECT_EQ(SSMLProcessor::process("<sub alias=\"&lt;b&gt;\">c</sub>").text, "&lt;b&gt;");
    EXPECT_EQ(SSMLProcessor::process("<sub alias=''>gone</sub>!").text, "!");
    // The value starts at a single quote and ends at a double one: the two quote characters need
    // not match.
    EXPECT_EQ(SSMLProcessor::process("<sub alias='it\">x</sub>").text, "it");
    EXPECT_EQ(SSMLProcessor::process("On <say-as interpret-as=\"date\" format=\"dmy\">13/01/2024</say-as>").text,
              "On thirteenth January twenty twenty-four");
}

TEST(SSMLProcessorTest, PhonemeTokensAndSpaces) {
    const auto result = SSMLProcessor::process("<phoneme ph=\"  a  b \"> word </phoneme>!");
    EXPECT_EQ(result.text, " word !");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    // Runs of spaces separate tokens and yield no empty ones, while raw keeps the attribute as
    // written and word loses its outer spaces.
    EXPECT_EQ(result.phoneticOverrides[0].tokens, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(result.phoneticOverrides[0].raw, "  a  b ");
    EXPECT_EQ(result.phoneticOverrides[0].word, "word");
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
    // An empty value yields one empty token, not an empty list. In the next case a tab is no
    // separator, so only the space splits.
    EXPECT_EQ(SSMLProcessor::phonemeTokens(""), std::vector<std::string>{""});
    EXPECT_EQ(SSMLProcessor::phonemeTokens("a\tb"), std::vector<std::string>{"a\tb"});
}

TEST(SSMLProcessorTest, SeveralOverridesAscendAndAdjacentOnesShareAnIndex) {
    auto result = SSMLProcessor::process("<phoneme ph=\"2\">b</phoneme> and <phoneme ph=\"1\">a</phoneme>");
    ASSERT_EQ(result.phoneticOverrides.size(), 2u);
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
    EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 2);

    result = SSMLProcessor::process("<phoneme ph=\"1\">a</phoneme><phoneme ph=\"2\">b</phoneme>");
    EXPECT_EQ(result.text, "ab");
    ASSERT_EQ(result.phoneticOverrides.size(), 2u);
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
    // No space divides the two elements, so "ab" is one word and both overrides point at index 0.
    EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 0);
    EXPECT_EQ(result.phoneticOverrides[0].raw, "2"); // the later element's override first
}
