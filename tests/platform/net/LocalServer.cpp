/*
 * Runs an HTTP server on a thread of its own for a test, and keeps proxy variables out of the
 * environment. start() binds before the thread listens, so the port is known by then; the
 * destructor raises the flag pause() polls, then stops the server and joins its thread.
 */
#include "LocalServer.h"

#include <cstdlib>

#include "tests/support/Polling.h"

namespace testsupport {

LocalServer::~LocalServer() {
    // Comes before stop(): a handler still in pause() would otherwise hold up the join for its
    // whole duration.
    released = true;
    server.stop();
    if (thread_.joinable())
        thread_.join();
}

bool LocalServer::start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        error_ = "cannot listen on 127.0.0.1";
        return false;
    }
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() only reaches a server whose loop runs, so wait for it.
    if (!testsupport::waitFor([this] { return server.is_running(); }, std::chrono::seconds(5))) {
        error_ = "the server on 127.0.0.1:" + std::to_string(port_) + " did not start";
        return false;
    }
    return true;
}

std::string LocalServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalServer::pause(std::chrono::milliseconds duration) const {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!released && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

ProxyFreeEnvironment::ProxyFreeEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
        const char* value = std::getenv(name);
        // nullopt records that the variable was not set, so the destructor unsets it instead of
        // leaving it empty.
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
}

ProxyFreeEnvironment::~ProxyFreeEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

} // namespace testsupport
