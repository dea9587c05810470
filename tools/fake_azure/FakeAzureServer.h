#pragma once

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

// What the fake Azure OpenAI endpoint answers to a chat-completion request.
struct FakeAzureScript {
    std::string apiKey = "test-key"; // a request with another "api-key" gets 401
    int status = 200;
    std::string answer = "ok";
    std::string body; // replaces the generated reply body when not empty

    static FakeAzureScript fromJson(const nlohmann::json& j);
};

struct AzureRequest {
    std::string target; // path and query as sent
    std::map<std::string, std::string> headers;
    std::string body;
};

// A fake Azure OpenAI chat-completion endpoint on 127.0.0.1:
// POST /openai/deployments/<deployment>/chat/completions?api-version=<version>.
class FakeAzureServer {
public:
    explicit FakeAzureServer(FakeAzureScript script = {});
    ~FakeAzureServer();
    FakeAzureServer(const FakeAzureServer&) = delete;
    FakeAzureServer& operator=(const FakeAzureServer&) = delete;

    int start(int port = 0); // returns the bound port, -1 when it cannot bind
    bool listenBlocking(int port);
    void stop();

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void setScript(FakeAzureScript script);
    std::vector<AzureRequest> requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    FakeAzureScript script_;
    std::vector<AzureRequest> requests_;
};

} // namespace testsupport
