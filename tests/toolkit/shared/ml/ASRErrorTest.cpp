/*
 * Pins the user-facing messages of two speech error types and the data they carry. Each error is
 * built through a named factory and then checked for its kind, text or payload. The first test
 * runs a table of ASRError factories and reads the text through both errorDescription() and
 * what(), which have to agree; the second checks AsrModelsError through what() and its accessors.
 * A change of wording in either class has to be made here too.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "toolkit/shared/ml/ASRError.h"
#include "toolkit/shared/ml/AsrModelsError.h"

using namespace sonexa;

TEST(ASRErrorTest, DescriptionsAreTheFixedMessages) {
    // One exception pointer serves both wrapping errors; its what() text has to appear after the
    // colon in their descriptions.
    const auto io = std::make_exception_ptr(std::runtime_error("Permission denied"));
    struct Case {
        ASRError error;
        ASRError::Kind kind;
        std::string description;
    };
    const Case cases[] = {
        {ASRError::notInitialized(), ASRError::Kind::notInitialized,
         "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), ASRError::Kind::invalidAudioData,
         "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), ASRError::Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."},
        {ASRError::processingFailed("Invalid encoder output"), ASRError::Kind::processingFailed,
         "ASR processing failed: Invalid encoder output"},
        {ASRError::modelCompilationFailed(), ASRError::Kind::modelCompilationFailed,
         "CoreML model compilation failed after recovery attempts."},
        {ASRError::unsupportedPlatform("Needs a newer system"), ASRError::Kind::unsupportedPlatform,
         "Needs a newer system"},
        {ASRError::streamingConversionFailed(io), ASRError::Kind::streamingConversionFailed,
         "Streaming audio conversion failed: Permission denied"},
        {ASRError::fileAccessFailed("/tmp/a b.wav", io), ASRError::Kind::fileAccessFailed,
         "Failed to access audio file at /tmp/a b.wav: Permission denied"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // The text behind what() has to live as long as the error, since it is read here well
        // after the factory returned.
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
    // Payloads travel unchanged; only the description formats them.
    EXPECT_EQ(ASRError::processingFailed("x").message(), "x");
    EXPECT_EQ(ASRError::fileAccessFailed("/a.wav", io).fileURL(), "/a.wav");
    // Two exception pointers are equal only when they refer to the same exception object, so a
    // copied exception would fail here.
    EXPECT_EQ(ASRError::fileAccessFailed("/a.wav", io).underlying(), io);
    // A null pointer is accepted and described as "Unknown error". Rethrowing a null exception_ptr
    // is undefined, so it has to be tested for null first.
    EXPECT_EQ(ASRError::streamingConversionFailed(nullptr).errorDescription(),
              "Streaming audio conversion failed: Unknown error");
}

TEST(ASRErrorTest, ModelSetErrors) {
    EXPECT_STREQ(AsrModelsError::modelNotFound("vocab.json", "/m/parakeet-ja/vocab.json").what(),
                 "ASR model 'vocab.json' not found at: /m/parakeet-ja/vocab.json");
    // The location is kept as given: the name "v" is not appended to "/x".
    EXPECT_EQ(AsrModelsError::modelNotFound("v", "/x").location(), "/x");
    EXPECT_STREQ(AsrModelsError::downloadFailed("offline").what(), "Failed to download ASR models: offline");
    EXPECT_STREQ(AsrModelsError::loadingFailed("Failed to load decoder model").what(),
                 "Failed to load ASR models: Failed to load decoder model");
    EXPECT_STREQ(AsrModelsError::modelCompilationFailed("bad").what(),
                 "Failed to compile ASR models: bad. Try deleting the models and re-downloading.");
    EXPECT_EQ(AsrModelsError::loadingFailed("m").kind(), AsrModelsError::Kind::loadingFailed);
    EXPECT_EQ(AsrModelsError::loadingFailed("m").message(), "m");
}

