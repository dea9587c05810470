#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// An HTTP exchange that could not be completed. HTTP error statuses are never NetErrors.
class NetError : public std::runtime_error {
public:
    enum class Kind {
        timeout,       // connect, idle or total time-out passed
        cannotConnect, // name not resolved, connection refused, proxy unreachable
        cancelled,     // the request's stop token was stopped, or a handler asked to stop
        invalidURL,    // the address cannot be used (malformed, unsupported scheme)
        file,          // a download's file could not be written or moved into place (code() says why)
        transport,     // anything else that broke the exchange (reset, TLS, bad answer)
        tooLarge,      // the body grew past the most the caller takes, or past the length it was promised
        interrupted,   // the answer had begun and broke off, or ended short of the length it was promised
        tooSlow,       // the answer arrives too slowly to finish within HttpClient::Options::slowestFinish
    };

    NetError(Kind kind, const std::string& message, std::error_code code = {})
        : std::runtime_error(message), kind_(kind), code_(code) {}
    Kind kind() const { return kind_; }
    // The system's reason for a file failure (no space, quota, ...); empty otherwise.
    std::error_code code() const { return code_; }

private:
    Kind kind_;
    std::error_code code_;
};

std::string_view toString(NetError::Kind kind);

} // namespace platform
