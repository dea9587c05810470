#include "tests/support/Xvfb.h"
#include "tests/support/XDisplayState.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A bound for a server that hangs, not a guess at how long a start takes: one reports ready within
// a second on an idle machine.
constexpr std::chrono::seconds readyBound{120};

enum class Start { ready, ended, silent };

// Waits for the line the server writes on its display descriptor once it accepts clients, or for
// the server to end first (it writes nothing then and the pipe closes).
Start waitUntilReady(ChildProcess& process, int reader, const std::string& number) {
    std::string written;
    const auto deadline = Clock::now() + readyBound;
    while (Clock::now() < deadline) {
        pollfd wait{reader, POLLIN, 0};
        if (::poll(&wait, 1, 200) < 0 && errno != EINTR) break;
        if (wait.revents & (POLLIN | POLLHUP)) {
            char c = 0;
            const ssize_t got = ::read(reader, &c, 1);
            if (got == 1) {
                written += c;
                if (c == '\n') return written == number + "\n" ? Start::ready : Start::ended;
                continue;
            }
            if (got == 0) return Start::ended;
        }
        if (!process.running()) return Start::ended;
    }
    return Start::silent;
}

} // namespace

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& arguments) {
    for (int n = 91; n < 140; ++n) {
        if (xDisplayInUse(n)) continue;
        const std::string number = std::to_string(n);
        const std::filesystem::path output = folder_ / ("Xvfb" + number + ".log");
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            reason_ = "no pipe for the X server's display descriptor";
            return;
        }
        // -displayfd: the server says when it accepts clients, after its sockets and screens are set
        // up, where a socket file appears before that. -noreset: by default the server resets each
        // time its last set-up client leaves and drops the connections it has accepted but not yet
        // answered; a probe that left just as openbox connected (a loaded machine stretches that
        // moment) made openbox fail to open the display. -audit 4 logs each client that comes and
        // goes, with its pid, for the failure message.
        try {
            number_ = n;
            std::vector<std::string> command{"Xvfb", ":" + number, "-displayfd", "3", "-noreset", "-audit", "4",
                                             "-nolisten", "tcp", "-screen", "0", screen};
            command.insert(command.end(), arguments.begin(), arguments.end());
            process_ = std::make_unique<ChildProcess>(command, std::map<std::string, std::string>{},
                                                      ChildStreams{output, {{3, ready[1]}}});
        } catch (const std::exception& e) {
            ::close(ready[0]);
            ::close(ready[1]);
            reason_ = std::string("Xvfb cannot start: ") + e.what();
            return;
        }
        ::close(ready[1]);
        const Start start = waitUntilReady(*process_, ready[0], number);
        ::close(ready[0]);
        if (start == Start::ready) {
            display_ = ":" + number;
            return;
        }
        if (start == Start::silent) {
            reason_ = "Xvfb :" + number + " did not report that it accepts clients within " +
                      std::to_string(readyBound.count()) + " s (a machine this loaded cannot run the test): " +
                      describe();
            return;
        }
        // A server that found the display's sockets held (another program took the number since we
        // looked, or an ending server still holds them) ends at once: the next number, then.
        const std::string said = readFile(output);
        if (said.find("already running") == std::string::npos && said.find("already active") == std::string::npos) {
            reason_ = "Xvfb :" + number + " ended before it accepted clients: " + describe();
            return;
        }
    }
    number_ = -1;
    process_.reset();
    if (reason_.empty()) reason_ = "no X server could be started on the displays :91 to :139";
}

// The grace only bounds a server that hangs; stop() returns once it has ended.
Xvfb::~Xvfb() {
    if (process_) process_->stop(std::chrono::seconds(10));
}

std::string Xvfb::describe() {
    if (!process_) return "no X server was started\n";
    const std::string n = std::to_string(number_);
    const std::string state = process_->state();
    const std::string server = state == "runs" ? processName(process_->pid()) : "(pid " + std::to_string(process_->pid()) + ")";
    return "the X server " + server + " " + state + "; its output:\n" +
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
