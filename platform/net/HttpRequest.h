#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/net/HttpHeaders.h"

namespace platform {

// One HTTP exchange to make. Unset time-outs and proxy fall back to the client's options.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body; // sent when not empty, or always for POST, PUT and PATCH

    // Longest wait for establishing the connection.
    std::optional<std::chrono::milliseconds> connectTimeout;
    // Longest time without any byte sent or received, counted from the start (so it also bounds
    // connecting and waiting for the answer): a "request time-out".
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Longest whole exchange (a "resource time-out"); zero means no limit.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // A transfer that moves fewer than the client's stallMinimumBytes within this time has stalled
    // and ends with NetError (timeout), however steadily its few bytes trickle in; zero: never.
    std::optional<std::chrono::milliseconds> stallTimeout;
    // The longest body taken, whatever the status; a longer one ends the exchange with NetError
    // (tooLarge) as soon as it is announced or has arrived. Absent: the client's maxBodyBytes for
    // answers held in memory, no limit for streams and downloads.
    std::optional<std::int64_t> maxBodyBytes;
    // The length the body of a successful (2xx) answer must have: a longer one ends the exchange
    // with NetError (tooLarge) as soon as it shows, a shorter one with NetError (interrupted) at
    // its end, and a download is then not moved into place.
    std::optional<std::int64_t> expectedBodyBytes;
    // The most the body of a successful (2xx) answer can be, where the caller knows it from what the
    // body claims to be but not its length: a longer one ends the exchange with NetError (tooLarge)
    // as soon as it is announced or has arrived, and where the answer states no length of its own,
    // its rate is judged against this bound as against a stated length (HttpClient::Options::
    // slowestFinish): a body without any length that creeps just above the stall floor would
    // otherwise run for ever.
    std::optional<std::int64_t> lengthBound;
    // Proxy address such as "http://proxy:3128"; the empty text means no proxy at all, even when
    // the environment names one.
    std::optional<std::string> proxy;

    // A stop request ends the exchange with NetError::Kind::cancelled.
    std::stop_token stopToken;

    static HttpRequest get(std::string url) {
        HttpRequest request;
        request.url = std::move(url);
        return request;
    }
    static HttpRequest post(std::string url, std::string body, std::string contentType = "application/json") {
        HttpRequest request;
        request.method = "POST";
        request.url = std::move(url);
        request.body = std::move(body);
        request.headers.set("Content-Type", std::move(contentType));
        return request;
    }
};

} // namespace platform
