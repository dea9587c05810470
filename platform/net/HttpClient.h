#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/HttpRequest.h"
#include "platform/net/HttpResponse.h"
#include "platform/net/NetError.h"

namespace platform {

// The one HTTP client (libcurl underneath). Each call is one blocking exchange on the calling
// thread with a connection of its own; redirects are followed, compressed answers decoded (streams
// and downloads ask for none),
// proxies taken from https_proxy/http_proxy/no_proxy unless a proxy is given explicitly.
// Failures to exchange throw NetError; HTTP statuses are returned, never thrown.
// Thread rule: one client may be used from any number of threads at once.
class HttpClient {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds totalTimeout{0}; // 0: no limit
        std::optional<std::string> proxy;          // see HttpRequest::proxy
        std::string userAgent = "Parlora";
        // How much of an error body a download keeps in HttpResponse::body.
        std::size_t maxErrorBodyBytes = 64 * 1024;
        // The most an answer held in memory may bring (send's body, one line of streamLines): a
        // server that never stops must not take the machine's memory. Longer ends the exchange with
        // NetError (tooLarge).
        std::int64_t maxBodyBytes = std::int64_t{256} << 20;
        // See HttpRequest::stallTimeout; zero: never.
        std::chrono::milliseconds stallTimeout{0};
        std::int64_t stallMinimumBytes = 1024;
        // A successful answer of known length (Content-Length, or HttpRequest::expectedBodyBytes;
        // without either, HttpRequest::lengthBound) that at the rate it arrives would still need
        // longer than this ends with NetError
        // (tooSlow): a body that creeps just above the stall floor would otherwise take weeks, and
        // hold whatever waits for it as long. Zero: never.
        std::chrono::milliseconds slowestFinish{std::chrono::hours(6)};
        // The rate is measured over this much of the latest transfer, and judged only once the body
        // has been arriving for as long, so a slow start is forgiven.
        std::chrono::milliseconds rateWindow{std::chrono::minutes(2)};
    };

    // Called once the status and headers of the final response are known. Returning false ends
    // the exchange there, without reading the body (and without an error).
    using ResponseHandler = std::function<bool(const HttpResponse& head)>;
    // Body handlers return false to stop reading (the call then returns normally).
    using LineHandler = std::function<bool(std::string_view line)>;
    using ChunkHandler = std::function<bool(std::string_view chunk)>;
    // Bytes written so far and bytes expected in total (-1 when the server did not say).
    using ProgressHandler = std::function<void(std::int64_t written, std::int64_t expected)>;

    HttpClient();
    explicit HttpClient(Options options);

    // A process-wide client with the default options.
    static HttpClient& shared();

    const Options& options() const { return options_; }

    // The whole exchange with the body collected in memory.
    HttpResponse send(const HttpRequest& request) const;
    HttpResponse get(const std::string& url, HttpHeaders headers = {}) const;
    HttpResponse post(const std::string& url, std::string body, HttpHeaders headers = {}) const;

    // The body delivered line by line as it arrives (newline-delimited JSON and the like): each
    // line without its "\n" (and without a "\r" before it), empty lines included; a last line
    // without a line feed is delivered when the body ends. Handlers run on the calling thread,
    // one at a time; the next bytes are read after a handler returns.
    HttpResponse streamLines(const HttpRequest& request, const LineHandler& onLine,
                             const ResponseHandler& onResponse = {}) const;
    // The body delivered in the chunks in which it arrives.
    HttpResponse streamChunks(const HttpRequest& request, const ChunkHandler& onChunk,
                              const ResponseHandler& onResponse = {}) const;

    // Streams the body into a temporary file next to `destination` and, only for a status from
    // 200 to 299, moves it into place (replacing what is there). Any other status, a failure or
    // a cancellation removes the temporary file and leaves `destination` untouched; the body of
    // an error status is returned in HttpResponse::body (up to maxErrorBodyBytes).
    // The destination's folder must exist.
    HttpResponse download(const HttpRequest& request, const std::filesystem::path& destination,
                          const ProgressHandler& onProgress = {}) const;

private:
    Options options_;
};

} // namespace platform
