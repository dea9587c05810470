/*
 * Serves folders under a root as model repositories over HTTP, with failures, delays and broken
 * bodies injected by rules. handle() answers the control addresses at once; other requests take
 * the first matching rule, are refused, listed or served as a file, and are then recorded.
 * Listings and files both end in sendBody(), whose provider runs after the handler has returned,
 * so it must own what it reads. mutex_ guards the rules, counters and recorded requests, which
 * several httplib threads share, and stopping_ ends pauses and bodies early. Either start() or
 * run() must bind before baseURL() has a usable port.
 */
#include "FakeRepositoryServer.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <regex>
#include <string_view>

#include <fnmatch.h>
#include <httplib.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace testsupport {

namespace {

// The most that one provider call reads and sends, so a large file is never held in memory whole:
// a body of 100000 bytes goes out as 65536 and then 34464.
constexpr std::size_t pieceBytes = 64 * 1024;
// What an endless listing repeats after its "[".
constexpr std::string_view endlessEntry = R"({"type":"file","path":"endless.bin","size":1},)";

using Misbehaviour = FakeRepositoryServer::Misbehaviour;

// Both parseMisbehaviour() and a POST to "/__rules" look names up here; a name that is not in the
// table is refused.
constexpr std::pair<Misbehaviour, const char*> misbehaviourNames[] = {
    {Misbehaviour::endless, "endless"}, {Misbehaviour::selfListing, "self-listing"},
    {Misbehaviour::unsized, "unsized"}, {Misbehaviour::drip, "drip"},
    {Misbehaviour::longer, "longer"},   {Misbehaviour::shorter, "shorter"},
    {Misbehaviour::cut, "cut"},
};

// Gives at least one field, so callers may read fields[0] unchecked: "" gives one empty field, and
// "503:html:2" gives "503", "html" and "2". Empty fields between colons are kept.
std::vector<std::string> splitAtColons(const std::string& text) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        auto colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return fields;
}

// "<glob>=<rest>": a rule for the glob and the rest; absent without a glob.
std::optional<std::pair<FakeRepositoryServer::Rule, std::string>> globAndRest(const std::string& text) {
    // The last "=" splits the text, so the glob may hold one itself: "*a=b*=503" gives the glob
    // "*a=b*" and the rest "503". The rest may be empty; the callers judge it.
    auto equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    FakeRepositoryServer::Rule rule;
    rule.pathGlob = text.substr(0, equals);
    return std::pair{rule, text.substr(equals + 1)};
}

// The whole text as a number, or absent.
std::optional<long long> wholeNumber(const std::string& text) {
    try {
        std::size_t used = 0;
        long long value = std::stoll(text, &used);
        // stoll stops at the first character that is not a digit, so "12x" uses 2 of 3 characters
        // and is refused. Empty text and values out of range throw, and come back as absent too.
        if (used != text.size()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Looks for a whole ".." segment between slashes: "a/../b" has one, "a/..b" has not.
bool hasParentStep(const std::string& path) {
    std::size_t start = 0;
    // start may equal the size, after a trailing slash: that last empty segment is compared too,
    // and then start passes the size and ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// Any kind other than "html", "text" or "empty" gives the JSON error body. This matters for rules
// posted to "/__rules", whose body kind is not checked there.
void answer(httplib::Response& response, int status, const std::string& kind, const std::string& message) {
    response.status = status;
    if (kind == "html")
        response.set_content("\n  <!DOCTYPE html>\n<html><head><title>" + std::to_string(status) +
                                 "</title></head><body><h1>" + message + "</h1></body></html>\n",
                             "text/html");
    else if (kind == "text")
        response.set_content(message, "text/plain");
    else if (kind == "empty")
        response.set_content("", "text/plain");
    else
        response.set_content(json{{"error", message}}.dump(), "application/json");
}

// Paths are relative to the repository's root and not to the listed folder, so a listing of "sub"
// names "sub/a.txt". The oid is a hash of that path alone: changing a file's content does not
// change it.
json entryFor(const fs::path& repoRoot, const fs::directory_entry& entry) {
    std::error_code error;
    bool folder = entry.is_directory(error);
    std::string relative = fs::relative(entry.path(), repoRoot, error).generic_string();
    // On failure file_size returns the type's largest value, so the size below is replaced by 0
    // when an error is set.
    std::uintmax_t size = folder ? 0 : entry.file_size(error);
    return json{{"type", folder ? "directory" : "file"},
                {"path", relative},
                {"size", error ? 0 : size},
                {"oid", std::to_string(std::hash<std::string>{}(relative))}};
}

} // namespace

FakeRepositoryServer::FakeRepositoryServer(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    // One handler takes every GET and POST, and handle() does the routing. It holds a bare this,
    // so the server must stop before the object goes.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server_->Get("/.*", handler);
    server_->Post("/.*", handler);
}

// Stopping first joins the thread that uses server_; destroying a thread that is still joinable
// would end the process.
FakeRepositoryServer::~FakeRepositoryServer() { stop(); }

// Port 0 lets the system choose, and port_ then holds the chosen one. With a fixed port, port_ is
// set only once the bind has succeeded.
bool FakeRepositoryServer::bind() {
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host);
        return port_ > 0;
    }
    if (!server_->bind_to_port(options_.host, options_.port)) return false;
    port_ = options_.port;
    return true;
}

// Returns false without starting a thread when the port cannot be bound. The wait for the loop is
// bounded to 1000 steps of a millisecond, after which true is returned all the same.
bool FakeRepositoryServer::start() {
    if (!bind()) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Ready once the listening loop runs; the socket already accepts connections meanwhile.
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The blocking counterpart of start(): the calling thread serves until stop() is called from
// elsewhere.
bool FakeRepositoryServer::run() {
    if (!bind()) return false;
    return server_->listen_after_bind();
}

void FakeRepositoryServer::stop() {
    // Set before the server is stopped, so that handlers in pause() and bodies being sent give up;
    // the join would otherwise have to wait for a long delay or an endless body. Calling stop()
    // again does no harm, as the thread is joined only while joinable.
    stopping_ = true;
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeRepositoryServer::baseURL() const {
    return "http://" + options_.host + ":" + std::to_string(port_);
}

json FakeRepositoryServer::stats() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return json{{"total", requests_.size()}, {"listings", listings_}, {"files", files_}, {"requests", requests_}};
}

// Drops all rules, including those given in the options at construction. The token and the gated
// repositories stay as they are.
void FakeRepositoryServer::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_ = json::array();
    listings_ = files_ = 0;
    options_.rules.clear();
}

void FakeRepositoryServer::addRule(Rule rule) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Rules are tried in the order they were added, so a new rule stays hidden behind an older one
    // with a matching glob until that one is used up.
    options_.rules.push_back(std::move(rule));
}

std::optional<FakeRepositoryServer::Rule> FakeRepositoryServer::takeRule(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& rule : options_.rules) {
        // A rule with times 0 is used up and skipped, and a negative times never runs out. With
        // flags 0, "*" in the glob matches slashes too, so "*.json" also covers files in
        // subfolders.
        if (rule.times == 0 || fnmatch(rule.pathGlob.c_str(), path.c_str(), 0) != 0) continue;
        // Counted down under the lock, so two requests at once cannot both take a rule's last use.
        if (rule.times > 0) --rule.times;
        return rule;
    }
    return std::nullopt;
}

// Runs once the status is set but before a streamed body goes out, so a body that is cut later is
// still recorded as 200.
void FakeRepositoryServer::record(const httplib::Request& request, const httplib::Response& response) {
    json entry{{"method", request.method},
               {"path", request.path},
               {"target", request.target},
               {"query", request.params.empty() ? "" : request.target.substr(request.target.find('?') + 1)},
               {"authorization", request.has_header("Authorization")
                                     ? json(request.get_header_value("Authorization"))
                                     : json(nullptr)},
               {"status", response.status}};
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted by address alone: refused and failed requests raise these counters too.
    if (request.path.starts_with("/api/models/")) ++listings_;
    else if (request.path.find("/resolve/") != std::string::npos) ++files_;
    // Written while the lock is held, so lines of parallel requests do not mix. The file is opened
    // and closed for each entry, which lets another process read it after each request.
    if (!options_.logFile.empty()) {
        std::ofstream log(options_.logFile, std::ios::app);
        log << entry.dump() << "\n";
    }
    requests_.push_back(std::move(entry));
}

void FakeRepositoryServer::handle(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    // The control addresses return before takeRule() and record(), so they use up no rule and do
    // not show in the statistics.
    if (path == "/__stats") {
        response.set_content(stats().dump(), "application/json");
        return;
    }
    if (path == "/__reset" && request.method == "POST") {
        reset();
        response.set_content("{}", "application/json");
        return;
    }
    if (path == "/__rules" && request.method == "POST") {
        // Missing members get defaults: {"status":503,"times":2} fails the next two requests to
        // any path with a JSON body. Bad JSON, a wrong type or an unknown misbehaviour throws
        // before addRule(), so a 400 means that no rule was added.
        try {
            json body = json::parse(request.body);
            Rule rule;
            rule.pathGlob = body.value("path", "*");
            rule.status = body.value("status", 0);
            rule.body = body.value("body", "json");
            rule.times = body.value("times", -1);
            rule.delayMs = body.value("delay_ms", 0);
            if (body.contains("misbehave")) {
                auto misbehaviour = misbehaviourNamed(body["misbehave"].get<std::string>());
                if (!misbehaviour) throw std::invalid_argument("unknown misbehaviour " + body["misbehave"].dump());
                rule.misbehaviour = *misbehaviour;
            }
            rule.amount = body.value("amount", std::int64_t{0});
            rule.lengthless = body.value("lengthless", false);
            addRule(std::move(rule));
            response.set_content("{}", "application/json");
        } catch (const std::exception& error) {
            answer(response, 400, "json", error.what());
        }
        return;
    }

    // Taken before the address is examined, so a request that ends in 401 or 404 uses up one of
    // the rule's times as well. Without a match, a default Rule stands in.
    const Rule rule = takeRule(path).value_or(Rule{});
    if (rule.delayMs > 0) pause(std::chrono::milliseconds(rule.delayMs));
    // Status 0 means no injected failure: a rule may only delay the request or spoil its body.
    if (rule.status != 0) {
        answer(response, rule.status, rule.body, "Injected failure for " + path);
        record(request, response);
        return;
    }

    // The repository may contain slashes: "/api/models/org/model/tree/main/sub/dir" gives
    // "org/model", "main" and "sub/dir". The revision must be present, but its value is not used.
    static const std::regex listing(R"(^/api/models/(.+?)/tree/([^/]+)(?:/(.*))?$)");
    static const std::regex file(R"(^/(.+?)/resolve/([^/]+)/(.+)$)");
    std::smatch match;
    bool isListing = std::regex_match(path, match, listing) && request.method == "GET";
    // The file pattern runs only when the request is no listing; otherwise it would overwrite the
    // listing's groups in match, which are read below.
    bool isFile = !isListing && std::regex_match(path, match, file) && request.method == "GET";

    if (!isListing && !isFile) {
        answer(response, 404, "json", "Unknown address " + path);
    } else if (hasParentStep(path)) {
        // Refused before the path is joined to the root folder, as a ".." step could lead out of
        // it.
        answer(response, 400, "json", "Invalid path");
    } else if (options_.token && request.get_header_value("Authorization") != "Bearer " + *options_.token &&
               (options_.gatedRepositories.empty() ||
                std::find(options_.gatedRepositories.begin(), options_.gatedRepositories.end(), match[1].str()) !=
                    options_.gatedRepositories.end())) {
        // As the hub answers a gated repository: no token at all is 401, a token without access 403.
        if (!options_.gatedRepositories.empty() && request.has_header("Authorization"))
            answer(response, 403, "json", "Access to model " + match[1].str() + " is restricted");
        else
            answer(response, 401, "json", "Invalid credentials in Authorization header");
    } else if (isListing) {
        std::string recursive = request.get_param_value("recursive");
        serveListing(match[1].str(), match[3].str(), recursive == "1" || recursive == "true", rule, response);
    } else {
        serveFile(match[1].str(), match[3].str(), rule, response);
    }
    record(request, response);
}

void FakeRepositoryServer::serveListing(const std::string& repo, const std::string& path, bool recursive,
                                        const Rule& rule, httplib::Response& response) {
    fs::path repoRoot = options_.root / repo;
    fs::path folder = path.empty() ? repoRoot : repoRoot / path;
    std::error_code error;
    if (!fs::is_directory(repoRoot, error)) return answer(response, 404, "json", "Repository not found");

    // Needs only the repository to exist, not the folder. The size of -1 is never read, because
    // sendBody() handles endless bodies before it looks at the size.
    if (rule.misbehaviour == Misbehaviour::endless) {
        const std::string opening = "[";
        return sendBody(response, -1, [opening](std::int64_t offset, char* out, std::size_t length) {
            // Each byte is computed from its offset, so the text runs on seamlessly across pieces:
            // offset 0 is "[", offset 1 is the entry's first character, and after the entry's 46
            // characters offset 47 starts it again.
            for (std::size_t i = 0; i < length; ++i, ++offset)
                out[i] = offset == 0 ? opening[0]
                                     : endlessEntry[static_cast<std::size_t>(offset - 1) % endlessEntry.size()];
            return length;
        }, "application/json", rule);
    }

    json entries = json::array();
    if (rule.misbehaviour == Misbehaviour::selfListing) {
        // The folder's only entry is the folder itself, so a client that descends into each listed
        // folder comes back to the same address.
        entries.push_back(json{{"type", "directory"}, {"path", path}, {"size", 0}, {"oid", "self"}});
    } else {
        if (!fs::is_directory(folder, error)) return answer(response, 404, "json", "Entry not found");
        if (recursive) {
            for (const auto& entry : fs::recursive_directory_iterator(folder, error))
                entries.push_back(entryFor(repoRoot, entry));
        } else {
            for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entryFor(repoRoot, entry));
        }
        // Directory iteration has no specified order; sorting by path gives the same listing for
        // the same tree.
        std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
            return a["path"].get<std::string>() < b["path"].get<std::string>();
        });
        if (rule.misbehaviour == Misbehaviour::unsized)
            for (auto& entry : entries) entry.erase("size");
    }
    // Shared with the reader below, since the body is sent after this function has returned.
    auto text = std::make_shared<const std::string>(entries.dump());
    sendBody(response, static_cast<std::int64_t>(text->size()), [text](std::int64_t offset, char* out, std::size_t length) {
        return text->copy(out, length, static_cast<std::size_t>(offset));
    }, "application/json", rule);
}

void FakeRepositoryServer::serveFile(const std::string& repo, const std::string& path, const Rule& rule,
                                     httplib::Response& response) {
    fs::path target = options_.root / repo / path;
    std::error_code error;
    if (!fs::is_regular_file(target, error)) return answer(response, 404, "json", "Entry not found");
    const auto size = static_cast<std::int64_t>(fs::file_size(target, error));
    auto stream = std::make_shared<std::ifstream>(target, std::ios::binary);
    sendBody(response, size, [stream, size](std::int64_t offset, char* out, std::size_t length) {
        // Past the file's end (a longer or endless body) come zeros.
        if (offset >= size) {
            std::fill_n(out, length, '\0');
            return length;
        }
        // Shortened so that a piece ends at the file's last byte; the zeros begin with the next
        // call.
        length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), size - offset));
        // A read that hit the end leaves the stream in a failed state, in which seeking does not
        // work; clearing comes first.
        stream->clear();
        stream->seekg(static_cast<std::streamoff>(offset));
        stream->read(out, static_cast<std::streamsize>(length));
        return static_cast<std::size_t>(stream->gcount());
    }, "application/octet-stream", rule);
}

// Calls read(offset, buffer, length) for each piece and applies the rule's misbehaviour. A
// provider that returns false makes httplib drop the connection, which is how a cut is made.
void FakeRepositoryServer::sendBody(httplib::Response& response, std::int64_t size,
                                    std::function<std::size_t(std::int64_t, char*, std::size_t)> read,
                                    const char* contentType, const Rule& rule) {
    response.status = 200;
    // The unit depends on the misbehaviour: bytes for longer, shorter and cut, milliseconds
    // between bytes for drip. A negative value, which "/__rules" lets through, counts as 0.
    const std::int64_t amount = std::max<std::int64_t>(rule.amount, 0);
    if (rule.misbehaviour == Misbehaviour::endless) {
        auto offset = std::make_shared<std::int64_t>(0);
        response.set_chunked_content_provider(contentType, [this, read, offset](std::size_t, httplib::DataSink& sink) {
            std::vector<char> piece(pieceBytes);
            const std::size_t got = read(*offset, piece.data(), piece.size());
            *offset += static_cast<std::int64_t>(got);
            return !stopping_ && got > 0 && sink.write(piece.data(), got);
        });
        return;
    }
    std::int64_t sent = size;      // what the body holds
    std::int64_t closeAt = size;   // where the connection is dropped
    // With a size of 1000 and an amount of 200, longer announces and sends 1200 bytes for a file,
    // shorter 800, while cut still announces 1000 but drops the connection after 200.
    if (rule.misbehaviour == Misbehaviour::longer) sent = closeAt = size + amount;
    if (rule.misbehaviour == Misbehaviour::shorter) sent = closeAt = std::max<std::int64_t>(size - amount, 0);
    if (rule.misbehaviour == Misbehaviour::cut) closeAt = std::min(size, amount);
    const bool drip = rule.misbehaviour == Misbehaviour::drip;
    const auto interval = std::chrono::milliseconds(amount);
    // The next piece from `at`: a byte at a time for a drip, nothing once the connection is to drop.
    const auto sendFrom = [this, read, closeAt, drip, interval](std::int64_t at, httplib::DataSink& sink) {
        if (at >= closeAt || stopping_) return false;
        std::size_t length = std::min<std::size_t>(pieceBytes, static_cast<std::size_t>(closeAt - at));
        if (drip) {
            // No wait before the first byte: five bytes at 200 ms take four pauses, 800 ms. A
            // pause broken off by stop() ends the body.
            if (at > 0 && !pause(interval)) return false;
            length = 1;
        }
        std::vector<char> piece(length);
        const std::size_t got = read(at, piece.data(), length);
        return got > 0 && sink.write(piece.data(), got);
    };
    // Chunked, so no length is announced and only the final chunk from done() marks the end. A cut
    // body never gets there, because sendFrom() returns false first.
    if (rule.lengthless) {
        response.set_chunked_content_provider(contentType, [sendFrom, sent](std::size_t offset, httplib::DataSink& sink) {
            if (static_cast<std::int64_t>(offset) < sent) return sendFrom(static_cast<std::int64_t>(offset), sink);
            sink.done();
            return true;
        });
        return;
    }
    // An empty body has nothing for a provider to send: at offset 0 sendFrom() would already be at
    // closeAt and return false.
    if (sent == 0) {
        response.set_content("", contentType);
        return;
    }
    response.set_content_provider(static_cast<std::size_t>(sent), contentType,
                                  [sendFrom](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return sendFrom(static_cast<std::int64_t>(offset), sink);
                                  });
}

// True when the full time has passed, false when the server is stopping. It sleeps in slices of at
// most 10 ms, so stop() is noticed soon even during a long delay.
bool FakeRepositoryServer::pause(std::chrono::milliseconds duration) const {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
    return false;
}

std::optional<FakeRepositoryServer::Rule> FakeRepositoryServer::parseFailure(const std::string& text) {
    auto parsed = globAndRest(text);
    if (!parsed) return std::nullopt;
    Rule rule = parsed->first;
    const std::vector<std::string> fields = splitAtColons(parsed->second);
    try {
        rule.status = std::stoi(fields[0]);
        if (fields.size() > 1) rule.body = fields[1];
        if (fields.size() > 2) rule.times = std::stoi(fields[2]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The range also keeps out 0, which handle() would take as no failure.
    if (rule.status < 100 || rule.status > 599 || fields.size() > 3) return std::nullopt;
    if (rule.body != "json" && rule.body != "html" && rule.body != "text" && rule.body != "empty") return std::nullopt;
    return rule;
}

std::optional<FakeRepositoryServer::Rule> FakeRepositoryServer::parseDelay(const std::string& text) {
    auto parsed = globAndRest(text);
    if (!parsed) return std::nullopt;
    Rule rule = parsed->first;
    auto delay = wholeNumber(parsed->second);
    // The upper bound keeps the cast to int below from changing the value.
    if (!delay || *delay < 0 || *delay > std::numeric_limits<int>::max()) return std::nullopt;
    rule.delayMs = static_cast<int>(*delay);
    return rule;
}

std::optional<FakeRepositoryServer::Misbehaviour> FakeRepositoryServer::misbehaviourNamed(const std::string& name) {
    for (const auto& [misbehaviour, text] : misbehaviourNames)
        if (name == text) return misbehaviour;
    return std::nullopt;
}

// Reads "<glob>=<name>[:<amount>[:<times>]]": "*.bin=cut:1000:1" drops one matching download after
// 1000 bytes. To give times, the amount must be given too, as an empty field is no number.
std::optional<FakeRepositoryServer::Rule> FakeRepositoryServer::parseMisbehaviour(const std::string& text) {
    auto parsed = globAndRest(text);
    if (!parsed) return std::nullopt;
    Rule rule = parsed->first;
    const std::vector<std::string> fields = splitAtColons(parsed->second);
    auto misbehaviour = misbehaviourNamed(fields[0]);
    if (!misbehaviour || fields.size() > 3) return std::nullopt;
    rule.misbehaviour = *misbehaviour;
    if (fields.size() > 1) {
        auto amount = wholeNumber(fields[1]);
        if (!amount || *amount < 0) return std::nullopt;
        rule.amount = *amount;
    }
    if (fields.size() > 2) {
        auto times = wholeNumber(fields[2]);
        // -1 stands for no limit, as takeRule() counts down only positive values.
        if (!times || *times < -1 || *times > std::numeric_limits<int>::max()) return std::nullopt;
        rule.times = static_cast<int>(*times);
    }
    return rule;
}

} // namespace testsupport
