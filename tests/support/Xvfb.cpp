#include "tests/support/Xvfb.h"
#include "tests/support/XDisplayState.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {

namespace {

// The pid in an X server's lock file, or -1 while it is missing or being written.
long lockOwner(const std::string& lockFile) {
    std::ifstream in(lockFile);
    long pid = -1;
    in >> pid;
    return in ? pid : -1;
}

// True once the display is up and is ours: another program (a test run beside this one) may take
// the same number between the free check and the start, and its socket must not count.
bool waitForOwnServer(ChildProcess& process, const std::string& socket, const std::string& lockFile) {
    for (int i = 0; i < 250; ++i) {
        if (std::filesystem::exists(socket) && lockOwner(lockFile) == long(process.pid()) && process.running())
            return true;
        if (!process.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

Xvfb::Xvfb() {
    for (int n = 91; n < 140 && display_.empty(); ++n) {
        const std::string number = std::to_string(n);
        if (std::filesystem::exists("/tmp/.X" + number + "-lock") || std::filesystem::exists("/tmp/.X11-unix/X" + number))
            continue;
        try {
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{"Xvfb", ":" + number, "-audit", "4", "-nolisten", "tcp", "-screen", "0",
                                         "1280x900x24"},
                std::map<std::string, std::string>{}, ChildStreams{folder_ / ("Xvfb" + number + ".log"), {}});
        } catch (const std::exception& e) {
            reason_ = std::string("Xvfb cannot start: ") + e.what();
            return;
        }
        // Another test may have taken the number in between: then the server ends at once.
        if (waitForOwnServer(*process_, "/tmp/.X11-unix/X" + number, "/tmp/.X" + number + "-lock"))
            display_ = ":" + number, number_ = n;
        else process_.reset();
    }
    if (display_.empty() && reason_.empty()) reason_ = "no X server could be started on the displays :91 to :139";
}

Xvfb::~Xvfb() = default;

std::string Xvfb::describe() {
    if (!process_) return "no X server runs\n";
    const std::string n = std::to_string(number_);
    return "the X server " + processName(process_->pid()) + " " + process_->state() + "; its output:\n" +
           outputExcerpt(folder_ / ("Xvfb" + n + ".log")) + "display :" + n + " now:\n" + xDisplayState(number_);
}

std::string xdotool(const std::string& display, const std::string& arguments) {
    const std::string command = "DISPLAY=" + display + " xdotool " + arguments + " 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), int(buffer.size()), pipe)) output += buffer.data();
        ::pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

} // namespace testsupport
