#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace testsupport {

// One scripted answer of "/api/generate": chosen when the request's prompt contains `promptContains`.
struct FakeOllamaAnswer {
    std::string promptContains;
    std::vector<std::string> tokens;
};

// What the fake language-model server answers. Loaded from a JSON file by the `ollama` tool
// (member names as the fields below), or filled in directly by in-process tests.
struct FakeOllamaScript {
    std::vector<std::string> models{"llama3.2:3b"}; // "/api/tags"
    std::vector<std::string> loaded;                // "/api/ps"
    int tagsStatus = 200;
    int tagsDelayMs = 0;
    std::string tagsBody; // replaces the generated "/api/tags" body when not empty
    std::string psBody;   // replaces the generated "/api/ps" body when not empty
    int generateStatus = 200;
    std::vector<std::string> tokens{"Hal", "lo"}; // streamed pieces, then a final empty piece with done
    std::vector<FakeOllamaAnswer> answers;        // prompt-specific pieces, checked before `tokens`
    std::vector<std::string> generateLines;       // raw lines that replace the generated stream
    int tokenDelayMs = 0;
    bool malformedLine = false; // a line that is not JSON goes out before the final line
    int dropAfterLines = -1;    // the connection is cut after this many lines
    int stallAfterLines = -1;   // nothing more is sent after this many lines (the connection stays open)
    int pullStatus = 200;
    std::vector<std::string> pullLines{
        R"({"status":"pulling manifest"})",
        R"({"status":"downloading","total":1000,"completed":250})",
        R"({"status":"downloading","total":1000,"completed":1000})",
        R"({"status":"success"})"};
    int startupDelayMs = 0; // the `ollama` tool waits this long before it listens

    static FakeOllamaScript fromJson(const nlohmann::json& j);
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;

    nlohmann::json toJson() const;
    static RecordedRequest fromJson(const nlohmann::json& j);
};

// A fake Ollama server on 127.0.0.1: "/api/tags", "/api/ps", "/api/generate" and "/api/pull".
// Thread rule: all members may be called from any thread.
class FakeOllamaServer {
public:
    explicit FakeOllamaServer(FakeOllamaScript script = {}, std::string requestLogPath = {});
    ~FakeOllamaServer();
    FakeOllamaServer(const FakeOllamaServer&) = delete;
    FakeOllamaServer& operator=(const FakeOllamaServer&) = delete;

    // Binds to 127.0.0.1:port (0 = any free port) and serves on a thread of its own.
    // Returns the bound port, or -1 when the port cannot be bound.
    int start(int port = 0, const std::string& host = "127.0.0.1");
    // Serves on the calling thread until stop() or a signal ends the process.
    bool listenBlocking(int port, const std::string& host);
    void stop();

    int port() const { return port_; }
    std::string baseUrl() const;
    void setScript(FakeOllamaScript script);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clearRequests();

private:
    void install();
    void record(const RecordedRequest& r);
    FakeOllamaScript script() const;
    bool waitUnlessStopping(int ms);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    std::string logPath_;
    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    FakeOllamaScript script_;
    std::vector<RecordedRequest> requests_;
};

// Reads the requests that an `ollama` tool process appended to its log file (one JSON per line).
std::vector<RecordedRequest> readRequestLog(const std::string& path);

} // namespace testsupport
