#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

namespace testsupport {

// An X server of our own (Xvfb) on a display number nobody uses, for tests of global key grabs and
// windows; ended with the object. Once constructed, the server accepts clients and keeps them while
// others come and go (it never resets). Where none can start, `reason()` says why (tests skip with it).
// Used from one thread.
class Xvfb {
public:
    // `screen` as Xvfb takes it: width x height x depth; `arguments` go to the server besides (an
    // `-auth <file>` makes it take only clients with a key of that file).
    explicit Xvfb(const std::string& screen = "1280x900x24", const std::vector<std::string>& arguments = {});
    ~Xvfb();
    bool available() const { return !display_.empty(); }
    const std::string& display() const { return display_; } // ":<n>"
    const std::string& reason() const { return reason_; }
    bool running() { return process_ && process_->running(); }
    // For a failure message: whether the server still runs, its own output (with the clients it saw
    // come and go) and who has its display now.
    std::string describe();

private:
    TempDir folder_; // the server's output
    std::unique_ptr<ChildProcess> process_;
    int number_ = -1;
    std::string display_;
    std::string reason_;
};

// Runs xdotool against `display` with the arguments; its standard output without the final line feed.
std::string xdotool(const std::string& display, const std::string& arguments);

} // namespace testsupport
