#include "tests/support/EndedProcess.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/XDisplayState.h"
#include "tests/support/Xvfb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The display's abstract socket, which clients try first: its address and length.
sockaddr_un abstractSocket(int number, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path, name.data(), name.size());
    length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    return address;
}

int connectTo(int number) {
    socklen_t length = 0;
    const sockaddr_un address = abstractSocket(number, length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a client's connection setup (least significant byte first, protocol 11.0, no authorization)
// and returns the first byte of the answer: 1 for accepted, or -1 where the server closed instead.
int setUp(int fd) {
    const unsigned char request[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) return -1;
    unsigned char status = 0;
    return ::recv(fd, &status, 1, 0) == 1 ? status : -1;
}

// Leaves and waits until the server has closed its end, that is, has seen the client go.
void leave(int fd) {
    ::shutdown(fd, SHUT_WR);
    char rest[4096];
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
    ::close(fd);
}

int displayNumber(const std::string& display) { return std::stoi(display.substr(1)); }

// A window manager starting beside a probe: the server accepted openbox's connection, and the probe,
// its only set-up client, left before openbox's setup was read. A server that resets when its last
// client leaves drops the connection, and openbox fails to open the display.
TEST(Xvfb, AClientStillSettingUpKeepsItsConnectionWhileAnotherComesAndGoes) {
    testsupport::Xvfb server;
    if (!server.available())
        SKIP_UNLESS_CI(server.reason());
    const int number = displayNumber(server.display());
    const int starting = connectTo(number);
    ASSERT_GE(starting, 0) << "the server does not accept clients once constructed\n" << server.describe();
    // The server takes connections in the order they came: once the probe's setup is answered,
    // the starting client's connection is taken too.
    const int probe = connectTo(number);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(setUp(probe), 1) << server.describe();
    leave(probe);
    EXPECT_EQ(setUp(starting), 1) << "the connection was dropped when the probe left\n" << server.describe();
    ::close(starting);
}

// The failure message names who has a display: here this very program, holding its lock file and
// listening on its abstract socket.
TEST(XDisplayState, NamesTheProcessesHoldingADisplaysLockFileAndSockets) {
    int number = 4700;
    while (testsupport::xDisplayInUse(number) || std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        ++number;
    const std::string n = std::to_string(number);
    const std::string lock = "/tmp/.X" + n + "-lock";
    const std::string self = std::to_string(::getpid()) + " (";

    socklen_t length = 0;
    const sockaddr_un address = abstractSocket(number, length);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    const auto writeLock = [&](long pid) {
        std::FILE* file = std::fopen(lock.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fprintf(file, "%10ld\n", pid); // as an X server writes it
        std::fclose(file);
    };
    writeLock(::getpid());

    EXPECT_TRUE(testsupport::xDisplayInUse(number));
    const std::string held = testsupport::xDisplayState(number);
    EXPECT_NE(held.find(lock + ": names " + self), std::string::npos) << held;
    EXPECT_NE(held.find("@/tmp/.X11-unix/X" + n + ": listened on by " + self), std::string::npos) << held;
    EXPECT_NE(held.find("/tmp/.X11-unix/X" + n + ": no such file"), std::string::npos) << held;

    // What a killed server leaves: a lock naming a process that has ended, nobody listening.
    ::close(listener);
    writeLock(testsupport::endedProcessID());
    EXPECT_FALSE(testsupport::xDisplayInUse(number));
    const std::string left = testsupport::xDisplayState(number);
    EXPECT_NE(left.find("(no longer running)"), std::string::npos) << left;
    EXPECT_NE(left.find("@/tmp/.X11-unix/X" + n + ": nobody listens"), std::string::npos) << left;
    std::filesystem::remove(lock);
}

} // namespace
