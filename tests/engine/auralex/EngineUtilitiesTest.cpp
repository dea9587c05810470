/*
 * Checks the engine's small helpers one by one: turning transcription outcomes into optionals,
 * matching segments by start time, cleaning text, locating model files, and timing intervals
 * through the log. The tests share no state, except that the signposter test changes the
 * process-wide log level and adds a hook, so it must put both back before it ends. The model
 * lookup test works in a temporary folder and depends on the order in which it creates entries.
 */
#include "engine/auralex/EngineUtilities.h"
#include "engine/support/Signposter.h"

#include "platform/log/Log.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace auralex;

// An exception becomes an empty optional at its own index, so four inputs give four outputs. A
// successful result with no transcriptions stays present but empty, which keeps "nothing found"
// distinct from "failed". The pointer comparisons show that the same result objects come through.
TEST(EngineUtilities, OptionalResultsKeepOrderAndDropErrors) {
    const auto first = std::make_shared<TranscriptionResult>("one");
    const auto third = std::make_shared<TranscriptionResult>("three");
    const std::vector<TranscriptionItemResult> results = {
        TranscriptionResults{first}, std::make_exception_ptr(std::runtime_error("lost")), TranscriptionResults{third},
        TranscriptionResults{}};
    const auto optional = optionalResults(results);
    ASSERT_EQ(optional.size(), 4u);
    ASSERT_TRUE(optional[0]);
    EXPECT_EQ(optional[0]->front(), first);
    EXPECT_FALSE(optional[1]);
    ASSERT_TRUE(optional[2]);
    EXPECT_EQ(optional[2]->front(), third);
    ASSERT_TRUE(optional[3]);
    EXPECT_TRUE(optional[3]->empty());
}

TEST(EngineUtilities, SegmentWithSameStartIsExactEquality) {
    TranscriptionSegment probe;
    probe.start = 1.5f;
    TranscriptionSegment same, close;
    same.start = 1.5f;
    // The next float above 1.5, about 0.00000012 away, so even the smallest tolerance in the
    // comparison would make the second check fail.
    close.start = std::nextafter(1.5f, 2.0f);
    EXPECT_FALSE(containsSegmentWithSameStart(probe, {}));
    EXPECT_FALSE(containsSegmentWithSameStart(probe, {close}));
    EXPECT_TRUE(containsSegmentWithSameStart(probe, {close, same}));
}

TEST(EngineUtilities, TextHelpers) {
    // Marker characters go only from the two ends: "a<|b|>c" keeps its inner ones, while "||"
    // consists of nothing else and becomes empty.
    const std::vector<std::pair<std::string, std::string>> trimmed = {
        {"<|en|>", "en"}, {"<|startoftranscript|>", "startoftranscript"}, {"a<|b|>c", "a<|b|>c"}, {"||", ""}};
    for (const auto& [text, expected] : trimmed) EXPECT_EQ(trimmingSpecialTokenCharacters(text), expected) << text;
    EXPECT_EQ(normalizedForComparison("  Large-V3 (Turbo)  "), "large v3 turbo");
}

TEST(EngineUtilities, ModelURLPrefersCompiledModels) {
    testsupport::TempDir folder;
    const auto package = folder.path() / "TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel";
    std::filesystem::create_directories(package.parent_path());
    testsupport::writeFile(package, "x");
    EXPECT_EQ(modelURL(folder.path(), "TextDecoder"), package);
    // The package was found while it stood alone; once the compiled folder exists beside it, the
    // same call must switch to that. AudioEncoder has neither, and still gets the compiled path as
    // its default.
    std::filesystem::create_directories(folder.path() / "TextDecoder.mlmodelc");
    EXPECT_EQ(modelURL(folder.path(), "TextDecoder"), folder.path() / "TextDecoder.mlmodelc");
    EXPECT_EQ(modelURL(folder.path(), "AudioEncoder"), folder.path() / "AudioEncoder.mlmodelc");
    EXPECT_EQ(resolveAbsolutePath("/already/absolute"), "/already/absolute");
    EXPECT_EQ(resolveAbsolutePath("relative"), (std::filesystem::current_path() / "relative").string());
}

TEST(Signposter, IntervalsAreWrittenToTheirCategoryAndASecondEndIsReported) {
    std::vector<platform::LogRecord> records;
    std::mutex mutex;
    const platform::LogLevel previous = platform::Log::minimumLevel();
    platform::Log::setMinimumLevel(platform::LogLevel::debug);
    const auto hook = platform::Log::addHook(
        [&](const platform::LogRecord& record) {
            std::lock_guard lock(mutex);
            if (record.subsystem == CategoryLogger::subsystem) records.push_back(record);
        },
        false);

    const Signposter& signposter = transcribeTaskSignposter();
    const auto state = signposter.beginInterval("Decoding");
    signposter.endInterval("Decoding", state);
    // Ending the same state twice is deliberate: the second call must log an error instead of
    // another normal end.
    signposter.endInterval("Decoding", state);
    // At info level the encoding interval must leave no record, so the total stays at three:
    // begin, end and the repeated end.
    platform::Log::setMinimumLevel(platform::LogLevel::info);
    const auto silent = audioEncodingSignposter().beginInterval("Encoding");
    audioEncodingSignposter().endInterval("Encoding", silent);

    // Cleanup comes before the assertions because a failing ASSERT returns at once, which would
    // leave a hook holding references to dead locals and a changed log level for later tests.
    platform::Log::removeHook(hook);
    platform::Log::setMinimumLevel(previous);
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) EXPECT_EQ(record.category, "TranscribeTask");
    EXPECT_NE(records[0].message.find("begin Decoding"), std::string::npos);
    EXPECT_NE(records[1].message.find("end Decoding"), std::string::npos);
    EXPECT_EQ(records[1].message.find("[Error]"), std::string::npos);
    EXPECT_NE(records[2].message.find("[Error] Interval already ended"), std::string::npos);
    EXPECT_EQ(featureExtractorLogger().category(), "FeatureExtractor");
}
