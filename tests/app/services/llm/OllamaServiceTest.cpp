/*
 * Checks what OllamaService sends over HTTP and how it reads the answers, against a fake server
 * whose replies each test scripts. In the fixture tests serve() comes first: it starts the server
 * and builds a service with that server as default host; some tests then swap the script and
 * compare results with the recorded requests. Failures are told apart by type: OllamaError for
 * what the server or model refuses, NetError for a broken or stalled connection, DecodingError for
 * a model list that cannot be read. The catalogue and name-matching tests call static functions
 * and need no server.
 */
#include "app/services/llm/OllamaService.h"

#include <future>
#include <gtest/gtest.h>
#include <set>

#include "app/services/llm/DecodingError.h"
#include "platform/net/NetError.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeOllamaScript;
using testsupport::FakeOllamaServer;

// Both pointers are empty until serve() has run. The service is declared after the server and is
// therefore destroyed before it.
class OllamaServiceTest : public ::testing::Test {
protected:
    void serve(FakeOllamaScript script = {}) {
        server_ = std::make_unique<FakeOllamaServer>(std::move(script));
        // FAIL() leaves only this function, so callers wrap serve() in ASSERT_NO_FATAL_FAILURE;
        // without that they would go on with an empty `service_`.
        if (server_->start() < 0) FAIL() << "cannot bind a loopback port for the fake Ollama server";
        OllamaService::Options options;
        options.defaultHost = server_->baseUrl();
        options.binaryCandidates = {"/nonexistent/ollama"};
        // Kept short because the test with a stalled stream waits for this time to run out.
        options.generationIdleTimeout = 1s;
        service_ = std::make_unique<OllamaService>(options);
    }
    nlohmann::json lastBody(const std::string& path) {
        auto requests = server_->requestsTo(path);
        // Without a request the result is a JSON null, so the comparison in the test fails with a
        // readable message instead of reading the back of an empty list.
        return requests.empty() ? nlohmann::json() : nlohmann::json::parse(requests.back().body);
    }
    std::set<std::string> members(const nlohmann::json& j) {
        // The set of names is compared as a whole, so a member sent without need fails the test
        // just as a missing one does.
        std::set<std::string> keys;
        for (auto& [k, v] : j.items()) keys.insert(k);
        return keys;
    }

    std::unique_ptr<FakeOllamaServer> server_;
    std::unique_ptr<OllamaService> service_;
};

TEST_F(OllamaServiceTest, StreamsPiecesToTheCallbackAndReturnsTheWholeAnswer) {
    FakeOllamaScript script;
    script.models = {"llama3.2:latest"};
    script.tokens = {"Hal", "lo"};
    ASSERT_NO_FATAL_FAILURE(serve(script));
    std::vector<std::string> pieces;
    auto answer = service_->generate("llama3.2", "Sag hallo", std::nullopt, std::nullopt, 0.2f, true, false,
                                     [&](const std::string& p) { pieces.push_back(p); });
    EXPECT_EQ(answer, "Hallo");
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hal", "lo"}));

    auto body = lastBody("/api/generate");
    EXPECT_EQ(members(body), (std::set<std::string>{"model", "prompt", "stream", "options", "keep_alive"}));
    // A name without a tag stands for ":latest"; the request carries the installed full name.
    EXPECT_EQ(body["model"], "llama3.2:latest");
    EXPECT_EQ(body["prompt"], "Sag hallo");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["keep_alive"], "10m");
    // The service takes a float, and 0.2f widened to double is about 0.200000003, which would not
    // equal 0.2 here. The request therefore has to carry the short decimal value.
    EXPECT_EQ(body["options"], (nlohmann::json{{"temperature", 0.2}}));
}

TEST_F(OllamaServiceTest, SystemTextAndJsonFormatAreSentWhenAsked) {
    ASSERT_NO_FATAL_FAILURE(serve());
    // An empty system text is still a given one and is sent as ""; std::nullopt leaves the member
    // out, as the test before shows. The format member appears because the last argument asks for
    // JSON.
    service_->generate("llama3.2:3b", "p", std::string(), std::nullopt, 0.5f, false, true);
    auto body = lastBody("/api/generate");
    EXPECT_EQ(members(body), (std::set<std::string>{"model", "prompt", "stream", "options", "keep_alive", "system", "format"}));
    EXPECT_EQ(body["system"], "");
    EXPECT_EQ(body["format"], "json");
}

TEST_F(OllamaServiceTest, StreamLinesAreReadUpToTheDoneLine) {
    // In the first case the line that carries "done" still adds its own piece, so the answer is
    // "ab", and the "c" after it is not read. "[1,2]" is valid JSON but no object, and is skipped
    // like the text that cannot be decoded.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string answer;
    } cases[] = {
        {"skips undecodable lines and stops at done",
         {R"({"response":"a"})", "not json", "", "[1,2]", R"({"response":"b","done":true})", R"({"response":"c"})"},
         "ab"},
        {"returns what it gathered without a done line", {R"({"response":"x"})", R"({"response":"y"})"}, "xy"},
        {"ignores empty pieces and other members", {R"({"response":"","model":"m"})", R"({"done":true})"}, ""},
    };
    ASSERT_NO_FATAL_FAILURE(serve());
    for (const auto& c : cases) {
        FakeOllamaScript script;
        script.generateLines = c.lines;
        server_->setScript(script);
        int calls = 0;
        // The empty host skips the check for installed models, so the made-up name "m" gets as far
        // as the stream.
        EXPECT_EQ(service_->generate("m", "p", std::nullopt, "", 0, false, false, [&](auto&) { ++calls; }), c.answer)
            << c.name;
        // Each non-empty piece in the cases is one character long, so the length of the answer is
        // also the number of calls expected; an empty piece must not cause one.
        EXPECT_EQ(calls, static_cast<int>(c.answer.size())) << c.name;
    }
}

TEST_F(OllamaServiceTest, FailuresOfTheGeneration) {
    ASSERT_NO_FATAL_FAILURE(serve());
    // The host decides the path: std::nullopt looks for the model among the installed ones first,
    // while an empty text goes straight to the generation.
    auto generateWith = [&](FakeOllamaScript script, std::optional<std::string> host) {
        server_->setScript(std::move(script));
        service_->generate("llama3.2:3b", "p", std::nullopt, host, 0, false, false);
    };
    FakeOllamaScript notFound;
    notFound.generateStatus = 404;
    try {
        generateWith(notFound, "");
        ADD_FAILURE() << "no error for HTTP 404";
    } catch (const OllamaError& e) {
        EXPECT_EQ(e.kind(), OllamaError::Kind::generationFailed);
        EXPECT_STREQ(e.what(), "Generierung fehlgeschlagen: HTTP 404");
    }

    FakeOllamaScript noModels;
    noModels.models = {};
    try {
        generateWith(noModels, std::nullopt);
        ADD_FAILURE() << "no error for a missing model";
    } catch (const OllamaError& e) {
        EXPECT_EQ(e.kind(), OllamaError::Kind::modelNotFound);
        EXPECT_STREQ(e.what(),
                     "Modell 'llama3.2:3b' nicht installiert. Lade es im Setup oder via 'ollama pull llama3.2:3b'.");
    }
    // The one request counted is that of the 404 case above; the missing model has added none.
    EXPECT_TRUE(server_->requestsTo("/api/generate").size() == 1u) << "no generation request without the model";

    // A host given, even empty, skips the model check.
    generateWith(noModels, "");
    EXPECT_EQ(server_->requestsTo("/api/generate").size(), 2u);

    FakeOllamaScript cut;
    cut.tokens = {"a", "b", "c"};
    // The connection breaks after two of three lines, which must throw. A stream that ends in good
    // order without a done line is different: it returns what was gathered, as the test of the
    // stream lines shows.
    cut.dropAfterLines = 2;
    EXPECT_THROW(generateWith(cut, ""), platform::NetError) << "a server that stops mid-stream";

    FakeOllamaScript stalled;
    stalled.tokens = {"a", "b", "c"};
    // The server sends one line and then stays silent with the connection open, so the idle time
    // of one second set in serve() has to end the wait.
    stalled.stallAfterLines = 1;
    try {
        generateWith(stalled, "");
        ADD_FAILURE() << "no error for a stalled stream";
    } catch (const platform::NetError& e) {
        EXPECT_EQ(e.kind(), platform::NetError::Kind::timeout);
    }
}

// A model that fails mid-answer reports it in a line of its own; the answer so far is no answer.
TEST_F(OllamaServiceTest, AnErrorLineInTheStreamFailsTheGenerationAfterThePiecesSoFar) {
    // An error given as text is quoted as it is, and one given as an object is written out as
    // JSON. The third is nested 100000 levels deep and is refused for its depth, so its content
    // never becomes part of the message.
    struct Case {
        const char* name;
        std::string errorLine;
        std::string message;
    } cases[] = {
        {"server text", R"({"error":"model runner has unexpectedly stopped"})",
         "Generierung fehlgeschlagen: model runner has unexpectedly stopped"},
        {"structured error", R"({"error":{"code":500}})", R"(Generierung fehlgeschlagen: {"code":500})"},
        {"nested past any answer", "{\"error\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "Generierung fehlgeschlagen: the server sent a line nested deeper than 256 levels"},
    };
    ASSERT_NO_FATAL_FAILURE(serve());
    for (const auto& c : cases) {
        FakeOllamaScript script;
        // The line after the error claims a regular end. It must neither turn the failure into an
        // answer nor deliver its piece.
        script.generateLines = {R"({"response":"Zwischen"})", R"({"response":"stand"})", c.errorLine,
                                R"({"response":"nie","done":true})"};
        server_->setScript(script);
        std::vector<std::string> pieces;
        try {
            service_->generate("m", "p", std::nullopt, "", 0, false, false,
                               [&](const std::string& p) { pieces.push_back(p); });
            ADD_FAILURE() << c.name << ": a cut answer passed for a whole one";
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.kind(), OllamaError::Kind::generationFailed) << c.name;
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
        // Pieces handed over before the error cannot be taken back, so a caller that shows them
        // has to expect an exception after them.
        EXPECT_EQ(pieces, (std::vector<std::string>{"Zwischen", "stand"})) << c.name;
    }
}

TEST_F(OllamaServiceTest, ModelListsAndProbe) {
    FakeOllamaScript script;
    // Listed out of alphabetical order on purpose of the check below: the service keeps the order
    // of the server.
    script.models = {"b:1", "a:2"};
    // An entry without "name" is left out of the loaded models, whereas the same gap in the list
    // of installed models is a decoding error, as the third case below shows.
    script.psBody = R"({"models":[{"name":"a"},{"model":"nameless"}]})";
    ASSERT_NO_FATAL_FAILURE(serve(script));
    EXPECT_TRUE(service_->isServerReachable());
    EXPECT_EQ(service_->installedModels(), (std::vector<std::string>{"b:1", "a:2"}));
    EXPECT_EQ(service_->loadedModels(), std::vector<std::string>{"a"});

    // Reachable and readable are separate questions. "{}" with status 200 counts as a server that
    // answers, yet its list cannot be decoded; status 500 makes the probe say no, while the list
    // call fails on the body.
    struct Case {
        std::string tagsBody;
        int tagsStatus;
        bool reachable;
        std::optional<std::vector<std::string>> installed; // nothing: decoding error
    } cases[] = {
        {R"({"models":[]})", 200, true, std::vector<std::string>{}},
        {"{}", 200, true, std::nullopt},
        {R"({"models":[{"model":"x"}]})", 200, true, std::nullopt},
        {R"({"error":"boom"})", 500, false, std::nullopt},
        {R"({"models":[{"name":"m"}]})", 204, false, std::nullopt}, // 204 carries no body
    };
    for (const auto& c : cases) {
        FakeOllamaScript s;
        s.tagsBody = c.tagsBody;
        s.tagsStatus = c.tagsStatus;
        // The loaded models are a mere status query: a body that cannot be read gives an empty
        // list, not an exception.
        s.psBody = "not json";
        server_->setScript(s);
        EXPECT_EQ(service_->isServerReachable(server_->baseUrl()), c.reachable) << c.tagsBody;
        if (c.installed)
            EXPECT_EQ(service_->installedModels(server_->baseUrl()), *c.installed) << c.tagsBody;
        else
            EXPECT_THROW(service_->installedModels(server_->baseUrl()), DecodingError) << c.tagsBody;
        EXPECT_TRUE(service_->loadedModels().empty());
    }
    EXPECT_FALSE(service_->isServerReachable("http://127.0.0.1:1"));
    // A text that is no address gives false like a server that does not answer, so callers of the
    // probe need no handler for it.
    EXPECT_FALSE(service_->isServerReachable("not a url"));
}

// An address typed with a trailing slash or a blank still reaches the server's own paths.
TEST_F(OllamaServiceTest, AHostIsReadWithoutTrailingSlashesOrBlanks) {
    FakeOllamaScript script;
    script.models = {"a:1"};
    ASSERT_NO_FATAL_FAILURE(serve(script));
    const std::string base = server_->baseUrl();
    // Blanks go first and slashes after, so "  base/ \n" comes down to the base. A host of just
    // "/" is empty after that and falls back to the default, as an empty text or none does.
    struct Case {
        std::optional<std::string> host;
        std::string address;
    } cases[] = {
        {base, base},
        {base + "/", base},
        {base + "//", base},
        {"  " + base + "/ \n", base},
        {std::string(), base}, // the default host, which is the fake server here
        {std::string("/"), base},
        {std::nullopt, base},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(service_->baseAddress(c.host), c.address) << c.host.value_or("(none)");
        const auto before = server_->requestsTo("/api/tags").size();
        EXPECT_TRUE(service_->isServerReachable(c.host)) << c.host.value_or("(none)");
        EXPECT_EQ(service_->installedModels(base + "/"), std::vector<std::string>{"a:1"});
        // The probe and the list add one request each. Counting those to exactly "/api/tags" would
        // expose a doubled slash, since a request to "//api/tags" is a different path.
        EXPECT_EQ(server_->requestsTo("/api/tags").size(), before + 2) << c.host.value_or("(none)");
    }
}

TEST_F(OllamaServiceTest, WarmUpAndUnload) {
    FakeOllamaScript script;
    script.models = {"gemma3:4b", "gemma3:latest"};
    ASSERT_NO_FATAL_FAILURE(serve(script));
    // A model that is not installed is passed over without an exception and without a request.
    service_->warmUpModel("mistral:7b");
    EXPECT_TRUE(server_->requestsTo("/api/generate").empty());

    // Two installed models share this name. The bare name stands for ":latest", so the second is
    // chosen although the other is listed first.
    service_->warmUpModel("gemma3");
    auto warm = lastBody("/api/generate");
    // The prompt is a token one and "num_predict" limits the answer to a single token, because the
    // point is to have the model loaded. The whole body is compared, so no further member may
    // creep in.
    EXPECT_EQ(warm, (nlohmann::json{{"model", "gemma3:latest"}, {"prompt", "hi"}, {"stream", false},
                                    {"options", {{"num_predict", 1}}}, {"keep_alive", "10m"}}));

    service_->unloadModel("gemma3:4b");
    auto unload = lastBody("/api/generate");
    // A keep_alive of 0 tells Ollama to drop the model at once. It is sent as a number, while the
    // other requests carry the text "10m", and no prompt goes with it.
    EXPECT_EQ(unload, (nlohmann::json{{"model", "gemma3:4b"}, {"keep_alive", 0}}));
    EXPECT_TRUE(unload["keep_alive"].is_number());
}

TEST_F(OllamaServiceTest, PullReportsProgressAndFailsOnARefusedDownload) {
    FakeOllamaScript script;
    // The expected reports follow from these lines: 250 of 1000 gives 0.25 with an empty status, a
    // total of 0 gives 0.0 without a division, 1700 of 1000 is held at 1.0 and -5 at 0.0. The line
    // "garbage" gives no report, and the closing "fertig" is added by the service.
    script.pullLines = {R"({"status":"pulling manifest"})", R"({"total":1000,"completed":250})",
                        R"({"status":"verifying","total":0})", "garbage",
                        R"({"status":"downloading","total":1000,"completed":1000})",
                        R"({"status":"downloading","total":1000,"completed":1700})",
                        R"({"status":"odd","total":1000,"completed":-5})"};
    ASSERT_NO_FATAL_FAILURE(serve(script));
    std::vector<std::pair<double, std::string>> reports;
    auto record = [&](double f, const std::string& s) { reports.emplace_back(f, s); };
    service_->pullModel("gemma3:4b", std::nullopt, record);
    EXPECT_EQ(reports, (std::vector<std::pair<double, std::string>>{
                           {0.0, "pulling manifest"}, {0.25, ""}, {0.0, "verifying"}, {1.0, "downloading"},
                           {1.0, "downloading"}, {0.0, "odd"}, {1.0, "fertig"}}))
        << "progress stays between 0 and 1 whatever the server counts";
    EXPECT_EQ(lastBody("/api/pull"), (nlohmann::json{{"name", "gemma3:4b"}, {"stream", true}}));

    // Status 200 alone does not mean success, since the error may come in a later line. With
    // status 500 the server's own text is preferred, and the bare status is named when the body
    // offers none.
    struct Case {
        int status;
        std::vector<std::string> lines;
        std::string message;
    } failures[] = {
        {200, {R"({"status":"pulling manifest"})", R"({"error":"pull model manifest: file does not exist"})"},
         "Modell-Download fehlgeschlagen: pull model manifest: file does not exist"},
        {500, {R"({"error":"disk full"})"}, "Modell-Download fehlgeschlagen: disk full"},
        {500, {"oops"}, "Modell-Download fehlgeschlagen: HTTP 500"},
        // From any configured host: a line that would overflow the stack when its error is written out.
        {200, {"{\"error\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
         "Modell-Download fehlgeschlagen: the server sent a line nested deeper than 256 levels"},
    };
    for (const auto& c : failures) {
        FakeOllamaScript s;
        s.pullStatus = c.status;
        s.pullLines = c.lines;
        server_->setScript(s);
        // The callback keeps adding to the same list, so the "fertig" of an earlier download would
        // otherwise fail the check at the end of the loop.
        reports.clear();
        try {
            service_->pullModel("nope:1b", server_->baseUrl(), record);
            ADD_FAILURE() << "a refused download counted as finished";
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.kind(), OllamaError::Kind::pullFailed);
            EXPECT_EQ(e.what(), c.message);
        }
        for (auto& r : reports) EXPECT_NE(r.second, "fertig");
    }
}

TEST_F(OllamaServiceTest, AStatusProbeNeverWaitsBehindAGeneration) {
    FakeOllamaScript script;
    script.stallAfterLines = 1;
    ASSERT_NO_FATAL_FAILURE(serve(script));
    // Copies the options of the fixture's service, so this one talks to the same server. The idle
    // time is raised from 1 to 30 seconds so that the generation is still waiting while the probes
    // run.
    OllamaService::Options options = service_->options();
    options.generationIdleTimeout = 30s;
    OllamaService service(options);
    // The promise and the service are declared before the future, so they outlive the worker: the
    // future from std::async waits for its thread when it is destroyed. The promise can be set
    // once, which fits a stream that stalls after one line.
    std::promise<void> firstPiece;
    auto generation = std::async(std::launch::async, [&] {
        // The stalled stream is cut when the server stops, so an exception is the expected end
        // here; its type is the subject of other tests.
        try {
            service.generate("llama3.2:3b", "p", std::nullopt, std::nullopt, 0, true, false,
                             [&](const std::string&) { firstPiece.set_value(); });
        } catch (const std::exception&) {
        }
    });
    ASSERT_EQ(firstPiece.get_future().wait_for(10s), std::future_status::ready);
    // The generation is now waiting for the server: the probe and the lists still answer.
    EXPECT_TRUE(service.isServerReachable());
    EXPECT_EQ(service.installedModels(), std::vector<std::string>{"llama3.2:3b"});
    server_->stop(); // ends the stalled stream
    // Joins the worker, which can finish now that the server has closed the stream.
    generation.get();
}

TEST(OllamaServiceCatalogTest, SevenRowsWithOneRecommended) {
    const auto& catalog = OllamaService::modelCatalog();
    ASSERT_EQ(catalog.size(), 7u);
    EXPECT_EQ(catalog.front().tag, "gemma3:4b");
    EXPECT_EQ(std::count_if(catalog.begin(), catalog.end(), [](auto& r) { return r.isRecommended; }), 1);
    EXPECT_EQ(catalog[6].description, "Beste Llama-Qualität — braucht 16 GB+ RAM.");
    EXPECT_EQ(catalog[0].displayName, "Gemma 3 · 4B");
    // A changed size makes the rows unequal while the id stays the same, so use the id to
    // recognise a model and the comparison to notice changed details.
    auto other = catalog[0];
    other.sizeGB = 9.9;
    EXPECT_NE(other, catalog[0]);
    EXPECT_EQ(other.id(), catalog[0].id());
}

TEST(OllamaServiceCatalogTest, InstalledModelMatch) {
    // An exact name wins wherever it stands in the list. After that a missing tag and ":latest"
    // count as equal in both directions. Other tags do not stand in for each other: "llama3.2"
    // does not match "llama3.2:3b", and a common beginning, as in "llama3.2:3b-instruct", is no
    // match either.
    struct Case {
        std::vector<std::string> installed;
        std::string model;
        std::optional<std::string> match;
    } cases[] = {
        {{"llama3.2:latest"}, "llama3.2", "llama3.2:latest"},
        {{"llama3.2"}, "llama3.2:latest", "llama3.2"},
        {{"llama3.2:1b", "llama3.2"}, "llama3.2", "llama3.2"},
        {{"llama3.2:1b", "llama3.2:latest", "llama3.2"}, "llama3.2", "llama3.2"},
        // The server lists the most recently changed model first: a longer name never stands in.
        {{"llama3.2-vision:latest", "llama3.2:latest"}, "llama3.2", "llama3.2:latest"},
        {{"llama3.2-vision:latest"}, "llama3.2", std::nullopt},
        {{"llama3.2:3b"}, "llama3.2", std::nullopt},
        {{"llama3"}, "llama3.2:3b", std::nullopt},
        {{"llama3.2:3b-instruct"}, "llama3.2:3b", std::nullopt},
        {{"qwen2.5:7b"}, "mistral:7b", std::nullopt},
        {{}, "x", std::nullopt},
        {{"Llama3.2:3b"}, "llama3.2", std::nullopt},
    };
    // The result is the name as installed, not as asked for: "llama3.2" gives "llama3.2:latest",
    // which is what a request then has to carry.
    for (const auto& c : cases) EXPECT_EQ(OllamaService::matchInstalledModel(c.installed, c.model), c.match) << c.model;
}

} // namespace
} // namespace parlora
