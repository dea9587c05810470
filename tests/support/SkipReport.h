#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Makes a test program's skipped cases visible. CTest shows no output for a test it counts as
// skipped, and counts one as skipped whenever its SKIP_REGULAR_EXPRESSION matches, even when the
// program failed as well. So each program prints a summary line for the expression only when it
// skipped cases and none failed, and writes every skipped case with its reason to
// <build>/test-skips/<program>.txt, which scripts/test prints after the run.
// Every test program gets the report through the object library parlora_test_skip_report.
namespace testsupport::skipreport {

struct SkippedCase {
    std::string name;   // "Suite.Case"
    std::string reason; // the skip's message
};

// The line CTest's SKIP_REGULAR_EXPRESSION ("\[  SKIPPED \] module:") matches; empty when nothing
// was skipped or something failed.
std::string summaryLine(std::size_t skipped, std::size_t total, bool failed);
// The report file's text: one block per case, "<program>: <case>" then the reason, indented.
std::string reportText(const std::string& program, const std::vector<SkippedCase>& cases);
// <binaryDir>/test-skips/<program>.txt
std::filesystem::path reportFile(const std::filesystem::path& binaryDir, const std::string& program);

// Set in the environment of everything a test program starts: a test program started by another
// one (a test that runs its own program once more on an X display) reports nothing, so its summary
// line cannot reach CTest through the parent's output.
inline constexpr const char* kNestedVariable = "PARLORA_NESTED_TEST_PROGRAM";

} // namespace testsupport::skipreport
