#pragma once

#include <QProcessEnvironment>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/ChildProcess.h"

namespace parlora::stress {

// What `command` (run by the shell) wrote on its standard output and error.
std::string shellOutput(const std::string& command);

// How a run of the program ended.
struct Death {
    std::string how;         // "killed by signal 11 (Segmentation fault)", "exited with status 1"
    std::string kernelLines; // what the kernel logged about the process (a segfault's trap line), if it could be read
    std::string backtrace;   // every thread's backtrace from its core file, if one was left
};

// The program as a person runs it: the built executable (app/main.cpp) started as a child process on
// the stress run's desktop, its output in a file of its own per start. A death by any signal, or an
// exit nobody asked for, is told by the child's wait status.
// Thread rule: one thread.
class StressProgram {
public:
    StressProgram(std::filesystem::path executable, QProcessEnvironment environment, std::filesystem::path outputFolder);
    ~StressProgram();

    // Starts the program (the `start`-th time); false when it cannot be started.
    bool start(int start);
    bool running();
    long pid() const;
    // After it ended: how, with the kernel's lines about it and the backtrace of its core file.
    Death death();
    // Every thread's backtrace of the running program (for a hang), then ends it.
    std::string backtraceAndKill();
    // Ends the program as a person's logout does (SIGTERM), waiting up to `graceSeconds`.
    void stop(int graceSeconds = 20);
    // The output file of the current start.
    std::filesystem::path outputFile() const;
    // Its resident memory in MB; 0 when it runs no more.
    double residentMegabytes() const;

private:
    std::filesystem::path executable_;
    QProcessEnvironment environment_;
    std::filesystem::path outputFolder_;
    std::unique_ptr<testsupport::ChildProcess> process_;
    int start_ = 0;
    std::size_t kernelLinesBefore_ = 0;
};

} // namespace parlora::stress
