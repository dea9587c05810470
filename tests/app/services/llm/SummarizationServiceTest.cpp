/*
 * Runs the summarization service against fake Ollama and Azure servers on loopback ports, and
 * checks both the results and the requests that reached the servers. A test scripts the fake
 * through serve(), which starts both servers and builds the Ollama service, the router and the
 * summarization service on top of each other. Settings go into defaults_ afterwards and still take
 * effect, as they are looked up when a summary is asked for. Failed summaries surface as
 * exceptions, whereas failed tag extraction gives an empty list.
 */
#include "app/services/llm/SummarizationService.h"

#include <gtest/gtest.h>

#include "app/services/llm/AzureOpenAIClient.h"
#include "app/services/llm/LLMRouter.h"
#include "app/services/llm/OllamaServerAddress.h"
#include "app/services/llm/OllamaService.h"
#include "app/services/llm/SummaryPrompt.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/NetError.h"
#include "platform/log/LogCapture.h"
#include "testing/TempDir.h"
#include "tools/fake_azure/FakeAzureServer.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace parlora {
namespace {

using testsupport::FakeOllamaScript;

// The words before the brace are deliberate: the JSON object has to be found inside a chatty
// answer.
const std::string kAnswer =
    R"(Hier: {"tldr":"Kurz","keyPoints":["A"],"actionItems":[{"description":"Bericht","assignee":"Anna"}],"decisions":[]})";

class SummarizationServiceTest : public ::testing::Test {
protected:
    // FAIL() returns from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
    // otherwise a test would go on with service_ still null.
    void serve(FakeOllamaScript script) {
        ollamaServer_.setScript(std::move(script));
        if (ollamaServer_.start() < 0 || azureServer_.start() < 0)
            FAIL() << "cannot bind loopback ports for the fake servers";
        useLocalAddress({});
    }
    // The services anew, with the local server's address as a person set it; empty: the fake server's.
    void useLocalAddress(const std::string& localAddress) {
        OllamaService::Options options;
        options.defaultHost = ollamaServer_.baseUrl();
        if (!localAddress.empty()) options.useServerAddress(localAddress);
        // A path that does not exist keeps the tests from starting an Ollama installed on the
        // machine.
        options.binaryCandidates = {"/nonexistent/ollama"};
        // All three are rebuilt together, in this order: the router is made from the Ollama
        // service, and the summarization service from both. Replacing only the first would leave
        // the others built on an object that is gone.
        ollama_ = std::make_unique<OllamaService>(options);
        router_ = std::make_unique<LLMRouter>(defaults_, *ollama_, azure_);
        service_ = std::make_unique<SummarizationService>(
            defaults_, *router_, *ollama_, [] { return SummaryTemplate{"Du fasst zusammen.", "Budget"}; },
            [this] { return now_; });
    }
    FakeOllamaScript answering(std::vector<std::string> installed, std::vector<std::string> tokens = {}) {
        FakeOllamaScript s;
        s.models = std::move(installed);
        // Without tokens of its own, a script streams kAnswer in two pieces. The first 20
        // characters are `Hier: {"tldr":"Kurz"`, which is not yet a complete object, so the pieces
        // must be joined before parsing.
        s.tokens = tokens.empty() ? std::vector<std::string>{kAnswer.substr(0, 20), kAnswer.substr(20)} : tokens;
        return s;
    }
    nlohmann::json generateBody() {
        auto r = ollamaServer_.requestsTo("/api/generate");
        // The latest request counts. With none sent the result is a null JSON value, so a
        // comparison with an expected field fails instead of the parse throwing.
        return r.empty() ? nlohmann::json() : nlohmann::json::parse(r.back().body);
    }

    testsupport::TempDir dir_;
    platform::UserDefaults defaults_{dir_ / "defaults.json"};
    testsupport::FakeOllamaServer ollamaServer_;
    testsupport::FakeAzureServer azureServer_;
    AzureOpenAIClient azure_{defaults_};
    // Members are destroyed in reverse order, so the service goes before the router, and both go
    // before the Ollama service, the defaults and the servers.
    std::unique_ptr<OllamaService> ollama_;
    std::unique_ptr<LLMRouter> router_;
    std::unique_ptr<SummarizationService> service_;
    Date now_ = std::chrono::system_clock::from_time_t(1'750'000'000);
    Transcript transcript_{{TranscriptSegment{{}, "Wir beschließen das Budget.", 61.9, 64, "Anna", {}}}, "DE-at"};
};

TEST_F(SummarizationServiceTest, SummarisesWithTheConfiguredModelAndStreamsProgress) {
    // The setting below says "llama3.2" without a tag, which has to match the installed
    // "llama3.2:latest".
    auto script = answering({"llama3.2:latest", "other:1b"});
    script.loaded = {"other:1b", "llama3.2:latest"};
    ASSERT_NO_FATAL_FAILURE(serve(script));
    defaults_.set("ollamaModel", "llama3.2");
    std::vector<std::pair<std::string, int>> progress;
    auto summary = service_->summarizeTranscript(transcript_, "Planung",
                                                 [&](const std::string& text, int n) { progress.emplace_back(text, n); });

    EXPECT_EQ(summary.tldr, "Kurz");
    ASSERT_EQ(summary.actionItems.size(), 1u);
    EXPECT_EQ(summary.actionItems[0].assignee, "Anna");
    // The answer has no such field; an action item starts out as open.
    EXPECT_FALSE(summary.actionItems[0].isCompleted);
    EXPECT_EQ(summary.generatedAt, now_);
    EXPECT_EQ(summary.modelUsed, "llama3.2") << "the configured name is recorded";
    EXPECT_EQ(defaults_.string("ollamaModel"), "llama3.2") << "a name without its tag leaves the setting alone";
    // Each call gets the whole text so far, not just the new piece, with the number of pieces: 20
    // characters with 1, then the full answer with 2.
    EXPECT_EQ(progress, (std::vector<std::pair<std::string, int>>{{kAnswer.substr(0, 20), 1}, {kAnswer, 2}}));

    // Every other loaded model was unloaded before the request, the one in use was kept.
    auto generates = ollamaServer_.requestsTo("/api/generate");
    ASSERT_EQ(generates.size(), 2u);
    // Unloading is itself a generate request, without a prompt and with keep_alive 0, which is why
    // two requests are expected above.
    EXPECT_EQ(nlohmann::json::parse(generates[0].body), (nlohmann::json{{"model", "other:1b"}, {"keep_alive", 0}}));
    auto body = nlohmann::json::parse(generates[1].body);
    // The expected text comes from the same builder, so this checks what is passed to it, not the
    // wording. "Budget" is the second string of the template; the first one is sent as the system
    // text.
    EXPECT_EQ(body["prompt"], SummaryPrompt::buildSummaryPrompt(transcript_.segments, "Planung", true, "Budget"));
    EXPECT_EQ(body["system"], "Du fasst zusammen.");
    EXPECT_EQ(body["format"], "json");
    EXPECT_EQ(body["options"]["temperature"], 0.2);
}

TEST_F(SummarizationServiceTest, AStopRequestEndsTheStreamedAnswer) {
    auto script = answering({"llama3.2:3b"}, {kAnswer.substr(0, 10), kAnswer.substr(10, 10), kAnswer.substr(20)});
    // The pause between pieces leaves time for the stop, requested during the first one, to act
    // before the second arrives.
    script.tokenDelayMs = 100;
    ASSERT_NO_FATAL_FAILURE(serve(script));
    std::stop_source stop;
    int pieces = 0;
    try {
        service_->summarizeTranscript(
            transcript_, "Planung",
            [&](const std::string&, int) {
                ++pieces;
                stop.request_stop();
            },
            stop.get_token());
        ADD_FAILURE() << "a stopped summary was read";
    } catch (const platform::NetError& e) {
        // A stop is reported as a cancelled request; the part already received is never returned
        // as a summary.
        EXPECT_EQ(e.kind(), platform::NetError::Kind::cancelled);
    }
    EXPECT_EQ(pieces, 1);
}

TEST_F(SummarizationServiceTest, FallsBackToTheFirstInstalledModel) {
    ASSERT_NO_FATAL_FAILURE(serve(answering({"qwen2.5:7b"})));
    defaults_.set("ollamaModel", "mistral:7b");
    platform::LogCapture log;
    auto summary = service_->summarizeTranscript(transcript_, "Planung");
    EXPECT_TRUE(log.contains("[Parlora] Configured model mistral:7b not installed — falling back to qwen2.5:7b"));
    // Unlike a name that merely lacks its tag, a missing model is replaced in the setting itself,
    // so later summaries use the replacement too.
    EXPECT_EQ(defaults_.string("ollamaModel"), "qwen2.5:7b");
    EXPECT_EQ(summary.modelUsed, "qwen2.5:7b");
    EXPECT_EQ(generateBody()["model"], "qwen2.5:7b");
}

TEST_F(SummarizationServiceTest, NoInstalledModelFailsBeforeAnyPrompt) {
    // The server answers but lists no models, which is a different failure from a server that
    // cannot be reached.
    ASSERT_NO_FATAL_FAILURE(serve(answering({})));
    try {
        service_->summarizeTranscript(transcript_, "Planung");
        ADD_FAILURE() << "summarised without a model";
    } catch (const SummaryError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(SummaryError::domain, "Parlora.Summary");
        EXPECT_STREQ(e.what(), "Kein Ollama-Modell installiert. Lade z.B. 'llama3.2:3b' in den Einstellungen.");
    }
    EXPECT_TRUE(ollamaServer_.requestsTo("/api/generate").empty());
    EXPECT_FALSE(defaults_.contains("ollamaModel"));
}

// The local server's address cannot be used: that is what the failed summary names, not a missing
// model, and nothing is asked anywhere.
TEST_F(SummarizationServiceTest, AnUnusableLocalAddressIsTheCauseOfTheFailure) {
    ASSERT_NO_FATAL_FAILURE(serve(answering({"llama3.2:3b"})));
    // One address is malformed, the other far too long, so that the message has to carry the
    // shortened form.
    for (const std::string& address : {std::string("htp:/127.0.0.1::11476x"), std::string(10000, 'h') + ":11434"}) {
        SCOPED_TRACE(address.substr(0, 40));
        useLocalAddress(address);
        const auto started = std::chrono::steady_clock::now();
        try {
            service_->summarizeTranscript(transcript_, "Planung");
            ADD_FAILURE() << "summarised without a usable address";
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.kind(), OllamaError::Kind::addressUnusable) << e.what();
            // rfind with position 0 matches only at the start, so the message must begin with the
            // address.
            EXPECT_EQ(std::string(e.what()).rfind("Die Ollama-Adresse „" + OllamaServerAddress::shortened(address) + "“", 0), 0U)
                << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "refused at once";
        // The fake is still the default host in the options, so an empty list shows that a bad
        // address does not fall back to it.
        EXPECT_TRUE(ollamaServer_.requests().empty());
        EXPECT_FALSE(defaults_.contains("ollamaModel")) << "no model was chosen in place of the configured one";
    }
}

TEST_F(SummarizationServiceTest, AzureSkipsTheModelCheckButRecordsTheModelSetting) {
    // With no local model installed, a model check would end in SummaryError; the summary succeeds
    // only if Azure bypasses it.
    ASSERT_NO_FATAL_FAILURE(serve(answering({})));
    defaults_.set("llmBackend", "azureOpenAI");
    defaults_.set("azureEndpoint", azureServer_.baseUrl());
    defaults_.set("azureDeployment", "d");
    defaults_.set("azureAPIKey", "test-key");
    azureServer_.setScript({"test-key", 200, kAnswer, ""});
    auto summary = service_->summarizeTranscript(transcript_, "Planung");
    EXPECT_EQ(summary.tldr, "Kurz");
    // This is the default of the local model setting, as none was set here, and not the Azure
    // deployment "d".
    EXPECT_EQ(summary.modelUsed, "llama3.2:3b");
    EXPECT_TRUE(ollamaServer_.requests().empty());
}

TEST_F(SummarizationServiceTest, Tags) {
    ASSERT_NO_FATAL_FAILURE(serve(answering({"llama3.2:3b"})));
    struct Case {
        // Tags are trimmed and empty ones dropped, while duplicates and inner spaces stay. An
        // answer without JSON, with its only closing brace before the opening one, or without a
        // "tags" key gives an empty list rather than an exception.
        FakeOllamaScript script;
        std::vector<std::string> tags;
    } cases[] = {
        {answering({"llama3.2:3b"}, {R"(Tags: {"tags": [" Budget\t", "", "Q3", "Q3", "two words"]} fertig)"}),
         {"Budget", "Q3", "Q3", "two words"}},
        {answering({"llama3.2:3b"}, {"Budget, Q3"}), {}},
        {answering({"llama3.2:3b"}, {R"(} {"tags": ["x"])"}), {}},
        {answering({"llama3.2:3b"}, {R"({"labels": ["x"]})"}), {}},
        {answering({}, {R"({"tags": ["x"]})"}), {}}, // the request fails: no model
    };
    std::vector<TranscriptSegment> many(200, TranscriptSegment{{}, "Text", 0, 1, std::nullopt, {}});
    for (auto& c : cases) {
        // The running server takes the new script, so neither it nor the services are built again
        // for each case.
        ollamaServer_.setScript(c.script);
        EXPECT_EQ(service_->extractMeetingTags(many, "Titel"), c.tags);
    }
    // Every case asks with the same segments and title, so the prompt to expect does not depend on
    // which request came last.
    auto body = generateBody();
    EXPECT_EQ(body["prompt"], SummaryPrompt::buildTagPrompt(many, "Titel"));
    EXPECT_EQ(body["system"], "Du bist ein präziser Klassifikator. Antworte nur als JSON.");
    // Lower than the 0.2 used for summaries.
    EXPECT_EQ(body["options"]["temperature"], 0.1);
}

} // namespace
} // namespace parlora
