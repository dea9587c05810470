/*
 * Checks the reporting of skipped cases from both ends. The text functions are called directly
 * with small inputs, and the expression that makes CTest call a module skipped is read from the
 * project's CMake code and tried on real lines. The built sample program is then run through a
 * shell under different environments, and its exit status, output and report file are compared
 * with a table.
 */
#include "tests/support/SkipReport.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using namespace testsupport::skipreport;

// The summary line needs at least one skip and no failure, otherwise it is empty. The noun follows
// the total: 1 of 1 gives "case", 2 of 12 gives "cases".
TEST(SkipReport, SummaryLineOnlyForSkipsWithoutFailures) {
    struct Case {
        std::size_t skipped, total;
        bool failed;
        const char* expected;
    };
    const Case cases[] = {
        {0, 12, false, ""},
        {2, 12, false, "[  SKIPPED ] module: 2 of 12 cases skipped, none failed"},
        {1, 1, false, "[  SKIPPED ] module: 1 of 1 case skipped, none failed"},
        {2, 12, true, ""}, // CTest would call the failed module skipped
        {0, 12, true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summaryLine(c.skipped, c.total, c.failed), c.expected) << c.skipped << " " << c.failed;
}

// A reason of two lines gets both lines indented, and an empty reason gets a placeholder, so a
// skipped case is never listed without a line below it.
TEST(SkipReport, ReportNamesEachCaseWithItsReasonIndented) {
    EXPECT_EQ(reportText("engine_tests", {{"Capture.Records", "no PulseAudio daemon\npulseaudio: not found"},
                                          {"Capture.Plays", ""}}),
              "engine_tests: Capture.Records\n"
              "    no PulseAudio daemon\n"
              "    pulseaudio: not found\n"
              "engine_tests: Capture.Plays\n"
              "    (no reason given)\n");
    EXPECT_EQ(reportText("engine_tests", {}), "");
    EXPECT_EQ(reportFile("/b", "engine_tests"), fs::path("/b/test-skips/engine_tests.txt"));
}

// The expression the test registration gives CTest matches the summary line, and nothing that
// GoogleTest itself prints about skipped cases (which it prints for failed modules too).
TEST(SkipReport, CTestsExpressionMatchesTheSummaryLineAlone) {
    const std::string cmake = testsupport::readFile(testsupport::sourceDir() / "cmake/Parlora.cmake");
    std::smatch found;
    // The pattern takes a backslash together with the character after it, so an escaped quote does
    // not end the match early. The match holds iterators into `cmake`, which therefore has to stay
    // a named string that outlives it.
    std::regex_search(cmake, found, std::regex(R"re(SKIP_REGULAR_EXPRESSION "((?:[^"\\]|\\.)*)")re"));
    ASSERT_FALSE(found.empty()) << "cmake/Parlora.cmake registers no SKIP_REGULAR_EXPRESSION";
    // CMake's string unescaping: "\\" is one backslash.
    std::string expression;
    const std::string quoted = found[1];
    // Drops each backslash and keeps the character after it, so two backslashes and a bracket
    // become one backslash and a bracket. The extra `++i` stays inside the string because the
    // pattern above captures backslashes in pairs with a following character.
    for (std::size_t i = 0; i < quoted.size(); ++i) expression += quoted[i] == '\\' ? quoted[++i] : quoted[i];
    const std::regex skip(expression);
    EXPECT_TRUE(std::regex_search(summaryLine(1, 3, false), skip)) << expression;
    for (const char* line : {"[  SKIPPED ] 1 test, listed below:", "[  SKIPPED ] Capture.Records",
                             "[  SKIPPED ] Capture.Records (12 ms)", "[  FAILED  ] 1 test, listed below:"})
        EXPECT_FALSE(std::regex_search(std::string(line), skip)) << line;
}

struct SampleRun {
    int status = -1;
    std::string output;
};

// The sample program as CTest would start it, with the report going to `binaryDir`.
SampleRun runSample(const fs::path& binaryDir, const std::string& environment, const std::string& arguments = "") {
    const fs::path sample = testsupport::binaryDir() / "tests/support/selftest/skip_report_sample";
    // The variables that steer the sample are removed first, as this test may itself run on CI or
    // below another test program. `env` handles its `-u` options before the assignments, so a case
    // can set one of them again through `environment`. Standard error is joined to the output that
    // is read back.
    const std::string command = "env -u " + std::string(kNestedVariable) + " -u CI -u PARLORA_SAMPLE_FAIL -u PARLORA_SAMPLE_SUITE_FAIL PARLORA_BINARY_DIR='" +
                                binaryDir.string() + "' " + environment + " '" + sample.string() +
                                "' --gtest_color=no " + arguments + " 2>&1";
    SampleRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    // Reads until end of file before closing, so the sample cannot block on a full pipe.
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // An end other than a normal exit gives -1, as does a pipe that could not be opened; the table
    // expects 0 or 1, so neither can pass for a result.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(SkipReport, ProgramsReportTheirSkipsAndFailTheMissingFacilityOnCI) {
    // Put in place before each run, so the report afterwards tells what the sample did: replaced
    // it, removed it, or, when nested, left it alone.
    const std::string stale = "skip_report_sample: Sample.Old\n    stale\n";
    const std::string skipped = "skip_report_sample: Sample.LacksAFacility\n    the sample lacks a facility on purpose\n";
    struct Case {
        const char* name;
        std::string environment;
        std::string arguments;
        int status;
        bool summary;          // the line CTest looks for
        std::string report;    // the file scripts/test prints afterwards; empty: none
        const char* inOutput;  // besides
    };
    const Case cases[] = {
        {"a skip", "", "", 0, true, skipped, "Skipped\nthe sample lacks a facility on purpose"},
        {"a skip and a failure", "PARLORA_SAMPLE_FAIL=1", "", 1, false, skipped, "asked to fail"},
        {"CI=true", "CI=true", "", 1, false, "",
         "missing on CI (CI=true), where scripts/setup installs it: the sample lacks a facility on purpose"},
        {"CI set otherwise", "CI=1", "", 0, true, skipped, "the sample lacks a facility on purpose"},
        // Its parent owns the report; the summary line would reach CTest through the parent's output.
        {"started by another test program", std::string(kNestedVariable) + "=1", "", 0, false, stale,
         "the sample lacks a facility on purpose"},
        {"no skip", "", "--gtest_filter=Sample.Passes", 0, false, "", "[  PASSED  ] 1 test."},
        {"a suite whose set-up fails", "PARLORA_SAMPLE_SUITE_FAIL=1", "", 1, false,
         skipped + "skip_report_sample: SampleSuite.Passes\n    the suite's set-up failed: the suite's server is not there\n",
         "the suite's server is not there"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir build;
        const fs::path report = reportFile(build.path(), "skip_report_sample");
        testsupport::writeFile(report, stale); // an earlier run's report
        const SampleRun run = runSample(build.path(), c.environment, c.arguments);
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output;
        EXPECT_EQ(run.output.find("[  SKIPPED ] module: 1 of 4 cases skipped, none failed") != std::string::npos, c.summary)
            << c.name << "\n" << run.output;
        // The check above wants the exact line, with 4 counting three Sample cases and one
        // SampleSuite case. This one also catches a summary line with other numbers where none
        // should appear.
        EXPECT_EQ(run.output.find("] module:") != std::string::npos, c.summary) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find(c.inOutput), std::string::npos) << c.name << "\n" << run.output;
        EXPECT_EQ(run.output.find("went on past the missing facility"), std::string::npos) << c.name;
        // A missing report and an empty one both compare as "".
        EXPECT_EQ(fs::exists(report) ? testsupport::readFile(report) : "", c.report) << c.name;
    }
}

} // namespace
