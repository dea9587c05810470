/*
 * Implements the client's calls by describing to performExchange what to do with the head and the
 * body: collect it, pass on chunks, cut it into lines or write it to a file. get and post build a
 * request and go through send. The methods are const and keep their working state in locals
 * captured by the handlers, so calls on several threads share just the options. Those locals can
 * be captured by reference because performExchange returns only when the exchange is over.
 */
#include "platform/net/HttpClient.h"

#include <atomic>
#include <cerrno>
#include <random>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/net/CurlExchange.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// A temporary file next to the destination, removed unless it was moved into place.
class PartialFile {
public:
    // Being in the destination's folder keeps the later rename within one file system. If this
    // throws, no file was created and the destructor does not run.
    explicit PartialFile(const fs::path& destination) {
        // Created with 0666 so the umask decides the mode, as for any file the user downloads.
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            // Process id, counter and random number keep simultaneous downloads apart, as in
            // "a.zip.part-812-0-377". O_EXCL refuses a name that exists, even as a link, and the
            // loop tries another; errors other than EEXIST would not be cured by a new name.
            path_ = destination.string() + ".part-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter++) + "-" + std::to_string(random());
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST)
                break;
        }
        if (fd_ < 0)
            throw fileError("cannot create a file next to " + destination.string());
    }
    ~PartialFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!moved_)
            ::unlink(path_.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // The system may take fewer bytes than offered: if 6 of 10 are written, the loop goes on with
    // the last 4. A signal before anything was written just repeats the call.
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw fileError("cannot write " + path_);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void moveTo(const fs::path& destination) {
        // Closing can report a write error that was held back, so it comes before the rename: a
        // damaged file must not replace the destination. fd_ is cleared even on failure, or the
        // destructor could close a number another thread has since been given.
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0)
            throw fileError("cannot write " + path_);
        if (::rename(path_.c_str(), destination.c_str()) != 0)
            throw fileError("cannot move the download to " + destination.string());
        // Until this is set the destructor removes the file, also after a failed close or rename.
        moved_ = true;
    }

private:
    // The failure with errno's reason, kept as a code: the caller tells a full disk from the rest
    // by it, before this file is gone and the space it took is free again.
    static NetError fileError(const std::string& what) {
        // Read first, because the calls that build the message may change errno.
        const int error = errno;
        return NetError(NetError::Kind::file, what + ": " + std::strerror(error), std::error_code(error, std::generic_category()));
    }

    std::string path_;
    int fd_ = -1;
    bool moved_ = false;
};

} // namespace

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)) {}

HttpClient& HttpClient::shared() {
    static HttpClient client;
    return client;
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
    std::string body;
    detail::ExchangeSinks sinks;
    sinks.maxBodyBytes = options_.maxBodyBytes;
    // The size limit is checked before a chunk gets here, so body does not grow past it.
    sinks.onBody = [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    HttpResponse response = detail::performExchange(request, options_, sinks);
    response.body = std::move(body);
    return response;
}

HttpResponse HttpClient::get(const std::string& url, HttpHeaders headers) const {
    HttpRequest request = HttpRequest::get(url);
    request.headers = std::move(headers);
    return send(request);
}

HttpResponse HttpClient::post(const std::string& url, std::string body, HttpHeaders headers) const {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = std::move(body);
    request.headers = std::move(headers);
    return send(request);
}

HttpResponse HttpClient::streamChunks(const HttpRequest& request, const ChunkHandler& onChunk,
                                      const ResponseHandler& onResponse) const {
    // No maxBodyBytes is set, so a stream may run to any length unless the request itself has a
    // limit.
    detail::ExchangeSinks sinks;
    sinks.acceptCompressed = false; // a compressing server would hold pieces back until it flushes
    sinks.onHead = onResponse;
    sinks.onBody = onChunk;
    return detail::performExchange(request, options_, sinks);
}

HttpResponse HttpClient::streamLines(const HttpRequest& request, const LineHandler& onLine,
                                     const ResponseHandler& onResponse) const {
    // Holds the start of a line whose end has not arrived: the chunks "ab\ncd" and "e\r\n" give
    // the lines "ab" and "cde".
    std::string pending;
    // performExchange returns normally after a handler's stop, with unread text still in pending;
    // this keeps that text from going to a handler that has said no.
    bool stopped = false;
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!onLine(line))
            stopped = true;
        return !stopped;
    };
    detail::ExchangeSinks sinks;
    sinks.acceptCompressed = false; // a compressing server would hold lines back until it flushes
    sinks.onHead = onResponse;
    sinks.onBody = [&](std::string_view chunk) {
        pending.append(chunk);
        std::size_t start = 0;
        // Each line is a view into pending, valid until the handler returns. The consumed part is
        // erased once after the loop, not per line, which would move the rest each time.
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            if (!deliver(std::string_view(pending).substr(start, end - start)))
                return false;
        }
        pending.erase(0, start);
        // Measures the unfinished line, not the stream. The exception is stored by onBodyData and
        // rethrown to the caller by finish.
        if (static_cast<std::int64_t>(pending.size()) > options_.maxBodyBytes)
            throw NetError(NetError::Kind::tooLarge, "a line longer than " + std::to_string(options_.maxBodyBytes) +
                                                         " bytes (" + request.url + ")");
        return true;
    };
    HttpResponse response = detail::performExchange(request, options_, sinks);
    if (!stopped && !pending.empty())
        deliver(pending);
    return response;
}

HttpResponse HttpClient::download(const HttpRequest& request, const fs::path& destination,
                                  const ProgressHandler& onProgress) const {
    // Created before the request goes out, so an unwritable folder fails without any network
    // traffic. If the exchange throws, its destructor removes the file.
    PartialFile partial(destination);
    bool success = false;
    std::int64_t expected = -1;
    std::int64_t written = 0;
    std::string errorBody;
    detail::ExchangeSinks sinks;
    sinks.acceptCompressed = false; // the file on disk is the exact bytes the server holds
    sinks.onHead = [&](const HttpResponse& head) {
        success = head.isSuccess();
        if (auto length = head.headers.get("Content-Length")) {
            try {
                expected = std::stoll(*length);
            } catch (const std::exception&) {
                expected = -1;
            }
        }
        if (success && onProgress)
            onProgress(0, expected);
        return true;
    };
    sinks.onBody = [&](std::string_view chunk) {
        if (!success) {
            // Cannot go below zero, because a full buffer ends the exchange. With a limit of
            // 65,536 and 60,000 bytes kept, a chunk of 16,384 adds 5,536; false then stops the
            // reading, and the call returns normally with the error status.
            const std::size_t room = options_.maxErrorBodyBytes - errorBody.size();
            errorBody.append(chunk.substr(0, room));
            return errorBody.size() < options_.maxErrorBodyBytes;
        }
        partial.write(chunk);
        written += static_cast<std::int64_t>(chunk.size());
        if (onProgress)
            onProgress(written, expected);
        return true;
    };
    HttpResponse response = detail::performExchange(request, options_, sinks);
    // On success the handlers above do not stop early, so getting here means the exchange ran to
    // its end without an error. Otherwise the empty partial file is removed on return.
    if (response.isSuccess())
        partial.moveTo(destination);
    else
        response.body = std::move(errorBody);
    return response;
}

} // namespace platform
