#pragma once

#include <string>
#include <vector>

namespace parlora {

// The outcome of running a command-line tool to its end.
struct ToolRun {
    bool launched = false;
    int exitStatus = -1;     // the exit code, or -1 when it did not exit normally
    std::string standardOutput;
    std::string standardError;

    // Runs `tool` with `arguments`, reading both outputs while it runs (a chatty tool never blocks on
    // a full pipe), and waits for it. Never throws: a tool that cannot start gives launched false.
    static ToolRun run(const std::string& tool, const std::vector<std::string>& arguments);
};

} // namespace parlora
