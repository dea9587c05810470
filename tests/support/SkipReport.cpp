#include "tests/support/SkipReport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "testing/TestPaths.h"

namespace testsupport::skipreport {

namespace fs = std::filesystem;

std::string summaryLine(std::size_t skipped, std::size_t total, bool failed) {
    if (skipped == 0 || failed) return {};
    return "[  SKIPPED ] module: " + std::to_string(skipped) + " of " + std::to_string(total) +
           (total == 1 ? " case" : " cases") + " skipped, none failed";
}

std::string reportText(const std::string& program, const std::vector<SkippedCase>& cases) {
    std::string text;
    for (const auto& c : cases) {
        text += program + ": " + c.name + "\n";
        std::string reason = c.reason.empty() ? "(no reason given)" : c.reason;
        for (std::size_t start = 0; start < reason.size();) {
            std::size_t end = reason.find('\n', start);
            if (end == std::string::npos) end = reason.size();
            text += "    " + reason.substr(start, end - start) + "\n";
            start = end + 1;
        }
    }
    return text;
}

fs::path reportFile(const fs::path& binaryDir, const std::string& program) {
    return binaryDir / "test-skips" / (program + ".txt");
}

namespace {

std::string messages(const ::testing::TestResult& result, ::testing::TestPartResult::Type type) {
    std::string text;
    for (int p = 0; p < result.total_part_count(); ++p) {
        const ::testing::TestPartResult& part = result.GetTestPartResult(p);
        if (part.type() != type) continue;
        std::string_view message = part.message();
        if (message.starts_with("Failed\n")) message.remove_prefix(7); // what ADD_FAILURE and FAIL put first
        if (!text.empty()) text += "\n";
        text += message;
    }
    return text;
}

// Why the suite's set-up skipped its cases: GoogleTest skips every case of a suite whose
// SetUpTestSuite skipped or failed, and records the reason with the suite alone.
std::string suiteReason(const ::testing::TestSuite& suite) {
    const ::testing::TestResult& result = suite.ad_hoc_test_result();
    if (std::string skip = messages(result, ::testing::TestPartResult::kSkip); !skip.empty()) return skip;
    std::string failure = messages(result, ::testing::TestPartResult::kFatalFailure);
    if (failure.empty()) failure = messages(result, ::testing::TestPartResult::kNonFatalFailure);
    return failure.empty() ? std::string() : "the suite's set-up failed: " + failure;
}

class Listener : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        // An earlier run's report goes, so a crash in this one leaves none behind.
        if (const auto file = target()) {
            std::error_code ignored;
            fs::remove(*file, ignored);
        }
    }

    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        if (nested_) return;
        std::vector<SkippedCase> cases;
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const ::testing::TestInfo& info = *suite.GetTestInfo(t);
                const ::testing::TestResult& result = *info.result();
                if (!info.should_run() || !result.Skipped()) continue;
                std::string reason = messages(result, ::testing::TestPartResult::kSkip);
                if (reason.empty()) reason = suiteReason(suite);
                cases.push_back({std::string(suite.name()) + "." + info.name(), reason});
            }
        }
        const std::string line = summaryLine(cases.size(), std::size_t(unit.test_to_run_count()), unit.Failed());
        if (!line.empty()) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
        const auto file = target();
        if (!file) return;
        std::error_code ignored;
        if (cases.empty()) {
            fs::remove(*file, ignored);
            return;
        }
        fs::create_directories(file->parent_path(), ignored);
        std::ofstream(*file, std::ios::trunc) << reportText(file->stem().string(), cases);
    }

private:
    // Where this program's report goes; absent in a nested program or where no build folder is found.
    std::optional<fs::path> target() const {
        if (nested_) return std::nullopt;
        try {
            return reportFile(binaryDir(), fs::read_symlink("/proc/self/exe").filename().string());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    const bool nested_ = std::getenv(kNestedVariable) != nullptr;
};

// Registered while the program starts, before main: both GoogleTest's own main and our TestMain.cpp
// files then run with it, and GoogleTest's printer keeps its place.
[[maybe_unused]] const bool registered = [] {
    auto* listener = new Listener;
    ::setenv(kNestedVariable, "1", 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    return true;
}();

} // namespace

} // namespace testsupport::skipreport
