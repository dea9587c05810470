#pragma once

#include <memory>
#include <string>

#include "testing/ChildProcess.h"

namespace testsupport {

// An X server of our own (Xvfb) on a display number nobody uses, for tests of global key grabs and
// windows; ended with the object. Where none can start, `reason()` says why (tests skip with it).
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    bool available() const { return !display_.empty(); }
    const std::string& display() const { return display_; } // ":<n>"
    const std::string& reason() const { return reason_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
    std::string reason_;
};

// Runs xdotool against `display` with the arguments; its standard output without the final line feed.
std::string xdotool(const std::string& display, const std::string& arguments);

} // namespace testsupport
