/*
 * Runs a scripted chat-completion endpoint on an HTTP server, either on its own thread or on the
 * caller's. Each request is recorded and answered from a copy of the current script. Handlers run
 * on the server's threads, so the script and the request list are shared under one mutex.
 */
#include "tools/fake_azure/FakeAzureServer.h"

#include <httplib.h>

namespace testsupport {

// A missing key keeps the default that the struct declares.
FakeAzureScript FakeAzureScript::fromJson(const nlohmann::json& j) {
    FakeAzureScript s;
    s.apiKey = j.value("apiKey", s.apiKey);
    s.status = j.value("status", s.status);
    s.answer = j.value("answer", s.answer);
    s.body = j.value("body", s.body);
    return s;
}

FakeAzureServer::FakeAzureServer(FakeAzureScript script)
    : server_(std::make_unique<httplib::Server>()), script_(std::move(script)) {
    server_->Post(R"(/openai/deployments/([^/]+)/chat/completions)",
                  [this](const httplib::Request& req, httplib::Response& res) {
                      FakeAzureScript s;
                      {
                          // Recording and copying the script share one lock, so the answer is
                          // built from one consistent script without holding the mutex. Requests
                          // refused below for their key are recorded as well.
                          std::lock_guard lock(mutex_);
                          AzureRequest r{req.target, {}, req.body};
                          for (auto& [k, v] : req.headers) r.headers[k] = v;
                          requests_.push_back(std::move(r));
                          s = script_;
                      }
                      if (req.get_header_value("api-key") != s.apiKey) {
                          res.status = 401;
                          res.set_content(R"({"error":{"code":"401","message":"Access denied due to invalid subscription key."}})",
                                          "application/json");
                          return;
                      }
                      res.status = s.status;
                      // A scripted body is sent as it stands and `answer` is ignored. The status
                      // applies either way, so a 500 without a body still carries the
                      // completion-shaped reply.
                      if (!s.body.empty()) {
                          res.set_content(s.body, "application/json");
                          return;
                      }
                      nlohmann::json reply = {
                          {"id", "chatcmpl-test"},
                          {"object", "chat.completion"},
                          {"choices", {{{"index", 0}, {"finish_reason", "stop"},
                                        {"message", {{"role", "assistant"}, {"content", s.answer}}}}}}};
                      res.set_content(reply.dump(), "application/json");
                  });
}

FakeAzureServer::~FakeAzureServer() { stop(); }

int FakeAzureServer::start(int port) {
    // Binding happens on the calling thread, so a port in use is reported as -1 before a thread
    // exists.
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) return port_ = -1;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the loop runs, so do not hand out the port before.
    while (!server_->is_running()) std::this_thread::yield();
    return port_;
}

// Does not return while the server is listening; stopping it takes a call from another thread.
bool FakeAzureServer::listenBlocking(int port) {
    port_ = port;
    return server_->listen("127.0.0.1", port);
}

void FakeAzureServer::stop() {
    server_->stop();
    // joinable() is false after listenBlocking() or an earlier stop(), so the destructor can call
    // this again.
    if (thread_.joinable()) thread_.join();
}

void FakeAzureServer::setScript(FakeAzureScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

// Returns a copy, so the caller can go through it while handlers keep appending.
std::vector<AzureRequest> FakeAzureServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace testsupport
