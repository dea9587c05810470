/*
 * Follows log lines from the logging calls through the level filter to their destination, either
 * an installed callback or the system log, and checks the text they carry. The logger is one
 * shared object for the whole process, so the fixture installs a collecting callback before each
 * test and puts the silent state back afterwards. The plain tests at the end cover formatting,
 * level numbers and the error type without touching that state.
 */
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/Logging.h"
#include "engine/support/VantorCoreError.h"
#include "platform/log/Log.h"
#include "platform/log/LogCapture.h"

using namespace vantor;
using Level = Logging::LogLevel;

namespace {

// Captures every line of the shared logger; restores level and callback afterwards.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback holds a pointer to this fixture, which the shared logger outlives, so
        // TearDown has to clear it.
        Logging::shared().setLoggingCallback([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override {
        Logging::shared().setLoggingCallback(nullptr);
        Logging::shared().setLogLevel(Level::none);
    }
    std::vector<std::string> lines;
};

} // namespace

TEST_F(LoggingTest, LevelTable) {
    struct Case {
        Level level;
        std::vector<std::string> expected;
    };
    // A level lets through its own lines and the more severe ones: info passes "i" and "e", and
    // none blocks all three.
    const Case cases[] = {
        {Level::debug, {"d", "i", "e"}},
        {Level::info, {"i", "e"}},
        {Level::error, {"e"}},
        {Level::none, {}},
    };
    for (const auto& c : cases) {
        lines.clear();
        Logging::shared().setLogLevel(c.level);
        Logging::debug({"d"});
        Logging::info({"i"});
        Logging::error({"e"});
        EXPECT_EQ(lines, c.expected) << "level " << toString(c.level);
    }
}

TEST_F(LoggingTest, ItemsAreJoinedWithTheSeparatorAndNoTerminator) {
    Logging::shared().setLogLevel(Level::debug);
    Logging::debug({1, "a", 2.5}, "-");
    Logging::info({"Running on", std::string("x86_64")});
    // An empty optional prints as nil and a filled one as its content. A whole float keeps its
    // ".0", so 1.0f can be told from the integer 1.
    Logging::error({std::optional<int>(), std::optional<int>(3), std::vector<int>{1, 2}, true, 1.0f, -7L});
    // The path appears without the quotes that streaming a std::filesystem::path would add, and
    // the exception appears as its message.
    Logging::debug({"Models downloaded to", std::filesystem::path("/tmp/a b"), std::runtime_error("boom")});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "Models downloaded to /tmp/a b boom");
    EXPECT_EQ(lines[0], "1-a-2.5");
    EXPECT_EQ(lines[1], "Running on x86_64");
    EXPECT_EQ(lines[2], "nil 3 [1, 2] true 1.0 -7");
}

TEST_F(LoggingTest, LogEmitsWithoutALevelTest) {
    Logging::shared().setLogLevel(Level::none);
    // log() is the step behind the level check: it writes even at level none, where debug(),
    // info() and error() stay silent.
    Logging::log({"forced"}, " ", Logging::LogType::debug);
    EXPECT_EQ(lines, std::vector<std::string>{"forced"});
}

TEST_F(LoggingTest, CallbackDivertsLinesFromTheSystemLog) {
    Logging::shared().setLogLevel(Level::debug);
    // The system log has a minimum level of its own, shared by the process. It is saved here and
    // lowered so that the debug line can get through.
    const auto previousMinimum = platform::Log::minimumLevel();
    platform::Log::setMinimumLevel(platform::LogLevel::debug);
    platform::LogCapture systemLog;

    Logging::debug({"to the callback"});
    EXPECT_EQ(lines, std::vector<std::string>{"to the callback"});
    EXPECT_TRUE(systemLog.records().empty());

    // With the callback gone, lines go to the system log. The two destinations are alternatives:
    // the capture was empty before this, and the callback's list stays at one line after it.
    Logging::shared().setLoggingCallback(nullptr);
    Logging::debug({"to the system log"});
    Logging::error({"an error"});
    auto records = systemLog.records();
    // Restored before the first fatal check, since a failing ASSERT leaves the function at once.
    platform::Log::setMinimumLevel(previousMinimum);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "to the system log");
    EXPECT_EQ(records[0].level, platform::LogLevel::debug);
    EXPECT_EQ(records[0].subsystem, "com.vantor.vantorcore");
    EXPECT_EQ(records[0].category, "Vantor");
    EXPECT_EQ(records[1].level, platform::LogLevel::error);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LoggingTest, MemoryLineOnlyAtDebug) {
    Logging::shared().setLogLevel(Level::info);
    Logging::logMemoryUsage("after load");
    EXPECT_TRUE(lines.empty());

    Logging::shared().setLogLevel(Level::debug);
    Logging::logMemoryUsage("after load");
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "after load - Memory usage: ";
    ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    ASSERT_TRUE(lines[0].ends_with(" MB")) << lines[0];
    // Cuts the number out between the prefix and the three characters of " MB".
    std::string number = lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - 3);
    // Parsing and printing again must give the same text, which rules out decimals, signs and
    // leading zeros.
    EXPECT_EQ(number, std::to_string(std::stoull(number)));
    // A running test binary holds at least one mebibyte.
    EXPECT_GE(Logging::currentMemoryUsage(), 1u);
}

TEST(LoggingFormatTest, TimingLines) {
    struct Case {
        double seconds, runs, totalMs;
        std::string expected;
    };
    // First case: 1.5 s is 1500 ms, over 3 runs 500 ms each, and 1500 of 6000 ms is 25%. Zero runs
    // print 0.00 per run instead of dividing by zero. The padding is part of the expected text, so
    // columns line up until a number outgrows its width.
    const Case cases[] = {
        {1.5, 3, 6000, " 1500.00 ms /      3 runs (  500.00 ms/run) 25.00%"},
        {0.25, 0, 1000, "  250.00 ms /      0 runs (    0.00 ms/run) 25.00%"},
        {12.345, 1000, 12345, "12345.00 ms /   1000 runs (   12.35 ms/run) 100.00%"},
        {0.0001, 1, 1, "    0.10 ms /      1 runs (    0.10 ms/run) 10.00%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Logging::formatTimingLine(c.seconds, c.runs, c.totalMs), c.expected) << c.seconds;
    // A total of zero gets no such treatment, and the percentage prints as infinity.
    EXPECT_NE(Logging::formatTimingLine(1, 1, 0).find("inf"), std::string::npos);
}

TEST(LoggingFormatTest, LevelFromRawValue) {
    struct Case {
        int raw;
        std::optional<Level> expected;
    };
    // Raw values run from 1 to 4; the neighbours 0 and 5 give no level.
    const Case cases[] = {{0, std::nullopt}, {1, Level::debug}, {2, Level::info},
                          {3, Level::error}, {4, Level::none},  {5, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(Logging::logLevelFromRawValue(c.raw), c.expected) << c.raw;
}

TEST(LoggingFormatTest, SharedLoggerStartsSilentUnderTheModulesSubsystem) {
    // Holds in any test order because the fixture above sets the level back to none.
    EXPECT_EQ(Logging::shared().logLevel(), Level::none);
    EXPECT_EQ(Logging::shared().subsystem(), "com.vantor.vantorcore");
    EXPECT_EQ(&Logging::shared(), &Logging::shared());
}

TEST(VantorCoreErrorTest, DescriptionIsTheMessage) {
    auto error = VantorCoreError::invalidConfiguration("Cannot load in state: Loading");
    EXPECT_STREQ(error.what(), "Cannot load in state: Loading");
    EXPECT_EQ(error.kind(), VantorCoreError::Kind::invalidConfiguration);
}
