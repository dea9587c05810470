/*
 * Runs the program as a child process, start after start, and gathers evidence when it dies or
 * hangs. start() notes the length of the kernel log and moves an old core file aside, so that
 * death() can pick out what belongs to the current start. A hang goes through backtraceAndKill()
 * instead, which needs the process still alive. The kernel log and gdb are both read through
 * shellOutput().
 */
#include "bench/app/ui/stress/StressProgram.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace parlora::stress {
namespace {

namespace fs = std::filesystem;

// If dmesg is refused, its error text comes back as the lines. The count is then the same before
// and after a run, so death() finds nothing new.
std::vector<std::string> kernelLog()
{
    std::vector<std::string> lines;
    std::istringstream text(shellOutput("dmesg"));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

std::string shellOutput(const std::string& command)
{
    std::string output;
    // The redirection is appended to the text, so in a list such as "a; b" it covers only b. If
    // the pipe cannot be opened, the result is empty.
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

StressProgram::StressProgram(fs::path executable, QProcessEnvironment environment, fs::path outputFolder)
    : executable_(std::move(executable)), environment_(std::move(environment)), outputFolder_(std::move(outputFolder))
{
}

StressProgram::~StressProgram()
{
    if (process_ && process_->running())
        stop(5);
}

fs::path StressProgram::outputFile() const
{
    return outputFolder_ / ("program-" + std::to_string(start_) + ".log");
}

bool StressProgram::start(int start)
{
    start_ = start;
    // Counted before the launch, so even a crash during startup lands after this mark.
    kernelLinesBefore_ = kernelLog().size();
    // A core left by the start before is kept under that start's number.
    std::error_code ignored;
    if (fs::exists(outputFolder_ / "core"))
        fs::rename(outputFolder_ / "core", outputFolder_ / ("core-" + std::to_string(start - 1)), ignored);
    std::map<std::string, std::string> env;
    for (const QString& key : environment_.keys())
        env[key.toStdString()] = environment_.value(key).toStdString();
    try {
        // When this throws, process_ still holds the previous start's child, while outputFile()
        // already names the new one.
        process_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{executable_.string()}, env,
                                                               testsupport::ChildStreams{outputFile(), {}});
    } catch (const std::exception& e) {
        std::printf("the program cannot be started: %s\n", e.what());
        return false;
    }
    return true;
}

bool StressProgram::running()
{
    return process_ && process_->running();
}

long StressProgram::pid() const
{
    return process_ ? long(process_->pid()) : 0;
}

Death StressProgram::death()
{
    Death death;
    if (!process_ || process_->running())
        return death;
    const std::string state = process_->state(); // "ended by signal <n>" or "exited with status <n>"
    death.how = state;
    // For "ended by signal 11" the match is at 9, so the number is read from position 16 and "
    // (Segmentation fault)" is appended. An exit status has no "signal " and stays as it is.
    if (const auto at = state.find("signal "); at != std::string::npos)
        death.how += std::string(" (") + ::strsignal(std::stoi(state.substr(at + 7))) + ")";
    // The kernel's lines since the start that name the process or the rasterizer's library.
    const auto lines = kernelLog();
    const std::string pid = "[" + std::to_string(process_->pid()) + "]";
    // The kernel log drops old lines when full and may be shorter than at the start; the minimum
    // then makes the loop run zero times.
    for (std::size_t i = std::min(kernelLinesBefore_, lines.size()); i < lines.size(); ++i)
        if (lines[i].find(pid) != std::string::npos || lines[i].find("segfault") != std::string::npos ||
            lines[i].find("general protection") != std::string::npos || lines[i].find("traps:") != std::string::npos)
            death.kernelLines += lines[i] + "\n";
    // The core file lands in the working folder, the output folder (RLIMIT_CORE is raised there).
    const fs::path core = outputFolder_ / "core";
    if (fs::exists(core))
        death.backtrace = shellOutput("gdb -q -batch -ex 'set pagination off' -ex 'thread apply all bt' '" + executable_.string() +
                                        "' '" + core.string() + "'");
    return death;
}

std::string StressProgram::backtraceAndKill()
{
    if (!running())
        return {};
    const std::string backtrace =
        shellOutput("gdb -q -batch -ex 'set pagination off' -ex 'thread apply all bt' -p " + std::to_string(pid()));
    // The stacks are gone once the process ends, so gdb comes first. No grace is given, because a
    // hung program cannot be expected to answer a polite request.
    process_->stop(std::chrono::milliseconds(0));
    return backtrace;
}

void StressProgram::stop(int graceSeconds)
{
    if (process_)
        process_->stop(std::chrono::seconds(graceSeconds));
}

double StressProgram::residentMegabytes() const
{
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    // The value is in kB: "VmRSS: 204800 kB" gives 204800 / 1024 = 200. Without a process the path
    // is /proc/0/status, which does not exist, and an ended one has no VmRSS line, so both give 0.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

} // namespace parlora::stress
