/*
 * Runs one HTTP exchange on the calling thread, with a curl easy handle and multi handle made for
 * that call alone. setUp points curl's callbacks at an Exchange, transfer drives curl and checks
 * cancellation, time-outs and rate between steps, and finish turns what was recorded into a
 * response or an exception. The callbacks run inside curl_multi_perform on the same thread, so the
 * Exchange they share with the loop needs no lock. A handler's exception must not cross curl's C
 * frames, so it is stored in the Exchange and rethrown by finish once curl has returned.
 */
#include "platform/net/CurlExchange.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>

#include <curl/curl.h>

namespace platform::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Exchanges may start on several threads at once; call_once makes the later ones wait until the
// global set-up is complete, not merely begun.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything the curl callbacks share with the loop that drives the exchange.
struct Exchange {
    // easy and sinks are borrowed from performExchange and its caller, which outlive this object.
    CURL* easy = nullptr;
    ExchangeSinks* sinks = nullptr;
    // Filled in two steps: onHeaderLine gathers the headers, and deliverHead adds the status and
    // address. Until then isSuccess() has no real status to judge.
    HttpResponse head;
    bool headDelivered = false;
    bool stoppedByHandler = false;
    std::exception_ptr handlerError;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastUploaded = 0;
    std::string url;
    bool answerBegun = false;           // a line of the answer arrived
    bool bodyExpected = true;           // false for HEAD
    std::optional<std::int64_t> maxBody;  // any status
    std::optional<std::int64_t> expected; // successful answers only
    std::optional<std::int64_t> bound;    // successful answers only
    std::int64_t bodyBytes = 0;
    // Counts header lines, body and upload together, unlike bodyBytes, which counts the body alone
    // and is what the length limits and CreepWatch use.
    std::int64_t moved = 0; // bytes either way, for telling a stall
    // The length a successful answer's body will have, where it is known (or, without any, the most
    // it can be); for telling a creep.
    std::optional<std::int64_t> bodyLength;
    bool bodyLengthIsBound = false;

    // Checks a length, announced or counted, against the smallest limit that applies; a length
    // equal to the limit passes. With maxBody 1000, bound 800 and expected 500, a 200 answer of
    // 600 bytes fails as more than the 500 promised, while a 404 of 600 bytes passes because only
    // maxBody holds for it. It reads head.status, so deliverHead must have set that first.
    bool limitPassed(std::int64_t length, const char* what) {
        std::optional<std::int64_t> limit = maxBody;
        const char* kind = " taken";
        const auto tighten = [&](const std::optional<std::int64_t>& other, const char* otherKind) {
            if (other && (!limit || *other < *limit)) {
                limit = other;
                kind = otherKind;
            }
        };
        if (head.isSuccess()) {
            tighten(bound, " it can be");
            tighten(expected, " promised");
        }
        if (!limit || length <= *limit)
            return false;
        // Stored instead of thrown, since the callers run beneath curl; they return their own stop
        // value and finish rethrows this.
        handlerError = std::make_exception_ptr(NetError(
            NetError::Kind::tooLarge, std::string(what) + " " + std::to_string(length) + " bytes, more than the " +
                                          std::to_string(*limit) + kind + " (" + url + ")"));
        return true;
    }

    // Returns false when the exchange must end (a handler said so, or threw).
    bool deliverHead() {
        if (headDelivered)
            return true;
        // Set before the handler runs, so onHead is called at most once even if it throws. A later
        // call returns true whatever the first one decided; finish therefore looks at handlerError
        // and stoppedByHandler before calling again.
        headDelivered = true;
        long status = 0;
        // curl does not pass on the body of a redirect it follows, so by the first body byte, or
        // the end of the transfer, this is the final response's status.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<int>(status);
        char* effective = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            head.url = effective;
        // A body announced longer than taken is refused before a byte of it is read.
        if (bodyExpected) {
            // The length for CreepWatch comes from the first source that has one: the caller's
            // expected size, then Content-Length, then the upper bound. For HEAD none is taken,
            // because its Content-Length describes a body that will not come.
            if (head.isSuccess())
                bodyLength = expected;
            if (auto length = head.headers.get("Content-Length")) {
                try {
                    // stoll throws invalid_argument for text and out_of_range for a number too
                    // large; both are logic_errors, so the catch below covers them.
                    const std::int64_t announced = std::stoll(*length);
                    if (limitPassed(announced, "an answer of"))
                        return false;
                    if (head.isSuccess() && !bodyLength && announced >= 0)
                        bodyLength = announced;
                } catch (const std::logic_error&) {
                    // An unreadable length is checked against what actually arrives.
                }
            }
            if (head.isSuccess() && !bodyLength && bound) {
                // The bound is the most that can come, not what will, so the flag makes
                // CreepWatch's message say "up to".
                bodyLength = bound;
                bodyLengthIsBound = true;
            }
        }
        if (!sinks->onHead)
            return true;
        try {
            if (!sinks->onHead(head)) {
                stoppedByHandler = true;
                return false;
            }
        } catch (...) {
            handlerError = std::current_exception();
            return false;
        }
        return true;
    }
};

// curl calls this once for each complete header line, of every response in a redirect chain.
// Returning anything but the full length would make curl fail the transfer, so lines that are not
// used still return it.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    exchange.lastActivity = Clock::now();
    exchange.answerBegun = true;
    exchange.moved += static_cast<std::int64_t>(length);
    // curl's data has no terminating zero; the view carries the length.
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // Without this, headers of a 302, such as its Content-Length, would mix with those of the
        // answer that follows. answerBegun stays set, as the server has been heard from.
        exchange.head.headers = {}; // a new response (after a redirect or a 1xx) starts over
        return length;
    }
    const auto colon = line.find(':');
    // The blank line that closes the headers ends up here.
    if (colon == std::string_view::npos)
        return length;
    // "Content-Length: 42 \r\n" becomes the name "Content-Length" and the value "42".
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    exchange.head.headers.add(std::string(line.substr(0, colon)), std::string(value));
    return length;
}

// Returning 0 for a piece that has bytes makes curl end the transfer with a write error. finish
// does not report that error, because the reason is already in handlerError or stoppedByHandler.
std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    exchange.lastActivity = Clock::now();
    exchange.moved += static_cast<std::int64_t>(length);
    if (!exchange.deliverHead())
        return 0;
    // Counted and checked before the handler sees the piece: with a limit of 10 and 8 bytes
    // delivered, a piece of 5 makes 13 and is refused whole. This also catches a body that came
    // without a Content-Length.
    exchange.bodyBytes += static_cast<std::int64_t>(length);
    if (exchange.limitPassed(exchange.bodyBytes, "a body of at least"))
        return 0;
    if (!exchange.sinks->onBody || length == 0)
        return length;
    try {
        if (!exchange.sinks->onBody(std::string_view(data, length))) {
            exchange.stoppedByHandler = true;
            return 0;
        }
    } catch (...) {
        exchange.handlerError = std::current_exception();
        return 0;
    }
    return length;
}

// curl calls this repeatedly even when nothing moves, so only a changed upload count is activity.
// Received bytes are counted in the other two callbacks. Returning 0 lets the transfer go on.
int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (uploaded != exchange.lastUploaded) {
        exchange.moved += static_cast<std::int64_t>(uploaded - exchange.lastUploaded);
        exchange.lastUploaded = uploaded;
        exchange.lastActivity = Clock::now();
    }
    return 0;
}

// Tells a body that creeps: one that, at the rate it arrived over the latest window, would still need
// longer than the slowest finish taken. Judged only once the body has been arriving for a whole window.
class CreepWatch {
public:
    // A window of at least 1 ms keeps the time span that observe divides by above zero.
    CreepWatch(milliseconds slowestFinish, milliseconds window)
        : slowestFinish_(slowestFinish), window_(std::max(window, milliseconds(1))) {}

    // Throws NetError (tooSlow) when the body cannot finish in time at its rate.
    void observe(Clock::time_point now, const Exchange& exchange) {
        // Sampling starts only after the head is delivered, so the time a server takes to begin
        // its answer does not lower the measured rate.
        if (slowestFinish_.count() <= 0 || !exchange.headDelivered || !exchange.bodyLength)
            return;
        // Spacing the samples bounds the queue: a window of 120 s takes one at most every 1.875 s,
        // so some 65 are held however often the loop turns.
        if (samples_.empty() || now - samples_.back().at >= window_ / 64)
            samples_.push_back({now, exchange.bodyBytes});
        // The oldest sample kept is the last one at or before the window's start.
        while (samples_.size() > 1 && samples_[1].at <= now - window_)
            samples_.pop_front();
        const Sample& from = samples_.front();
        // Until the first sample is a whole window old there is no verdict. With a window of 120 s
        // and a first sample at 10 s, judging starts at 130 s.
        if (now - from.at < window_)
            return;
        // Can fall to zero or below before the end, as a decoded body may outgrow a Content-Length
        // that counts compressed bytes; there is then nothing to project.
        const std::int64_t left = *exchange.bodyLength - exchange.bodyBytes;
        if (left <= 0)
            return;
        const double seconds = std::chrono::duration<double>(now - from.at).count();
        // 12,000 bytes in 120 s is 100 bytes a second. With a slowest finish of 6 hours (21,600
        // s), up to 2,160,000 bytes to go are accepted; 3,000,000 would need 30,000 s and end the
        // exchange.
        const double rate = double(exchange.bodyBytes - from.bytes) / seconds; // bytes a second
        // A window in which nothing arrived counts as never finishing, which avoids a division by
        // zero.
        const double needed = rate > 0 ? double(left) / rate : std::numeric_limits<double>::infinity();
        if (needed <= std::chrono::duration<double>(slowestFinish_).count())
            return;
        // Thrown directly, because observe is called from the transfer loop and not from a curl
        // callback.
        throw NetError(NetError::Kind::tooSlow,
                       "too slow: " + std::to_string(exchange.bodyBytes - from.bytes) + " bytes in the last " +
                           std::to_string(std::chrono::duration_cast<milliseconds>(now - from.at).count()) + " ms, " +
                           (exchange.bodyLengthIsBound ? "up to " : "") + std::to_string(left) +
                           " bytes to go would take longer than " +
                           std::to_string(slowestFinish_.count()) + " ms (" + exchange.url + ")");
    }

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t bytes;
    };
    milliseconds slowestFinish_;
    milliseconds window_;
    std::deque<Sample> samples_;
};

NetError errorFor(CURLcode code, const char* detail, const std::string& url, bool answerBegun) {
    std::string message = std::string(curl_easy_strerror(code));
    // The buffer holds text only if curl had more to say than the general message for the code.
    if (detail && *detail)
        message += std::string(": ") + detail;
    message += " (" + url + ")";
    // A connection lost once the answer had begun is a broken transfer, not a server out of reach.
    if (answerBegun && (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING))
        return NetError(NetError::Kind::interrupted, message);
    // The same receive error before any header line arrived falls through to transport here.
    switch (code) {
    case CURLE_PARTIAL_FILE: return NetError(NetError::Kind::interrupted, message);
    case CURLE_OPERATION_TIMEDOUT: return NetError(NetError::Kind::timeout, message);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NetError(NetError::Kind::cannotConnect, message);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return NetError(NetError::Kind::invalidURL, message);
    case CURLE_ABORTED_BY_CALLBACK: return NetError(NetError::Kind::cancelled, message);
    default: return NetError(NetError::Kind::transport, message);
    }
}

// POST, PUT and PATCH count even with an empty body, so that the request states a length of zero
// instead of leaving it out.
bool sendsBody(const HttpRequest& request) {
    return !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The request's method and body.
void setMethodAndBody(CURL* e, const HttpRequest& request) {
    if (request.method == "HEAD") {
        // Naming HEAD through CURLOPT_CUSTOMREQUEST would change only the word sent, and curl
        // would still wait for a body.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        // Setting post fields makes curl send POST by itself, so each other method must be named,
        // including a GET that carries a body. A plain POST is left to curl because a custom name
        // would also be kept across redirects where curl would otherwise change to GET.
        if (request.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (sendsBody(request)) {
            // The size must be set before the copy: curl then copies exactly that many bytes,
            // where it would otherwise stop at the first zero byte.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        }
    }
}

// The request's headers; the list must outlive the transfer.
HeaderList setHeaders(CURL* e, const HttpRequest& request) {
    curl_slist* rawHeaders = nullptr;
    auto addHeader = [&rawHeaders](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the list as it was; storing that
        // null would lose the lines already added.
        if (auto* appended = curl_slist_append(rawHeaders, line.c_str()))
            rawHeaders = appended;
    };
    // curl reads "Name:" as an order to leave the header out, and "Name;" as a header to send
    // without a value.
    for (const auto& [name, value] : request.headers)
        addHeader(value.empty() ? name + ";" : name + ": " + value);
    // curl would add a form content type and an "Expect: 100-continue" of its own; the body
    // goes out exactly as the caller described it.
    if (sendsBody(request) && !request.headers.contains("Content-Type"))
        addHeader("Content-Type:");
    if (!request.headers.contains("Expect"))
        addHeader("Expect:");
    // curl keeps the pointer and makes no copy, so ownership goes up through setUp to
    // performExchange, which holds the list during the transfer.
    HeaderList headerList(rawHeaders);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, rawHeaders);
    return headerList;
}

// Set-up: everything the easy handle needs before the transfer starts.
HeaderList setUp(CURL* e, const HttpRequest& request, const HttpClient::Options& options, const ExchangeSinks& sinks,
                 Exchange& exchange, char* errorText) {
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    // Keeps curl from using signals for its time-outs, which act on the whole process and do not
    // suit exchanges running on several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    // A seventeenth redirect fails the transfer, which errorFor reports as transport.
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.userAgent.c_str());
    if (sinks.acceptCompressed)
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // A value in the request wins over the client's. Zero leaves the option unset, so curl's own
    // default limit on connecting still applies.
    const milliseconds connectTimeout = request.connectTimeout.value_or(options.connectTimeout);
    if (connectTimeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    if (const auto& proxy = request.proxy ? request.proxy : options.proxy)
        curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str()); // "" switches the environment's proxy off

    setMethodAndBody(e, request);
    HeaderList headers = setHeaders(e, request);

    // Each callback receives the address of exchange, which must therefore neither move nor end
    // before the transfer does.
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &exchange);
    // Progress reports are off by default; without this onTransferInfo is not called, and a long
    // upload would look idle.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    return headers;
}

// Transfer loop: drives the transfer until curl is done with it, waking for a stop request and
// for each timeout; returns curl's verdict on the transfer.
CURLcode transfer(CURLM* multi, CURL* e, const HttpRequest& request, const HttpClient::Options& options, Exchange& exchange) {
    curl_multi_add_handle(multi, e);
    // Detaches the easy handle on each way out, including the throws below, since it must leave
    // the multi handle before either is freed. The stop callback is declared later and so
    // destroyed first; its destructor waits for a wake-up running on another thread, so none can
    // reach a freed multi handle.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, e};
    std::stop_callback wakeOnStop(request.stopToken, [multi] { curl_multi_wakeup(multi); });

    const milliseconds idleTimeout = request.idleTimeout.value_or(options.idleTimeout);
    const milliseconds totalTimeout = request.totalTimeout.value_or(options.totalTimeout);
    const milliseconds stallTimeout = request.stallTimeout.value_or(options.stallTimeout);
    const auto started = Clock::now();
    exchange.lastActivity = started;
    // A stall is told over whole windows: a trickle keeps the idle time-out away for ever.
    auto windowStart = started;
    std::int64_t movedBeforeWindow = 0;
    CreepWatch creep(options.slowestFinish, options.rateWindow);

    for (;;) {
        int running = 0;
        // Does whatever can be done without blocking and calls the callbacks from in here. A
        // transfer they ended also shows up as no longer running.
        const CURLMcode step = curl_multi_perform(multi, &running);
        if (step != CURLM_OK)
            throw NetError(NetError::Kind::transport, std::string(curl_multi_strerror(step)) + " (" + request.url + ")");
        if (running == 0)
            break;
        // Checked after the running test, so a transfer that has just completed is not reported as
        // cancelled or late. A stop request takes precedence over a time-out that is due at the
        // same moment.
        const auto now = Clock::now();
        if (request.stopToken.stop_requested())
            throw NetError(NetError::Kind::cancelled, "cancelled (" + request.url + ")");
        if (idleTimeout.count() > 0 && now - exchange.lastActivity >= idleTimeout)
            throw NetError(NetError::Kind::timeout, "no data for " + std::to_string(idleTimeout.count()) +
                                                        " ms (" + request.url + ")");
        if (totalTimeout.count() > 0 && now - started >= totalTimeout)
            throw NetError(NetError::Kind::timeout, "not finished within " + std::to_string(totalTimeout.count()) +
                                                        " ms (" + request.url + ")");
        // With a stall time-out of 30 s and a minimum of 1024 bytes, a window that moved 900 fails
        // and one that moved 1024 passes. The next window starts now, with its own count.
        if (stallTimeout.count() > 0 && now - windowStart >= stallTimeout) {
            if (exchange.moved - movedBeforeWindow < options.stallMinimumBytes)
                throw NetError(NetError::Kind::timeout, "stalled: fewer than " + std::to_string(options.stallMinimumBytes) +
                                                            " bytes in " + std::to_string(stallTimeout.count()) +
                                                            " ms (" + request.url + ")");
            windowStart = now;
            movedBeforeWindow = exchange.moved;
        }
        creep.observe(now, exchange);
        // Sleeps until the nearest deadline, at most 100 ms. duration_cast drops fractions, so 4.7
        // ms becomes 4; the added millisecond makes the poll end after the deadline instead of
        // just before it.
        milliseconds wait{100};
        if (idleTimeout.count() > 0)
            wait = std::min(wait, std::chrono::duration_cast<milliseconds>(exchange.lastActivity + idleTimeout - now) +
                                      milliseconds(1));
        if (totalTimeout.count() > 0)
            wait = std::min(wait, std::chrono::duration_cast<milliseconds>(started + totalTimeout - now) +
                                      milliseconds(1));
        if (stallTimeout.count() > 0)
            wait = std::min(wait, std::chrono::duration_cast<milliseconds>(windowStart + stallTimeout - now) +
                                      milliseconds(1));
        // Returns early for socket activity or curl_multi_wakeup. It also waits when curl has no
        // socket open yet, so the loop does not spin.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
    }

    // curl_multi_perform tells only that the transfer ended; whether it succeeded is in its DONE
    // message, read here before Detach removes the handle.
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == e)
            result = message->data.result;
    return result;
}

// Error mapping: a handler's own exception first, then a handler's stop (not a failure), then
// curl's error; a response without a body still reaches onHead.
HttpResponse finish(CURLcode result, Exchange& exchange, const char* errorText, const std::string& url) {
    if (exchange.handlerError)
        std::rethrow_exception(exchange.handlerError);
    if (exchange.stoppedByHandler)
        return exchange.head;
    if (result != CURLE_OK)
        throw errorFor(result, errorText, url, exchange.answerBegun);
    // Reached with the head undelivered when no body byte came, as for HEAD or 204. False without
    // a stored exception means onHead asked to stop, which is a normal return.
    if (!exchange.deliverHead() && exchange.handlerError)
        std::rethrow_exception(exchange.handlerError);
    // Catches an end that curl takes as regular, such as a closed connection with no announced
    // length: 600 of 1000 promised bytes is an interrupted transfer. Too many bytes were already
    // refused by limitPassed.
    if (exchange.bodyExpected && exchange.head.isSuccess() && exchange.expected &&
        exchange.bodyBytes < *exchange.expected)
        throw NetError(NetError::Kind::interrupted, "the answer ended after " + std::to_string(exchange.bodyBytes) +
                                                        " of the " + std::to_string(*exchange.expected) +
                                                        " bytes promised (" + url + ")");
    return exchange.head;
}

} // namespace

HttpResponse performExchange(const HttpRequest& request, const HttpClient::Options& options, ExchangeSinks& sinks) {
    initialiseCurlOnce();
    if (request.stopToken.stop_requested())
        throw NetError(NetError::Kind::cancelled, "cancelled before it started (" + request.url + ")");

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi)
        throw NetError(NetError::Kind::transport, "cannot set up an HTTP exchange (" + request.url + ")");

    Exchange exchange;
    exchange.easy = easy.get();
    exchange.sinks = &sinks;
    exchange.url = request.url;
    exchange.bodyExpected = request.method != "HEAD";
    // The request's limit replaces the sinks' limit even when it is larger; the two are not
    // combined.
    exchange.maxBody = request.maxBodyBytes ? request.maxBodyBytes : sinks.maxBodyBytes;
    exchange.expected = request.expectedBodyBytes;
    exchange.bound = request.lengthBound;
    char errorText[CURL_ERROR_SIZE] = {};
    // headers is not read again but must stay in scope, because curl uses the list while transfer
    // runs.
    const HeaderList headers = setUp(easy.get(), request, options, sinks, exchange, errorText);
    const CURLcode result = transfer(multi.get(), easy.get(), request, options, exchange);
    return finish(result, exchange, errorText, request.url);
}

} // namespace platform::detail
