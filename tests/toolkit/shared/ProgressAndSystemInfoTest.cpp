/*
 * Checks the stream that carries a session's progress to its consumer, and the line that describes
 * the host. The emitter opens a stream, clamps and queues what is reported, then closes it with a
 * final value or an error, while drain pulls values until none are left. The host tests read live
 * system values, so they check form and order, and exact text just for memory sizes.
 */
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ProgressEmitter.h"
#include "toolkit/shared/text/SystemInfo.h"

using namespace sonexa;

namespace {
// Ends when next() returns an empty optional, which marks a finished session. A failed session
// makes next() throw, and that exception passes through to the caller.
std::vector<double> drain(ProgressStream& stream) {
    std::vector<double> values;
    while (auto v = stream.next()) values.push_back(*v);
    return values;
}
} // namespace

TEST(ProgressEmitterTest, SessionLifecycle) {
    ProgressEmitter emitter;
    EXPECT_FALSE(emitter.isActive());
    emitter.report(0.5); // nothing open: nothing sent
    emitter.finishSession();
    auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.report(0.25);
    emitter.finishSession();
    EXPECT_FALSE(emitter.isActive());
    // The leading 0.0 comes from opening the session and the last 1.0 from finishing it; 1.7 and
    // -0.2 arrive clamped to 1.0 and 0.0.
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 1.0, 0.0, 0.25, 1.0}));

    auto failing = emitter.ensureSession();
    EXPECT_NE(failing, stream);
    emitter.report(0.3);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("boom")));
    // Values queued before the failure still come out in order, and the error is thrown after
    // them.
    EXPECT_EQ(failing->next(), 0.0);
    EXPECT_EQ(failing->next(), 0.3);
    EXPECT_THROW(failing->next(), std::runtime_error);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("again"))); // nothing open: only clears
    EXPECT_FALSE(emitter.isActive());
}

TEST(ProgressEmitterTest, ConsumerOnAnotherThread) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    std::vector<double> seen;
    std::thread consumer([&] { seen = drain(*stream); });
    for (int i = 1; i <= 50; ++i) emitter.report(i / 100.0);
    emitter.finishSession();
    consumer.join();
    // The 50 reports plus the opening 0.0 and the closing 1.0 make 52, which puts the report for i
    // = 50 at index 50.
    ASSERT_EQ(seen.size(), 52u);
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen[50], 0.5);
    EXPECT_EQ(seen.back(), 1.0);
}

TEST(SystemInfoTest, HostLineAndReadings) {
    const std::string line = SystemInfo::summary();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\S+ \S+, arch=\S+, chip=.+, cores=\d+/\d+, mem=[\d.]+ \w+, rosetta=false)")))
        << line;
    EXPECT_TRUE(SystemInfo::sysctlString("kernel.ostype").has_value());
    EXPECT_FALSE(SystemInfo::sysctlString("no.such.setting"));
    EXPECT_FALSE(SystemInfo::sysctlString("../etc/passwd"));
    EXPECT_GT(SystemInfo::residentMemoryBytes().value_or(0), 0u);
    EXPECT_GE(SystemInfo::peakResidentMemoryBytes().value_or(0), SystemInfo::residentMemoryBytes().value_or(0));
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {512, "512 bytes"}, {16ull << 30, "16 GB"}, {1536ull << 20, "1.5 GB"}, {15ull << 20, "15 MB"}};
    for (auto [bytes, text] : sizes) EXPECT_EQ(SystemInfo::formatMemory(bytes), text);
}

TEST(SystemInfoTest, ReporterLogsOncePerProcess) {
    testsupport::ScopedLogSink sink;
    const AppLogger logger("DownloadUtils");
    std::vector<std::thread> threads;
    // Eight threads race for the first call; the ninth call comes after the joins and must add no
    // line.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { SystemInfoReporter::shared().logOnce(logger); });
    for (auto& t : threads) t.join();
    SystemInfoReporter::shared().logOnce(logger);
    EXPECT_TRUE(SystemInfoReporter::shared().didLog());
    // Another test may have logged the line first; never more than once.
    EXPECT_LE(sink->count("Host environment: "), 1u);
}
