/*
 * Checks the Azure chat client from its settings to its errors. The first test derives the request
 * address from stored settings without any server; the others send real HTTP requests to a fake
 * endpoint on the loopback interface, then look at the request it recorded or at what the client
 * makes of a scripted reply. Failures fall into three groups: incomplete settings, an HTTP error
 * status whose body is quoted up to 200 characters, and a successful status whose body cannot be
 * decoded.
 */
#include "app/services/llm/AzureOpenAIClient.h"

#include <gtest/gtest.h>
#include <set>

#include "app/services/llm/DecodingError.h"
#include "app/services/llm/LLMRouterError.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"
#include "tools/fake_azure/FakeAzureServer.h"

namespace parlora {
namespace {

TEST(AzureOpenAIClientTest, RequestAddressFromTheSettings) {
    struct Case {
        // Exactly one trailing slash is dropped from the endpoint, so "//" still leaves a double
        // slash in the address. An API version that was never stored gets the default, while a
        // stored empty one is used as it is. Endpoint, deployment and key are all required, and a
        // space in the deployment name gives no address. The scheme is matched without regard to
        // case but kept as typed.
        std::map<std::string, std::string> settings;
        std::optional<std::string> url;
    } cases[] = {
        {{{"azureEndpoint", "https://r.openai.azure.com"}, {"azureDeployment", "gpt"}, {"azureAPIKey", "k"}},
         "https://r.openai.azure.com/openai/deployments/gpt/chat/completions?api-version=2024-08-01-preview"},
        {{{"azureEndpoint", "https://r.openai.azure.com/"}, {"azureDeployment", "gpt"}, {"azureAPIKey", "k"},
          {"azureAPIVersion", "2025-01-01"}},
         "https://r.openai.azure.com/openai/deployments/gpt/chat/completions?api-version=2025-01-01"},
        {{{"azureEndpoint", "https://r.openai.azure.com//"}, {"azureDeployment", "gpt"}, {"azureAPIKey", "k"}},
         "https://r.openai.azure.com//openai/deployments/gpt/chat/completions?api-version=2024-08-01-preview"},
        {{{"azureEndpoint", "https://r"}, {"azureDeployment", "gpt"}, {"azureAPIKey", "k"}, {"azureAPIVersion", ""}},
         "https://r/openai/deployments/gpt/chat/completions?api-version="},
        {{{"azureEndpoint", "https://r"}, {"azureDeployment", "gpt"}}, std::nullopt},
        {{{"azureEndpoint", "https://r"}, {"azureAPIKey", "k"}}, std::nullopt},
        {{{"azureDeployment", "gpt"}, {"azureAPIKey", "k"}}, std::nullopt},
        {{{"azureEndpoint", "not a url"}, {"azureDeployment", "gpt"}, {"azureAPIKey", "k"}}, std::nullopt},
        {{{"azureEndpoint", "https://r"}, {"azureDeployment", "g p t"}, {"azureAPIKey", "k"}}, std::nullopt},
        // Only web addresses carry the key.
        {{{"azureEndpoint", "file://r"}, {"azureDeployment", "gpt"}, {"azureAPIKey", "k"}}, std::nullopt},
        {{{"azureEndpoint", "ftp://r.example"}, {"azureDeployment", "gpt"}, {"azureAPIKey", "k"}}, std::nullopt},
        {{{"azureEndpoint", "HTTP://r"}, {"azureDeployment", "gpt"}, {"azureAPIKey", "k"}},
         "HTTP://r/openai/deployments/gpt/chat/completions?api-version=2024-08-01-preview"},
    };
    for (const auto& c : cases) {
        // A new settings file for each case keeps keys of the previous case from filling a gap
        // that this one tests.
        testsupport::TempDir dir;
        platform::UserDefaults defaults(dir / "defaults.json");
        for (const auto& [k, v] : c.settings) defaults.set(k, v);
        AzureOpenAIClient client(defaults);
        EXPECT_EQ(client.chatURL(), c.url) << (c.url ? *c.url : "none");
        if (!c.url) {
            try {
                client.azureChat("p", std::nullopt, 0);
                // Without this line a call that returns normally would pass unnoticed, since the
                // checks sit in the catch block.
                ADD_FAILURE() << "no error for incomplete settings";
            } catch (const LLMRouterError& e) {
                EXPECT_EQ(e.kind(), LLMRouterError::Kind::azureNotConfigured);
                EXPECT_STREQ(e.what(), "Azure OpenAI ist nicht konfiguriert (Endpoint / Deployment / Schlüssel fehlen).");
            }
        }
    }
}

// Members are built in the order they are declared: the folder before the settings file in it, and
// the settings before the client that takes them. SetUp runs after that, so the client has to read
// the settings when it sends a request, not when it is constructed.
class AzureExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (server_.start() < 0) FAIL() << "cannot bind a loopback port for the fake Azure endpoint";
        // The extra slash sends each request through the trimming; the expected target in the next
        // test starts with a single one.
        defaults_.set("azureEndpoint", server_.baseUrl() + "/");
        defaults_.set("azureDeployment", "gpt-4o");
        defaults_.set("azureAPIKey", "test-key");
    }
    // Needs at least one recorded request, because back() on an empty list is undefined.
    nlohmann::json lastBody() { return nlohmann::json::parse(server_.requests().back().body); }

    testsupport::TempDir dir_;
    platform::UserDefaults defaults_{dir_ / "defaults.json"};
    testsupport::FakeAzureServer server_;
    AzureOpenAIClient client_{defaults_};
};

TEST_F(AzureExchangeTest, SendsTheChatRequest) {
    EXPECT_EQ(client_.azureChat(AzureOpenAIClient::kConnectionTestPrompt, std::nullopt, 0), "ok");
    auto request = server_.requests().back();
    EXPECT_EQ(request.target, "/openai/deployments/gpt-4o/chat/completions?api-version=2024-08-01-preview");
    EXPECT_EQ(request.headers["api-key"], "test-key");
    EXPECT_EQ(request.headers["Content-Type"], "application/json");
    EXPECT_EQ(lastBody(), (nlohmann::json{{"messages", {{{"role", "user"}, {"content", "Say 'ok' in one word."}}}},
                                         {"temperature", 0},
                                         {"max_tokens", 1500}}));

    // An empty system prompt is not the same as none: it still sends a system message, with empty
    // content.
    client_.azureChat("Frage", std::string(), 0.4f);
    EXPECT_EQ(lastBody()["messages"], (nlohmann::json{{{"role", "system"}, {"content", ""}},
                                                      {{"role", "user"}, {"content", "Frage"}}}));
    // 0.4f widened straight to double is about 0.400000006 and would not equal 0.4, so the client
    // has to send the short decimal value.
    EXPECT_EQ(lastBody()["temperature"], 0.4);
}

TEST_F(AzureExchangeTest, Replies) {
    // The text is 337 characters long, so the cut at 200 falls among the x's. It is plain ASCII,
    // which lets substr count bytes as characters.
    std::string longError = R"({"error":{"code":"429","message":")" + std::string(300, 'x') + R"("}})";
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> answer; // nothing: an error is expected
        // Full error text, or the marker "decode" where a DecodingError is expected; unused when
        // there is an answer.
        std::string message;
    } cases[] = {
        {429, longError, std::nullopt, "Generierung fehlgeschlagen: Azure HTTP 429: " + longError.substr(0, 200)},
        {500, "\xff\xfe broken", std::nullopt, "Generierung fehlgeschlagen: Azure HTTP 500: "},
        {503, "Überlastet", std::nullopt, "Generierung fehlgeschlagen: Azure HTTP 503: Überlastet"},
        {200, R"({"choices":[]})", "", ""},
        {200, R"({"choices":[{"message":{"content":"A"}},{"message":{"content":"B"}}]})", "A", ""},
        {200, R"({"choices":[{"message":{"content":null}}]})", std::nullopt, "decode"},
        {200, "not json", std::nullopt, "decode"},
    };
    for (const auto& c : cases) {
        // The reply text stays empty and the body is given raw, so broken UTF-8 and invalid JSON
        // reach the client unchanged.
        server_.setScript({"test-key", c.status, "", c.body});
        if (c.answer) {
            EXPECT_EQ(client_.azureChat("p", std::nullopt, 0), *c.answer);
        } else if (c.message == "decode") {
            EXPECT_THROW(client_.azureChat("p", std::nullopt, 0), DecodingError) << c.body;
        } else {
            try {
                client_.azureChat("p", std::nullopt, 0);
                ADD_FAILURE() << "no error for status " << c.status;
            } catch (const LLMRouterError& e) {
                EXPECT_EQ(e.kind(), LLMRouterError::Kind::generationFailed);
                EXPECT_EQ(e.what(), c.message);
            }
        }
    }
    // A 200-character cut counts characters, not bytes.
    server_.setScript({"test-key", 400, "", std::string(150, 'a') + std::string(100, 'a').replace(0, 0, "ä")});
    // The body is 150 a's, one ä and 100 more a's. 200 characters are 150 + 1 + 49; since ä takes
    // two bytes in UTF-8, a cut by bytes would keep only 48 of the last a's.
    try {
        client_.azureChat("p", std::nullopt, 0);
        ADD_FAILURE() << "no error for status 400";
    } catch (const LLMRouterError& e) {
        EXPECT_EQ(std::string(e.what()), "Generierung fehlgeschlagen: Azure HTTP 400: " + std::string(150, 'a') + "ä" +
                                             std::string(49, 'a'));
    }
    // Characters as a reader counts them: a CR LF line end is one, and so is a letter with its accent.
    struct Cut {
        const char* name;
        std::string unit;    // repeated to make the body
        std::size_t perUnit; // characters in one unit
    } cuts[] = {
        {"gateway page with CR LF line ends", "ab\r\n", 3},
        {"combining accents", "e\xCC\x81", 1},
        {"flags", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},
    };
    // 300 repeats exceed 200 characters even at one character per unit, so the cut applies in each
    // case.
    for (const auto& c : cuts) {
        std::string body;
        for (int i = 0; i < 300; ++i) body += c.unit;
        server_.setScript({"test-key", 502, "", body});
        std::string expected;
        // For the CR LF body 200 / 3 gives 66 whole units and a remainder of 2, which adds "ab".
        // The other units count as one character and leave no remainder, so substr never splits a
        // multi-byte sequence.
        for (std::size_t i = 0; i < 200 / c.perUnit; ++i) expected += c.unit;
        if (200 % c.perUnit) expected += c.unit.substr(0, 200 % c.perUnit); // "ab" of the next line
        try {
            client_.azureChat("p", std::nullopt, 0);
            ADD_FAILURE() << "no error for status 502";
        } catch (const LLMRouterError& e) {
            EXPECT_EQ(std::string(e.what()), "Generierung fehlgeschlagen: Azure HTTP 502: " + expected) << c.name;
        }
    }
}

} // namespace
} // namespace parlora
