/*
 * Serves scripted replies for Ollama's model listing, generate and pull routes, and records each
 * request it handles in memory and optionally in a log file. A handler records first, then works
 * on its own copy of the script, so a script set meanwhile affects later requests only. One mutex
 * guards the script, the request list and the stop flag. Scripted delays and stalls wait on a
 * condition variable, which lets stop() interrupt them.
 */
#include "tools/fake_ollama/FakeOllamaServer.h"

#include <chrono>
#include <fstream>

#include <httplib.h>

namespace testsupport {

namespace {

// An absent key leaves `out` at its default, while a value of the wrong type throws.
template <typename T>
void readIf(const nlohmann::json& j, const char* key, T& out) {
    if (j.contains(key)) out = j.at(key).get<T>();
}

} // namespace

FakeOllamaScript FakeOllamaScript::fromJson(const nlohmann::json& j) {
    FakeOllamaScript s;
    readIf(j, "models", s.models);
    readIf(j, "loaded", s.loaded);
    readIf(j, "tagsStatus", s.tagsStatus);
    readIf(j, "tagsDelayMs", s.tagsDelayMs);
    readIf(j, "tagsBody", s.tagsBody);
    readIf(j, "psBody", s.psBody);
    readIf(j, "generateStatus", s.generateStatus);
    readIf(j, "tokens", s.tokens);
    readIf(j, "generateLines", s.generateLines);
    readIf(j, "tokenDelayMs", s.tokenDelayMs);
    readIf(j, "malformedLine", s.malformedLine);
    readIf(j, "dropAfterLines", s.dropAfterLines);
    readIf(j, "stallAfterLines", s.stallAfterLines);
    readIf(j, "pullStatus", s.pullStatus);
    readIf(j, "pullLines", s.pullLines);
    readIf(j, "startupDelayMs", s.startupDelayMs);
    // Entries keep their file order, which decides between them when several match a prompt. An
    // entry without promptContains gets an empty string, which every prompt contains, so it
    // belongs last.
    if (j.contains("answers"))
        for (const auto& a : j.at("answers"))
            s.answers.push_back({a.value("promptContains", std::string()), a.value("tokens", std::vector<std::string>{})});
    return s;
}

nlohmann::json RecordedRequest::toJson() const {
    return {{"method", method}, {"path", path}, {"headers", headers}, {"body", body}};
}

// The inverse of toJson(). All four keys are required, and a missing one throws.
RecordedRequest RecordedRequest::fromJson(const nlohmann::json& j) {
    return {j.at("method").get<std::string>(), j.at("path").get<std::string>(),
            j.at("headers").get<std::map<std::string, std::string>>(), j.at("body").get<std::string>()};
}

// The routes are registered before any start call, so the first connection already finds them.
FakeOllamaServer::FakeOllamaServer(FakeOllamaScript script, std::string requestLogPath)
    : server_(std::make_unique<httplib::Server>()), logPath_(std::move(requestLogPath)), script_(std::move(script)) {
    install();
}

// The handlers and the listening thread use `this`, so they have to end before the members are
// destroyed.
FakeOllamaServer::~FakeOllamaServer() { stop(); }

int FakeOllamaServer::start(int port, const std::string& host) {
    if (port == 0)
        port_ = server_->bind_to_any_port(host);
    else
        port_ = server_->bind_to_port(host.c_str(), port) ? port : -1;
    // A failed bind returns before the thread is created, which leaves stop() nothing to join.
    if (port_ <= 0) return port_ = -1;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the loop runs, so do not hand out the port before.
    while (!server_->is_running()) std::this_thread::yield();
    return port_;
}

bool FakeOllamaServer::listenBlocking(int port, const std::string& host) {
    port_ = port;
    return server_->listen(host.c_str(), port);
}

// The order matters. The flag is set under the mutex so that a handler about to wait cannot miss
// the notification, and the lock is released because woken handlers need it. They are woken before
// the join because the listening thread ends only after its running handlers have returned.
// Nothing here clears the flag, so later waits end at once.
void FakeOllamaServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeOllamaServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeOllamaServer::setScript(FakeOllamaScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

FakeOllamaScript FakeOllamaServer::script() const {
    std::lock_guard lock(mutex_);
    return script_;
}

std::vector<RecordedRequest> FakeOllamaServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Filters a copy taken by requests(), so the lock is not held during the comparison. The path must
// match exactly, and it carries no query string.
std::vector<RecordedRequest> FakeOllamaServer::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

// Empties only the list in memory; lines already in the log file stay.
void FakeOllamaServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void FakeOllamaServer::record(const RecordedRequest& r) {
    // Held during the file write too, so lines from handlers running at the same time cannot mix.
    // The file is opened and closed for each request, so a reader finds every finished request in
    // it.
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    if (!logPath_.empty()) {
        std::ofstream out(logPath_, std::ios::app);
        out << r.toJson().dump() << '\n';
    }
}

// Returns true only when the whole time passed without a stop. A negative time waits for stop()
// and then gives false. The mutex is released while waiting, so other requests go on.
bool FakeOllamaServer::waitUnlessStopping(int ms) {
    std::unique_lock lock(mutex_);
    if (ms < 0) {
        stopCv_.wait(lock, [this] { return stopping_; });
        return false;
    }
    return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void FakeOllamaServer::install() {
    // Handlers take this lambda by copy, because they outlive install().
    auto capture = [this](const httplib::Request& req) {
        RecordedRequest r{req.method, req.path, {}, req.body};
        for (auto& [k, v] : req.headers) r.headers[k] = v;
        record(r);
    };

    server_->Get("/api/tags", [this, capture](const httplib::Request& req, httplib::Response& res) {
        capture(req);
        auto s = script();
        // The result is ignored: a stop shortens the delay, and the reply is still built.
        if (s.tagsDelayMs > 0) waitUnlessStopping(s.tagsDelayMs);
        nlohmann::json models = nlohmann::json::array();
        for (auto& m : s.models) models.push_back({{"name", m}, {"model", m}, {"size", 1234}});
        res.status = s.tagsStatus;
        // The scripted status goes with either body, so a failing status can carry a normal model
        // list.
        res.set_content(s.tagsBody.empty() ? nlohmann::json{{"models", models}}.dump() : s.tagsBody,
                        "application/json");
    });

    server_->Get("/api/ps", [this, capture](const httplib::Request& req, httplib::Response& res) {
        capture(req);
        auto s = script();
        nlohmann::json models = nlohmann::json::array();
        for (auto& m : s.loaded) models.push_back({{"name", m}, {"model", m}});
        res.set_content(s.psBody.empty() ? nlohmann::json{{"models", models}}.dump() : s.psBody, "application/json");
    });

    // Streams `lines` one per chunk, honouring the script's delay, cut and stall settings.
    auto streamLines = [this](httplib::Response& res, std::vector<std::string> lines, FakeOllamaScript s) {
        // The provider runs after the handler has returned, so it owns the lines and the script
        // copy. It writes all lines in one call and therefore ignores the offset. Returning false
        // breaks the connection off without the closing chunk, which the client sees as a cut
        // stream.
        res.set_chunked_content_provider(
            "application/x-ndjson", [this, lines = std::move(lines), s](size_t, httplib::DataSink& sink) {
                for (size_t i = 0; i < lines.size(); ++i) {
                    if (s.dropAfterLines >= 0 && static_cast<int>(i) == s.dropAfterLines) return false;
                    if (s.stallAfterLines >= 0 && static_cast<int>(i) == s.stallAfterLines) {
                        // Keeps the connection open and silent until stop() is called.
                        waitUnlessStopping(-1);
                        return false;
                    }
                    // The first line goes out at once, so three lines at 50 ms take about 100 ms.
                    if (i > 0 && s.tokenDelayMs > 0 && !waitUnlessStopping(s.tokenDelayMs)) return false;
                    std::string line = lines[i] + "\n";
                    if (!sink.write(line.data(), line.size())) return false;
                }
                sink.done();
                return true;
            });
    };

    server_->Post("/api/generate", [this, capture, streamLines](const httplib::Request& req, httplib::Response& res) {
        capture(req);
        auto s = script();
        // Parsing without exceptions gives a discarded value for bad JSON. That is not an object,
        // so model and prompt stay empty and the request is still answered.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        std::string model = body.is_object() ? body.value("model", std::string()) : std::string();
        std::string prompt = body.is_object() ? body.value("prompt", std::string()) : std::string();
        // Tested first, so a scripted failure also applies to unload and non-streaming requests.
        if (s.generateStatus < 200 || s.generateStatus > 299) {
            res.status = s.generateStatus;
            res.set_content(nlohmann::json{{"error", "scripted failure"}}.dump(), "application/json");
            return;
        }
        // An unload or warm-up request is answered at once, as the real server does.
        if (body.is_object() && (body.contains("keep_alive") && body["keep_alive"] == 0)) {
            res.set_content(nlohmann::json{{"model", model}, {"response", ""}, {"done", true}}.dump(),
                            "application/json");
            return;
        }
        // A request that leaves out "stream" counts as streaming.
        if (body.is_object() && body.value("stream", true) == false) {
            res.set_content(nlohmann::json{{"model", model}, {"response", "ok"}, {"done", true}}.dump(),
                            "application/json");
            return;
        }
        // Scripted lines are sent as they are; tokens, answers and malformedLine matter only when
        // there are none.
        std::vector<std::string> lines = s.generateLines;
        if (lines.empty()) {
            const std::vector<std::string>* tokens = &s.tokens;
            // The first answer whose text occurs in the prompt wins; without a match the script's
            // general tokens are used.
            for (auto& a : s.answers)
                if (prompt.find(a.promptContains) != std::string::npos) {
                    tokens = &a.tokens;
                    break;
                }
            for (auto& t : *tokens) lines.push_back(nlohmann::json{{"model", model}, {"response", t}, {"done", false}}.dump());
            // Comes after the tokens and before the closing "done" line: two tokens with this set
            // give four lines, the third of them broken.
            if (s.malformedLine) lines.push_back("this is not json {");
            lines.push_back(nlohmann::json{{"model", model}, {"response", ""}, {"done", true}}.dump());
        }
        res.status = 200;
        streamLines(res, std::move(lines), s);
    });

    server_->Post("/api/pull", [this, capture, streamLines](const httplib::Request& req, httplib::Response& res) {
        capture(req);
        auto s = script();
        res.status = s.pullStatus;
        // The lines are streamed whatever the status is, with the same delay, cut and stall
        // settings as generate.
        streamLines(res, s.pullLines, s);
    });
}

// Reads back what record() appended, one JSON object per line. A file that cannot be opened gives
// an empty list, while a line that is not valid JSON throws.
std::vector<RecordedRequest> readRequestLog(const std::string& path) {
    std::vector<RecordedRequest> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(RecordedRequest::fromJson(nlohmann::json::parse(line)));
    return out;
}

} // namespace testsupport
