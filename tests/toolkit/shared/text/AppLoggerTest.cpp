/*
 * Tests a logger that sends each message to a log sink and, from warning upward, also writes a
 * line to standard error. A recording sink and a capture into a temporary file let the tests look
 * at both outputs. The two are independent: switching a type off in the sink does not silence the
 * standard error line. The default subsystem is state shared by the whole process, so the test
 * that changes it has to put it back.
 */
#include <regex>

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/text/AppLogger.h"

using sonexa::AppLogger;
using sonexa::OSLogType;
using Level = AppLogger::Level;

TEST(AppLoggerTest, LevelsMapToLogTypesLabelsAndStandardError) {
    struct Case {
        Level level;
        OSLogType type;
        const char* label;
        bool toStderr;
    };
    // Warning and error share one log type, so the sink's type cannot tell them apart; only the
    // label can.
    const Case cases[] = {
        {Level::debug, OSLogType::debug, "DEBUG", false},     {Level::info, OSLogType::info, "INFO", false},
        {Level::notice, OSLogType::defaultType, "NOTICE", false}, {Level::warning, OSLogType::error, "WARN", true},
        {Level::error, OSLogType::error, "ERROR", true},      {Level::fault, OSLogType::fault, "FAULT", true},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        // A new sink for each case makes the expected count of one record belong to this level
        // alone.
        testsupport::ScopedLogSink sink;
        testsupport::StderrCapture err(dir / "stderr.txt");
        AppLogger("Diarizer").log(c.level, "hello");
        err.restore();
        SCOPED_TRACE(c.label);
        ASSERT_EQ(sink->records().size(), 1u);
        EXPECT_EQ(sink->records()[0].type, c.type);
        EXPECT_EQ(sink->records()[0].category, "Diarizer");
        EXPECT_EQ(AppLogger::label(c.level), std::string(c.label));
        const std::string text = err.text();
        if (c.toStderr) {
            // regex_match has to cover the whole text, so an extra line or a missing final newline
            // fails. The "Sonexa." prefix is fixed text and not the logger's subsystem, which is
            // "com.tidewell" by default.
            EXPECT_TRUE(std::regex_match(text, std::regex(std::string(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[)") + c.label +
                                                          R"(\] \[Sonexa\.Diarizer\] hello\n)")))
                << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TEST(AppLoggerTest, DisabledTypeDropsRecordButKeepsStandardErrorLine) {
    testsupport::TempDir dir;
    testsupport::ScopedLogSink sink;
    // warning() logs under the error type, so disabling that type is what drops its record below.
    sink->disable(OSLogType::error);
    sink->disable(OSLogType::debug);
    testsupport::StderrCapture err(dir / "stderr.txt");
    AppLogger logger("AudioConverter");
    logger.debug("quiet");
    logger.warning("loud");
    err.restore();
    EXPECT_TRUE(sink->records().empty());
    EXPECT_NE(err.text().find("] [WARN] [Sonexa.AudioConverter] loud\n"), std::string::npos);
    EXPECT_EQ(err.text().find("quiet"), std::string::npos);
}

TEST(AppLoggerTest, StandardErrorLineShape) {
    struct Case {
        std::string category, message, expected;
    };
    // Nothing is escaped or trimmed: an empty message leaves the space after the last bracket, and
    // a line break in a message goes through as it is.
    const Case cases[] = {
        {"AudioConverter", "m", "[12:00:00.000] [ERROR] [Sonexa.AudioConverter] m\n"},
        {"", "m", "[12:00:00.000] [ERROR] [Sonexa.] m\n"},
        {"C", "", "[12:00:00.000] [ERROR] [Sonexa.C] \n"},
        {"C", "a\nb", "[12:00:00.000] [ERROR] [Sonexa.C] a\nb\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppLogger::standardErrorLine(Level::error, c.category, c.message, "12:00:00.000"), c.expected);
}

TEST(AppLoggerTest, DefaultSubsystemIsReadAtCreation) {
    // This holds only if no earlier test in the process has left another default behind.
    EXPECT_EQ(AppLogger::defaultSubsystem(), "com.tidewell");
    const AppLogger before("ASR");
    AppLogger::setDefaultSubsystem("org.example");
    const AppLogger after("ASR");
    const AppLogger tts = AppLogger::initWithSubsystem("com.sonexa.tts", "KokoroModelCache");
    AppLogger::setDefaultSubsystem("com.tidewell");
    EXPECT_EQ(before.subsystem(), "com.tidewell");
    // The default is already back to "com.tidewell" here, so still reading "org.example" shows
    // that a logger takes its subsystem when it is built and not when it is asked.
    EXPECT_EQ(after.subsystem(), "org.example");
    EXPECT_EQ(after.osLogger().subsystem(), "org.example");
    EXPECT_EQ(tts.subsystem(), "com.sonexa.tts");
}

TEST(AppLoggerTest, LevelFromRawValue) {
    for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
}
