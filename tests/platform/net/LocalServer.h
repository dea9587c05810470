#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

namespace testsupport {

// An in-process HTTP server on 127.0.0.1 and a free port; routes are added to `server`
// before start(). Handlers that wait should poll `released` so the server can end quickly.
class LocalServer {
public:
    LocalServer() = default;
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // False (with the reason in `error()`) when the server cannot listen.
    bool start();
    std::string url(const std::string& path = "") const;
    int port() const { return port_; }
    const std::string& error() const { return error_; }

    // Sleeps in small steps until `duration` passed or the server is being torn down.
    void pause(std::chrono::milliseconds duration) const;

    httplib::Server server;
    std::atomic<bool> released{false};

private:
    std::thread thread_;
    int port_ = 0;
    std::string error_;
};

// Clears the proxy variables curl reads for as long as it lives (so a proxy of the machine
// running the tests never sits between the client and 127.0.0.1), then restores them.
class ProxyFreeEnvironment {
public:
    ProxyFreeEnvironment();
    ~ProxyFreeEnvironment();
    ProxyFreeEnvironment(const ProxyFreeEnvironment&) = delete;
    ProxyFreeEnvironment& operator=(const ProxyFreeEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace testsupport
