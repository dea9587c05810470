#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// An HTTP exchange that could not be completed. HTTP error statuses are never NetErrors.
class NetError : public std::runtime_error {
public:
    enum class Kind {
        timeout,       // connect, idle or total time-out passed
        cannotConnect, // name not resolved, connection refused, proxy unreachable
        cancelled,     // the request's stop token was stopped, or a handler asked to stop
        invalidURL,    // the address cannot be used (malformed, unsupported scheme)
        file,          // a download's file could not be written or moved into place
        transport,     // anything else that broke the exchange (reset, TLS, bad answer)
    };

    NetError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

std::string_view toString(NetError::Kind kind);

} // namespace platform
