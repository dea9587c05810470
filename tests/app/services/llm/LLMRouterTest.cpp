/*
 * Checks that a generation request goes to the backend named in the settings: the local Ollama
 * server, a remote one or Azure. Three fake servers listen on loopback ports, and each test
 * changes the stored settings, asks once or more through the same router and then looks at which
 * server recorded what. Different replies, "Hallo" locally and "remote" from the remote server,
 * show who answered.
 */
#include "app/services/llm/LLMRouter.h"

#include <gtest/gtest.h>

#include "app/services/llm/AzureOpenAIClient.h"
#include "app/services/llm/LLMSettings.h"
#include "app/services/llm/OllamaService.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"
#include "tools/fake_azure/FakeAzureServer.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace parlora {
namespace {

class LLMRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::FakeOllamaScript remoteScript;
        remoteScript.tokens = {"re", "mote"};
        remote_.setScript(remoteScript);
        if (local_.start() < 0 || remote_.start() < 0 || azure_.start() < 0)
            FAIL() << "cannot bind loopback ports for the fake servers";
        OllamaService::Options options;
        options.defaultHost = local_.baseUrl();
        // A path that does not exist keeps the service from finding an Ollama program to start on
        // the test machine.
        options.binaryCandidates = {"/nonexistent/ollama"};
        // Built here and not as a plain member, because its default host is the address of a
        // server that has to be started first.
        ollama_ = std::make_unique<OllamaService>(options);
        router_ = std::make_unique<LLMRouter>(defaults_, *ollama_, azureClient_);
        defaults_.set("azureEndpoint", azure_.baseUrl());
        defaults_.set("azureDeployment", "d");
        defaults_.set("azureAPIKey", "test-key");
    }
    // Collects streamed pieces in pieces_, which is not cleared between calls; a test that asks
    // twice sees the pieces of both.
    std::string ask(bool json = true) {
        GenerationRequest request{"Frage", "System", json, [this](const std::string& p) { pieces_.push_back(p); }, 0.4f, {}};
        return router_->routeGeneration(request);
    }

    // Destruction runs in reverse order, so the router goes before the service, client and
    // settings it was given.
    testsupport::TempDir dir_;
    platform::UserDefaults defaults_{dir_ / "defaults.json"};
    testsupport::FakeOllamaServer local_, remote_;
    testsupport::FakeAzureServer azure_;
    AzureOpenAIClient azureClient_{defaults_};
    std::unique_ptr<OllamaService> ollama_;
    std::unique_ptr<LLMRouter> router_;
    std::vector<std::string> pieces_;
};

TEST_F(LLMRouterTest, UnknownBackendAndDefaultModelGoToTheLocalServer) {
    defaults_.set("llmBackend", "somethingElse");
    EXPECT_EQ(ask(), "Hallo");
    EXPECT_EQ(pieces_, (std::vector<std::string>{"Hal", "lo"}));
    auto body = nlohmann::json::parse(local_.requestsTo("/api/generate").back().body);
    EXPECT_EQ(body["model"], "llama3.2:3b");
    EXPECT_EQ(body["system"], "System");
    EXPECT_EQ(body["format"], "json");
    EXPECT_EQ(body["options"]["temperature"], 0.4);
}

TEST_F(LLMRouterTest, RemoteBackendNeitherStartsNorChecksTheLocalServer) {
    defaults_.set("llmBackend", "remoteOllama");
    defaults_.set("remoteOllamaURL", remote_.baseUrl());
    defaults_.set("ollamaModel", "not-installed:1b");
    EXPECT_EQ(ask(), "remote");
    // The reply alone would not show a needless start or model check, so the recorded requests are
    // checked too. The model name passes through although no server lists it.
    EXPECT_TRUE(local_.requests().empty());
    EXPECT_TRUE(remote_.requestsTo("/api/tags").empty());
    EXPECT_EQ(nlohmann::json::parse(remote_.requestsTo("/api/generate").back().body)["model"], "not-installed:1b");

    // A stored empty address means the client's own default host, still without the check.
    defaults_.set("remoteOllamaURL", "");
    EXPECT_EQ(ask(), "Hallo");
    EXPECT_TRUE(local_.requestsTo("/api/tags").empty());

    // A missing address differs from an empty one: only the missing one reads as the standard
    // local address.
    defaults_.remove("remoteOllamaURL");
    EXPECT_EQ(LLMSettings::remoteOllamaURL(defaults_), "http://localhost:11434");
}

TEST_F(LLMRouterTest, AzureAnswersWholeWithoutJsonFormatOrTokens) {
    defaults_.set("llmBackend", "azureOpenAI");
    azure_.setScript({"test-key", 200, "Antwort", ""});
    EXPECT_EQ(ask(true), "Antwort");
    // Has to come before the second ask, whose local answer streams pieces into the same list.
    EXPECT_TRUE(pieces_.empty());
    auto body = nlohmann::json::parse(azure_.requests().back().body);
    EXPECT_FALSE(body.contains("response_format"));
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_TRUE(local_.requests().empty());

    // The next request follows a changed setting.
    defaults_.set("llmBackend", "localOllama");
    EXPECT_EQ(ask(), "Hallo");
    // Still the one request from before, so the second question did not reach Azure as well.
    EXPECT_EQ(azure_.requests().size(), 1u);
}

} // namespace
} // namespace parlora
