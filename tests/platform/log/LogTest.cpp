/*
 * Exercises the process-wide log: which text reaches the system log and standard error, what the
 * minimum level lets through, and what a capture records. The capture tests open a LogCapture,
 * write through Log's static functions and compare what was kept; two others work on the
 * standard-error descriptor itself. The minimum level and that descriptor belong to the whole
 * process, so a test that changes one puts it back before it ends.
 */
#include "platform/log/Log.h"
#include "platform/log/LogCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace {

using platform::Log;
using platform::LogCapture;
using platform::LogLevel;
using platform::LogTarget;

// Restores the process-wide minimum level after a test changed it.
struct MinimumLevelGuard {
    // Read when the guard is constructed, so the guard has to exist before the first
    // setMinimumLevel call of the test.
    LogLevel saved = Log::minimumLevel();
    ~MinimumLevelGuard() { Log::setMinimumLevel(saved); }
};

TEST(LogTest, ParloraLinesCarryThePrefixOnceOnBothTargets) {
    struct Case {
        std::string message;
        std::string expected;
    };
    // The prefix counts as present only together with its trailing blank: "[Parlora] Auralex"
    // stays as it is, while "[Parlora]no blank" gets a second prefix. An empty message still
    // yields the prefix, and only the first line of a longer message carries it.
    const std::vector<Case> cases = {
        {"ZIP export failed: no space", "[Parlora] ZIP export failed: no space"},
        {"[Parlora] Auralex: using cached model at /x", "[Parlora] Auralex: using cached model at /x"},
        {"", "[Parlora] "},
        {"two\nlines", "[Parlora] two\nlines"},
        {"[Parlora]no blank", "[Parlora] [Parlora]no blank"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so each target's list holds exactly one message.
        LogCapture capture;
        Log::parlora(c.message);
        EXPECT_EQ(capture.messages(LogTarget::systemLog), std::vector<std::string>{c.expected}) << c.message;
        // Standard error gets a closing newline that the system log entry does not have.
        EXPECT_EQ(capture.messages(LogTarget::standardError), std::vector<std::string>{c.expected + "\n"})
            << c.message;
    }
}

TEST(LogTest, SystemLogHonoursTheMinimumLevel) {
    MinimumLevelGuard guard;
    const std::vector<LogLevel> levels = {LogLevel::debug,   LogLevel::info,  LogLevel::notice,
                                          LogLevel::warning, LogLevel::error, LogLevel::fault};
    // Runs each of the six levels against each of the six minimums. With the minimum at warning,
    // for example, only "WARN", "ERROR" and "FAULT" may be captured, in that order.
    for (LogLevel minimum : levels) {
        Log::setMinimumLevel(minimum);
        LogCapture capture;
        for (LogLevel level : levels)
            Log::toSystemLog(level, "sub", "Cat", std::string(platform::toString(level)));
        std::vector<std::string> expected;
        for (LogLevel level : levels) {
            // Relies on the enumerators rising in severity from debug to fault; isEnabled has to
            // agree with what is really written.
            EXPECT_EQ(Log::isEnabled(level), level >= minimum);
            if (level >= minimum)
                expected.emplace_back(platform::toString(level));
        }
        EXPECT_EQ(capture.messages(), expected) << "minimum " << platform::toString(minimum);
    }
}

TEST(LogTest, RecordsKeepLevelSubsystemAndCategory) {
    LogCapture capture;
    Log::toSystemLog(LogLevel::error, "com.tidewell", "Diarizer", "boom");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, LogTarget::systemLog);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].subsystem, "com.tidewell");
    EXPECT_EQ(records[0].category, "Diarizer");
    EXPECT_EQ(records[0].message, "boom");
    // The search matches a part of a message, so "boo" is found in "boom".
    EXPECT_TRUE(capture.contains("boo"));
    EXPECT_FALSE(capture.contains("bang"));
}

TEST(LogTest, LevelLabels) {
    const std::vector<std::pair<LogLevel, std::string>> cases = {
        {LogLevel::debug, "DEBUG"}, {LogLevel::info, "INFO"},   {LogLevel::notice, "NOTICE"},
        {LogLevel::warning, "WARN"}, {LogLevel::error, "ERROR"}, {LogLevel::fault, "FAULT"}};
    for (const auto& [level, label] : cases)
        EXPECT_EQ(platform::toString(level), label);
}

TEST(LogTest, ConcurrentWritersLoseNothingAndKeepTheirOwnOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    LogCapture capture;
    {
        // A jthread joins when it is destroyed, so the end of this scope waits for all writers
        // before the records are read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    Log::toSystemLog(LogLevel::info, "", "T" + std::to_string(t), std::to_string(i));
            });
    }
    // next[t] is the number expected next from thread t. Lines of different threads may interleave
    // freely, but within category "T3" they must read 0, 1, 2 and so on.
    std::vector<int> next(kThreads, 0);
    auto records = capture.records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& record : records) {
        const int t = std::stoi(record.category.substr(1));
        EXPECT_EQ(std::stoi(record.message), next[t]++);
    }
}

TEST(LogTest, CaptureEndsWithItsLifetime) {
    LogCapture outer;
    {
        // Nested captures both receive a message, and the end of the inner one must leave the
        // outer one recording.
        LogCapture inner;
        Log::toSystemLog(LogLevel::notice, "", "", "while both");
        EXPECT_EQ(inner.messages().size(), 1u);
    }
    Log::toSystemLog(LogLevel::notice, "", "", "outer only");
    EXPECT_EQ(outer.messages(), (std::vector<std::string>{"while both", "outer only"}));
}

// The standard-error text leaves in one piece, exactly as given.
TEST(LogTest, StandardErrorReceivesTheExactText) {
    testsupport::TempDir dir;
    const auto file = dir / "stderr.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Keeps the original standard error open under another number while descriptor 2 points at the
    // file, so that it can be put back afterwards.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(fd, STDERR_FILENO);
    // Large enough that a cut-off or partial write would show as missing text in the file.
    const std::string big(100000, 'x');
    const bool first = Log::toStandardError("[12:00:00.000] [WARN] [Sonexa.ASR] careful\n");
    const bool second = Log::toStandardError(big);
    Log::parlora("System audio capture failed: denied", LogLevel::error);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(testsupport::readFile(file), "[12:00:00.000] [WARN] [Sonexa.ASR] careful\n" + big +
                                               "[Parlora] System audio capture failed: denied\n");
}

TEST(LogTest, WriteFailureToStandardErrorIsReported) {
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::close(STDERR_FILENO);
    // Descriptor 2 is closed here, so the write has nowhere to go and the failure must come back
    // as false.
    const bool ok = Log::toStandardError("nowhere to go\n");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_FALSE(ok);
}

} // namespace
