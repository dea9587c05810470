#include "app/services/llm/OllamaServerAddress.h"

#include <gtest/gtest.h>

#include "app/services/llm/OllamaService.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;

TEST(OllamaServerAddressTest, AcceptsWhatAPersonTypesAndNamesWhatIsWrongWithTheRest)
{
    struct Case {
        std::string text;
        std::string serverAddress; // empty: refused
        std::string fault;         // part of the refusal
    } cases[] = {
        {"127.0.0.1:11434", "127.0.0.1:11434", {}},
        {"http://127.0.0.1:11434", "127.0.0.1:11434", {}},
        {"http://127.0.0.1:11434/", "127.0.0.1:11434", {}},
        {"HTTP://localhost:8080", "localhost:8080", {}},
        {" ollama-box.lan:11434 \n", "ollama-box.lan:11434", {}},
        {"http://[::1]:11434/", "[::1]:11434", {}},
        {"127.0.0.1:08080", "127.0.0.1:8080", {}},
        {"https://127.0.0.1:11434", {}, "nur http://"},
        {"ftp://127.0.0.1:11434", {}, "das Schema „ftp://“ wird nicht unterstützt"},
        {"127.0.0.1", {}, "der Port fehlt"},
        {"http://localhost/", {}, "der Port fehlt"},
        {"127.0.0.1:", {}, "der Port fehlt"},
        {":11434", {}, "der Host fehlt"},
        {"127.0.0.1:0", {}, "der Port „0“ ist keine Zahl von 1 bis 65535"},
        {"127.0.0.1:65536", {}, "der Port „65536“"},
        {"127.0.0.1:11434x", {}, "der Port „11434x“"},
        {"127.0.0.1:99999999999", {}, "der Port „99999999999“"},
        {"http://127.0.0.1:11434/api", {}, "nach dem Port darf nichts folgen („/api“)"},
        {"127.0.0.1:11434?x=1", {}, "nach dem Port darf nichts folgen („?x=1“)"},
        {"http://user:pw@127.0.0.1:11434", {}, "Zugangsdaten"},
        {"my host:11434", {}, "der Host „my host“ enthält Zeichen"},
        {"::1:11434", {}, "eckigen Klammern"},
        {"[::1:11434", {}, "nicht geschlossen"},
        {"[::1]", {}, "der Port fehlt"},
        {"[zz]:11434", {}, "keine IPv6-Adresse"},
        {"   ", {}, "leer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.serverAddress.empty()) {
            const auto address = OllamaServerAddress::parse(c.text);
            EXPECT_EQ(address.serverAddress, c.serverAddress);
            EXPECT_EQ(address.baseUrl, "http://" + c.serverAddress);
            continue;
        }
        try {
            OllamaServerAddress::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.kind(), OllamaError::Kind::addressUnusable);
            EXPECT_EQ(e.payload(), c.text);
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("Die Ollama-Adresse „" + c.text + "“ (PARLORA_OLLAMA_ADDRESS) ist nicht nutzbar: ", 0), 0U)
                << message;
            EXPECT_NE(message.find(c.fault), std::string::npos) << message;
        }
    }
}

class OllamaServerAtAnAddressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::FakeOllamaScript script;
        script.models = {"llama3.2:3b"};
        server = std::make_unique<testsupport::FakeOllamaServer>(script);
        ASSERT_GT(server->start(), 0) << "cannot bind a loopback port for the fake Ollama server";
    }
    std::unique_ptr<OllamaService> serviceAt(const std::string& address)
    {
        OllamaService::Options options;
        options.useServerAddress(address);
        options.binaryCandidates = {"/nonexistent/ollama"};
        options.foreignServerProbes = 0;
        options.ownServerProbes = 1;
        options.probePause = 1ms;
        return std::make_unique<OllamaService>(options);
    }
    std::string port() const { return std::to_string(server->port()); }

    std::unique_ptr<testsupport::FakeOllamaServer> server;
};

// "http://127.0.0.1:<port>" is how a person writes the address of a server that answers there.
TEST_F(OllamaServerAtAnAddressTest, AnAddressWithTheHttpSchemeReachesTheServerThatAnswersThere)
{
    for (const std::string& address : {"http://127.0.0.1:" + port(), "http://127.0.0.1:" + port() + "/", "127.0.0.1:" + port()}) {
        SCOPED_TRACE(address);
        auto service = serviceAt(address);
        EXPECT_EQ(service->options().serverAddress, "127.0.0.1:" + port()) << "what a started server would listen on";
        EXPECT_TRUE(service->isServerReachable());
        EXPECT_NO_THROW(service->ensureServerRunning());
        EXPECT_EQ(service->installedModels(), std::vector<std::string>{"llama3.2:3b"});
        EXPECT_EQ(service->generate("llama3.2:3b", "Hallo?", std::nullopt, std::nullopt, 0.4f, true, false), "Hallo");
    }
}

TEST_F(OllamaServerAtAnAddressTest, AnUnusableAddressIsReportedByNameAndNothingIsAsked)
{
    const std::string address = "https://127.0.0.1:" + port();
    auto service = serviceAt(address);
    EXPECT_FALSE(service->isServerReachable());
    EXPECT_TRUE(service->loadedModels().empty());
    const auto expectFault = [&](const std::function<void()>& call, const char* what) {
        try {
            call();
            ADD_FAILURE() << what << " did not fail";
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.kind(), OllamaError::Kind::addressUnusable) << what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("„" + address + "“"), std::string::npos) << what << ": " << e.what();
        }
    };
    expectFault([&] { service->ensureServerRunning(); }, "ensureServerRunning");
    expectFault([&] { service->installedModels(); }, "installedModels");
    expectFault([&] { service->pullModel("llama3.2:3b", std::nullopt, {}); }, "pullModel");
    for (bool ensureServer : {true, false})
        expectFault([&] { service->generate("llama3.2:3b", "Hallo?", std::nullopt, std::nullopt, 0.4f, ensureServer, false); },
                    ensureServer ? "generate" : "generate without starting");
    // A remote server named by the caller is still asked.
    EXPECT_EQ(service->installedModels(server->baseUrl()), std::vector<std::string>{"llama3.2:3b"});
    EXPECT_EQ(server->requests().size(), 1U) << "only the remote request reached the server";
}

} // namespace
} // namespace parlora
