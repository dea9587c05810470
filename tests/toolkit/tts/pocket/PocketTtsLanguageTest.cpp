/*
 * Pins the text forms that other parts depend on: raw language names, repository folders, layer
 * counts and error messages. Both tests call plain functions and need no model or network.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsLanguage.h"

namespace sonexa {
namespace {

// Lookup is exact and case-sensitive. French is known as french_24l, so plain french gives nullopt
// rather than a near match.
TEST(PocketTtsLanguageTest, RawValuesFoldersAndLayers) {
    using namespace PocketTtsLanguages;
    EXPECT_EQ(fromRawValue("french"), std::nullopt);
    EXPECT_EQ(fromRawValue("English"), std::nullopt);
    EXPECT_EQ(fromRawValue("french_24l"), PocketTtsLanguage::french24L);
    EXPECT_EQ(repositoryFolder(PocketTtsLanguage::portuguese24L), "v2/portuguese_24l");
    EXPECT_EQ(repositoryFolder(PocketTtsLanguage::english), "v2/english");
    EXPECT_EQ(transformerLayerCount(PocketTtsLanguage::portuguese24L), 24);
    EXPECT_EQ(transformerLayerCount(PocketTtsLanguage::portuguese), 6);
    // Stops the test on a wrong size, because front() and back() on an empty list are undefined.
    ASSERT_EQ(allCases().size(), 10u);
    EXPECT_EQ(allCases().front(), PocketTtsLanguage::english);
    EXPECT_EQ(allCases().back(), PocketTtsLanguage::spanish24L);
    for (const auto language : allCases()) EXPECT_EQ(fromRawValue(rawValue(language)), language);
}

// what() adds the wording of the error kind, while message() returns the bare argument.
TEST(PocketTtsLanguageTest, ErrorDescriptions) {
    EXPECT_STREQ(PocketTTSError::modelNotFound("abc").what(), "Model abc not found");
    EXPECT_STREQ(PocketTTSError::processingFailed("").what(), "Processing failed: ");
    EXPECT_STREQ(PocketTTSError::downloadFailed("x").what(), "Download failed: x");
    EXPECT_STREQ(PocketTTSError::corruptedModel("m").what(), "Model m is corrupted");
    EXPECT_EQ(PocketTTSError::modelNotFound("abc").message(), "abc");
}

} // namespace
} // namespace sonexa
