#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/net/HttpClient.h"

namespace platform::detail {

// What one exchange does with what arrives. Every handler may throw; the exception ends the
// exchange and reaches the caller unchanged.
struct ExchangeSinks {
    // Once, with the final status and headers, before the first body byte (or at the end when
    // there is no body). False ends the exchange without reading the body.
    std::function<bool(const HttpResponse& head)> onHead;
    // Each piece of the body; false ends the exchange.
    std::function<bool(std::string_view chunk)> onBody;
    bool acceptCompressed = true;
    // The longest body taken when the request names no limit of its own (HttpRequest::maxBodyBytes).
    std::optional<std::int64_t> maxBodyBytes;
};

// Runs one exchange on the calling thread. Returns the final status, headers and address (the
// body is left to the sinks). Throws NetError when the exchange cannot be completed.
HttpResponse performExchange(const HttpRequest& request, const HttpClient::Options& options, ExchangeSinks& sinks);

} // namespace platform::detail
