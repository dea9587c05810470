/*
 * Checks how a model repository client builds addresses, lists and downloads files, works offline
 * and reacts to misbehaving hosts. Tests on the fixture run a client against a local fake server
 * and a cache folder: the server is reset and given rules, the client makes its requests, and then
 * the results, the files on disk and the server's request counts are compared. The other tests
 * need no host and look at addresses, headers or the listing parser directly. Resetting the server
 * drops its rules and counts, so it has to come before a rule is added.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeRepositoryFixture.h"
#include "engine/support/ModelRepositoryClient.h"
#include "platform/net/NetError.h"
#include "testing/ChildProcess.h"
#include "testing/TestPaths.h"

using namespace vantor;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

class ModelRepositoryClientTest : public FakeRepositoryFixture {
protected:
    // Offline has three states: unset lets the client fall back to local files when the host can't
    // be reached, true forbids requests and false insists on the host. Each call returns a new
    // client, so a second snapshot in a test learns of the first from the shared cache folder, not
    // from the object that made it.
    ModelRepositoryClient client(std::optional<bool> offline = std::nullopt, std::optional<std::string> token = {}) {
        ModelRepositoryClient::Options options;
        options.downloadBase = cache.path();
        options.endpoint = endpoint();
        options.offline = offline;
        options.token = std::move(token);
        return ModelRepositoryClient(options);
    }
    fs::path local() const { return cache.path() / "models" / repo; }
};

} // namespace

TEST(ModelRepositoryClientURLTest, AddressesArePercentEncoded) {
    ModelRepositoryClient::Options options;
    // The closing slash must vanish, or the results would hold two in a row before the path.
    options.endpoint = "http://127.0.0.1:8080/";
    options.downloadBase = "/data";
    ModelRepositoryClient client(options);
    struct Case {
        std::string got, expected;
    };
    // Slashes are treated by position: in a file path they separate folders and stay, while in a
    // revision they belong to the name and are escaped, so refs/pr/1 becomes the single segment
    // refs%2Fpr%2F1. Other reserved characters are escaped byte by byte in UTF-8, which is why the
    // one letter ü turns into the two escapes %C3%BC.
    const Case cases[] = {
        {client.treeURL("owner/repo", "main"), "http://127.0.0.1:8080/api/models/owner/repo/tree/main"},
        {client.treeURL("owner/repo", "main", "openai_whisper-tiny"),
         "http://127.0.0.1:8080/api/models/owner/repo/tree/main/openai_whisper-tiny"},
        {client.treeURL("owner/repo", "refs/pr/1", "a b/c#d"),
         "http://127.0.0.1:8080/api/models/owner/repo/tree/refs%2Fpr%2F1/a%20b/c%23d"},
        {client.fileURL("owner/repo", "main", "x/AudioEncoder.mlmodelc/weights/weight.bin"),
         "http://127.0.0.1:8080/owner/repo/resolve/main/x/AudioEncoder.mlmodelc/weights/weight.bin"},
        {client.fileURL("owner/repo", "v1.0", "ü?&=+.json"),
         "http://127.0.0.1:8080/owner/repo/resolve/v1.0/%C3%BC%3F%26%3D%2B.json"},
        {client.localRepoLocation("owner/repo").string(), "/data/models/owner/repo"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(ModelRepositoryClientURLTest, BearerTokenOnlyWhenSetAndNotEmpty) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> header;
    };
    // An empty token counts as no token: the header has to be absent, and a header with an empty
    // value or a bare scheme would not equal nullopt.
    const Case cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"hf_secret", "Bearer hf_secret"}};
    for (const auto& c : cases) {
        ModelRepositoryClient::Options options;
        options.token = c.token;
        ModelRepositoryClient client(options);
        EXPECT_EQ(client.makeRequest("http://127.0.0.1/x").headers.get("Authorization"), c.header);
    }
}

TEST(ModelRepositoryClientURLTest, DefaultDownloadBaseFollowsTheCacheFolder) {
    const char* previous = std::getenv("XDG_CACHE_HOME");
    // The value is copied before setenv runs, because setenv may invalidate what getenv returned.
    // Afterwards the pointer only tells whether the variable was set at all.
    std::string saved = previous ? previous : "";
    setenv("XDG_CACHE_HOME", "/var/cache/test-user", 1);
    EXPECT_EQ(ModelRepositoryClient::defaultDownloadBase(), fs::path("/var/cache/test-user/parlora/model-repository"));
    EXPECT_EQ(ModelRepositoryClient().localRepoLocation("a/b"),
              fs::path("/var/cache/test-user/parlora/model-repository/models/a/b"));
    if (previous) setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
}

TEST_F(ModelRepositoryClientTest, ListsMatchingFilesEnteringOnlyFoldersThatCanMatch) {
    struct Case {
        Strings globs;
        Strings expected;
        int listings; // requests: one per entered folder
    };
    const Case cases[] = {
        {{"openai_whisper-tiny/*/*/*"},
         {"openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin"}, 5},
        {{"openai_whisper-tiny/*"},
         {"openai_whisper-tiny/AudioEncoder.mlmodelc/coremldata.bin",
          "openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin",
          "openai_whisper-tiny/TextDecoder.mlmodelc/coremldata.bin"}, 5},
        {{"config.json", "*base*"}, {"config.json", "openai_whisper-base/AudioEncoder.mlmodelc/coremldata.bin"}, 8},
        {{"extra files/*"}, {"extra files/a+b #1.json"}, 2},
        {{"nothing/*"}, {}, 1},
    };
    for (const auto& c : cases) {
        server->reset();
        auto names = client().listFiles(repo, "main", c.globs);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.expected) << c.globs[0];
        EXPECT_EQ(server->stats()["listings"], c.listings) << c.globs[0];
    }
    // Listing paths go out encoded.
    server->reset();
    client().listFiles(repo, "main", {"extra files/*"});
    auto requests = server->stats()["requests"];
    ASSERT_EQ(requests.size(), 2u);
    // Target is the address as sent and path its decoded form, so the pair shows that the space
    // was escaped once and not twice.
    EXPECT_TRUE(requests[1]["target"].get<std::string>().ends_with("/tree/main/extra%20files")) << requests[1];
    EXPECT_EQ(requests[1]["path"], std::string("/api/models/") + repo + "/tree/main/extra files");
}

TEST_F(ModelRepositoryClientTest, SendsTheTokenTheHostAsksFor) {
    // A failed ASSERT inside a helper returns only from the helper, so the macro is needed to end
    // the test here as well.
    ASSERT_NO_FATAL_FAILURE(startServer("hf_secret"));
    EXPECT_EQ(client({}, "hf_secret").listFiles(repo, "main", {"config.json"}), Strings{"config.json"});
    try {
        client({}, "").listFiles(repo, "main", {"config.json"});
        ADD_FAILURE() << "listing without a token succeeded";
    } catch (const ModelRepositoryError& error) {
        EXPECT_EQ(error.kind(), ModelRepositoryError::Kind::httpStatus);
        EXPECT_EQ(error.status(), 401);
    }
    auto requests = server->stats()["requests"];
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["authorization"], "Bearer hf_secret");
    EXPECT_TRUE(requests[1]["authorization"].is_null()); // never a bare "Bearer "
}

TEST_F(ModelRepositoryClientTest, SnapshotDownloadsOnceAndReportsByteProgress) {
    std::vector<Progress> reports;
    fs::path folder = client().snapshot(repo, "main", {"openai_whisper-tiny/*"},
                                        [&](const Progress& p) { reports.push_back(p); });
    EXPECT_EQ(folder, local());
    EXPECT_EQ(testsupport::readFile(folder / "openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin"),
              std::string(200000, 'w'));
    EXPECT_EQ(testsupport::readFile(folder / "openai_whisper-tiny/TextDecoder.mlmodelc/coremldata.bin"),
              "decoder description");
    EXPECT_FALSE(fs::exists(folder / "openai_whisper-base"));
    EXPECT_EQ(fileRequestCount(), 3);
    ASSERT_FALSE(reports.empty());
    // The weights take 200000 bytes, and the encoder and decoder descriptions are 19 characters
    // each, giving 200038.
    const std::int64_t total = 200000 + 19 + 19;
    EXPECT_EQ(reports.front().completedUnitCount, 0);
    EXPECT_EQ(reports.back().totalUnitCount, total);
    EXPECT_EQ(reports.back().completedUnitCount, total);
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted(), 1.0);
    EXPECT_TRUE(std::none_of(reports.begin(), reports.end(), [](const Progress& p) { return p.isIndeterminate(); }))
        << "every size was listed";
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(), [](const Progress& a, const Progress& b) {
        return a.completedUnitCount < b.completedUnitCount;
    }));

    // A second snapshot only lists; a file of the wrong size is fetched again.
    testsupport::writeFile(folder / "openai_whisper-tiny/TextDecoder.mlmodelc/coremldata.bin", "cut");
    server->reset();
    // The planted file holds 3 bytes where the listing says 19, so its size alone marks it as
    // stale. The reset above starts the count afresh, and a result of 1 means that the two intact
    // files were kept.
    client().snapshot(repo, "main", {"openai_whisper-tiny/*"});
    EXPECT_EQ(fileRequestCount(), 1);
    EXPECT_EQ(testsupport::readFile(folder / "openai_whisper-tiny/TextDecoder.mlmodelc/coremldata.bin"),
              "decoder description");
}

TEST_F(ModelRepositoryClientTest, HostFailures) {
    struct Case {
        std::string name, glob;
        int status;
        std::string body;
        ModelRepositoryError::Kind kind;
        int expectedStatus;
    };
    // Failures are sorted by status first and body second: an error status gives httpStatus even
    // with an HTML page, as with 503, whereas a 200 answer is judged by its body. HTML then gives
    // htmlResponse, and JSON that isn't a list gives invalidResponse.
    const Case cases[] = {
        {"file 500", "*/weight.bin", 500, "json", ModelRepositoryError::Kind::httpStatus, 500},
        {"file 429", "*/weight.bin", 429, "text", ModelRepositoryError::Kind::httpStatus, 429},
        {"listing 404", "/api/models/*", 404, "json", ModelRepositoryError::Kind::httpStatus, 404},
        {"listing 503 html", "/api/models/*", 503, "html", ModelRepositoryError::Kind::httpStatus, 503},
        {"listing html page", "/api/models/*", 200, "html", ModelRepositoryError::Kind::htmlResponse, 200},
        {"listing not an array", "/api/models/*", 200, "json", ModelRepositoryError::Kind::invalidResponse, 200},
    };
    for (const auto& c : cases) {
        // The cache isn't emptied between cases; that works because weight.bin either fails or
        // isn't reached in each of them, so it can't be left over from an earlier one.
        server->reset();
        failRequests(c.glob, c.status, c.body);
        try {
            client().snapshot(repo, "main", {"openai_whisper-tiny/*"});
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ModelRepositoryError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
            EXPECT_EQ(error.status(), c.expectedStatus) << c.name;
        }
        // A failed file leaves nothing under its final name and no partial file behind.
        fs::path weights = local() / "openai_whisper-tiny/AudioEncoder.mlmodelc/weights";
        EXPECT_FALSE(fs::exists(weights / "weight.bin")) << c.name;
        if (fs::exists(weights)) {
            EXPECT_TRUE(fs::is_empty(weights)) << c.name;
        }
    }
}

TEST_F(ModelRepositoryClientTest, OfflineWorksFromTheLocalSnapshotWithoutRequests) {
    // Nothing local yet: offline fails without asking the host.
    EXPECT_TRUE(client(true).listFiles(repo, "main", {"openai_whisper-tiny/*"}).empty());
    // Listing and snapshot differ on an empty cache: the list is simply empty, while a snapshot
    // has no files to offer and throws.
    try {
        client(true).snapshot(repo, "main", {"openai_whisper-tiny/*"});
        ADD_FAILURE() << "offline snapshot without local files succeeded";
    } catch (const ModelRepositoryError& error) {
        EXPECT_EQ(error.kind(), ModelRepositoryError::Kind::offline);
    }
    EXPECT_EQ(requestCount(), 0);

    client(false).snapshot(repo, "main", {"openai_whisper-tiny/*"});
    // A partial download left by a crash never counts as a snapshot file.
    testsupport::writeFile(local() / "openai_whisper-tiny/x.bin.part-1-2", "partial");
    server->reset();
    EXPECT_EQ(client(true).snapshot(repo, "main", {"openai_whisper-tiny/*"}), local());
    // The names are compared unsorted, so an offline listing has to come back in path order. The
    // planted x.bin.part-1-2 matches the glob and must still be missing.
    EXPECT_EQ(client(true).listFiles(repo, "main", {"openai_whisper-tiny/*"}),
              (Strings{"openai_whisper-tiny/AudioEncoder.mlmodelc/coremldata.bin",
                       "openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin",
                       "openai_whisper-tiny/TextDecoder.mlmodelc/coremldata.bin"}));
    EXPECT_EQ(requestCount(), 0);
}

TEST_F(ModelRepositoryClientTest, UnreachableHostFallsBackToTheSnapshotUnlessForcedOnline) {
    client().snapshot(repo, "main", {"config.json"});
    ModelRepositoryClient::Options options;
    options.downloadBase = cache.path();
    options.endpoint = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    // With offline unset, a failed connection leads to the local files, but only if they can
    // answer the globs. config.json is there, so the folder is returned; nothing local matches
    // *.bin, so the NetError comes through. With offline set to false, the same config.json no
    // longer helps.
    EXPECT_EQ(ModelRepositoryClient(options).snapshot(repo, "main", {"config.json"}), local());
    EXPECT_THROW(ModelRepositoryClient(options).snapshot(repo, "main", {"*.bin"}), platform::NetError);
    options.offline = false;
    EXPECT_THROW(ModelRepositoryClient(options).snapshot(repo, "main", {"config.json"}), platform::NetError);
}

TEST_F(ModelRepositoryClientTest, ReadsConfigurationFiles) {
    fs::path folder = client().snapshot(repo, "main", {"config.json"});
    auto config = ModelRepositoryClient::readConfiguration(folder / "config.json");
    EXPECT_EQ(config["name"], "auralex");
    testsupport::writeFile(cache / "broken.json", "{ not json");
    // Text that won't parse and a file that isn't there both surface as ModelRepositoryError, so
    // the JSON library's own exception must not leak out.
    EXPECT_THROW(ModelRepositoryClient::readConfiguration(cache / "broken.json"), ModelRepositoryError);
    EXPECT_THROW(ModelRepositoryClient::readConfiguration(cache / "missing.json"), ModelRepositoryError);
}

// The server as a process, steered from its command line.
TEST_F(ModelRepositoryClientTest, CommandLineServerInjectsFailuresAndCountsRequests) {
    const int port = testsupport::freeLoopbackPort();
    // Declared outside the try block so that the process outlives it and serves the rest of the
    // test.
    std::unique_ptr<testsupport::ChildProcess> process;
    try {
        process = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
            testsupport::toolPath("fake_repository"), "--root", repositories.path().string(), "--port",
            std::to_string(port), "--fail", "*/weight.bin=503:html:1", "--delay", "*/config.json=50"});
    } catch (const std::exception& error) {
        FAIL() << "cannot start fake_repository: " << error.what();
    }
    // A started process may not listen yet; without the wait, the first request could fail with a
    // connection error in place of the 503.
    if (!testsupport::waitForLoopbackPort(port)) FAIL() << "fake_repository did not listen on port " << port;

    ModelRepositoryClient::Options options;
    options.downloadBase = cache.path();
    options.endpoint = "http://127.0.0.1:" + std::to_string(port);
    ModelRepositoryClient remote(options);
    try {
        remote.snapshot(repo, "main", {"openai_whisper-tiny/*"});
        ADD_FAILURE() << "the injected failure did not reach the client";
    } catch (const ModelRepositoryError& error) {
        EXPECT_EQ(error.status(), 503);
    }
    // The rule applied once; the retry succeeds, and a delayed answer still arrives.
    remote.snapshot(repo, "main", {"openai_whisper-tiny/*", "config.json"});
    EXPECT_EQ(testsupport::readFile(local() / "config.json").substr(0, 9), R"({"name": )");

    auto stats = nlohmann::json::parse(
        platform::HttpClient().get(options.endpoint + "/__stats").body);
    // Three model files and config.json make 4; the check is a lower bound, so it also holds if
    // the failed attempt is counted.
    EXPECT_GE(stats["files"].get<int>(), 4);
    EXPECT_EQ(stats["requests"].back()["status"], 200);
}

TEST(ModelRepositoryListingTest, OnlyEntriesBelowTheListedFolderCount) {
    const std::string body = R"([
        {"type": "file", "path": "a/x.bin", "size": 3},
        {"type": "directory", "path": "a", "size": 0},
        {"type": "directory", "path": "a/b"},
        {"type": "file", "path": "ab/y.bin", "size": 1},
        {"type": "file", "path": "a/../../etc/passwd", "size": 1},
        {"type": "file", "path": "a//z.bin", "size": 1},
        {"type": "file", "path": "a/./z.bin", "size": 1},
        {"type": "file", "path": "/a/z.bin", "size": 1},
        {"type": "file", "path": "a/neg.bin", "size": -5},
        {"type": "file", "path": "a/huge.bin", "size": 18446744073709551615},
        {"type": "file", "path": "a/half.bin", "size": 2.5},
        {"type": "file", "path": 7},
        "not an entry"
    ])";
    // Entry a is the listed folder itself, and ab/y.bin merely begins with the same letter, so
    // neither lies below a/. Paths with empty, dot or dot-dot parts or a leading slash are
    // dropped, as are items of the wrong type, without failing the whole list. A size that is
    // missing, negative, fractional or too large for a signed 64-bit number, such as
    // 18446744073709551615, becomes -1 and the entry stays.
    const std::vector<RepositoryEntry> expected = {
        {"a/x.bin", "file", 3}, {"a/b", "directory", -1}, {"a/neg.bin", "file", -1},
        {"a/huge.bin", "file", -1}, {"a/half.bin", "file", -1}};
    // Listing from the root adds the folder a and ab/y.bin to these 5 and so gives 7; the
    // malformed paths stay out there too.
    EXPECT_EQ(parseRepositoryListing(body, "a", "u"), expected);
    // From the root, every relative path inside the repository counts.
    EXPECT_EQ(parseRepositoryListing(body, "", "u").size(), 7U);

    struct Case {
        std::string body;
        ModelRepositoryError::Kind kind;
    };
    // Leading blanks don't hide an HTML page. The 100000 nested brackets are well-formed JSON, yet
    // they must end in an error, since following them by recursion could exhaust the stack.
    const std::vector<Case> refused = {
        {"  <!DOCTYPE html><p>busy</p>", ModelRepositoryError::Kind::htmlResponse},
        {R"({"error": "no"})", ModelRepositoryError::Kind::invalidResponse},
        {"[{\"type\": \"file\"", ModelRepositoryError::Kind::invalidResponse},
        {std::string(100000, '[') + std::string(100000, ']'), ModelRepositoryError::Kind::invalidResponse},
    };
    for (const Case& c : refused) {
        try {
            parseRepositoryListing(c.body, "", "http://hub/x", 200);
            ADD_FAILURE() << c.body.substr(0, 40);
        } catch (const ModelRepositoryError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.body.substr(0, 40);
            EXPECT_NE(std::string(error.what()).find("http://hub/x"), std::string::npos);
        }
    }
}

TEST_F(ModelRepositoryClientTest, AListingThatNeverEndsIsCutShort) {
    addFile("deep/d1/d2/d3/d4/f.bin", "f");
    using Misbehaviour = testsupport::FakeRepositoryServer::Misbehaviour;
    struct Case {
        std::string name;
        testsupport::FakeRepositoryServer::Rule rule;
        Strings globs;
        std::optional<ModelRepositoryError::Kind> failure; // absent: a NetError (tooLarge)
        Strings found;
    };
    const std::vector<Case> cases = {
        // A folder whose listing names itself is entered once.
        {"self-naming folder", {"*/tree/main/openai_whisper-tiny", 0, "json", -1, 0, Misbehaviour::selfListing, 0},
         {"openai_whisper-tiny/*"}, ModelRepositoryError::Kind{}, {}},
        {"endless answer", {"*/tree/main", 0, "json", -1, 0, Misbehaviour::endless, 0}, {"config.json"}, std::nullopt, {}},
        {"too deep", {}, {"deep/*"}, ModelRepositoryError::Kind::invalidResponse, {}},
        {"too many entries", {}, {}, ModelRepositoryError::Kind::invalidResponse, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->reset();
        // The previous case's rule is gone after the reset. The last two cases add an empty rule,
        // so there a limit of the client causes the error and not a misbehaving server.
        server->addRule(c.rule);
        ModelRepositoryClient::Options options;
        options.downloadBase = cache.path();
        options.endpoint = endpoint();
        options.maxListingDepth = 3;
        options.maxListingEntries = c.name == "too many entries" ? 5 : 100;
        options.maxListingAnswerBytes = 64 * 1024;
        const ModelRepositoryClient bounded(options);
        // The folder isn't entered again when its own listing names it: one listing for the root
        // and one for the folder make 2. This case ends without an error, so its failure field
        // isn't read.
        if (c.name == "self-naming folder") {
            EXPECT_EQ(bounded.listFiles(repo, "main", c.globs), c.found);
            EXPECT_EQ(server->stats()["listings"], 2);
            continue;
        }
        try {
            bounded.listFiles(repo, "main", c.globs);
            ADD_FAILURE() << "no error";
        } catch (const ModelRepositoryError& error) {
            // The type of the exception is part of the expectation: the limits on depth and
            // entries give the client's own error, while the limit of 64 * 1024 bytes per answer
            // stops the transfer and gives a NetError.
            ASSERT_TRUE(c.failure.has_value()) << error.what();
            EXPECT_EQ(error.kind(), *c.failure) << error.what();
        } catch (const platform::NetError& error) {
            EXPECT_FALSE(c.failure.has_value()) << error.what();
            EXPECT_EQ(error.kind(), platform::NetError::Kind::tooLarge) << error.what();
        }
        EXPECT_LE(server->stats()["listings"].get<int>(), 8);
    }
}

TEST_F(ModelRepositoryClientTest, AFileMustBeAsLongAsItsListingSays) {
    using Misbehaviour = testsupport::FakeRepositoryServer::Misbehaviour;
    using Kind = platform::NetError::Kind;
    struct Case {
        std::string name;
        std::vector<testsupport::FakeRepositoryServer::Rule> rules;
        std::optional<Kind> failure;
        std::optional<std::int64_t> snapshotBound = std::nullopt;
    };
    const std::vector<testsupport::FakeRepositoryServer::Rule> unsized = {{"*/tree/*", 0, "json", -1, 0, Misbehaviour::unsized, 0}};
    const std::int64_t description = std::string("encoder description").size();
    // With a listed size, too many bytes end in tooLarge and too few in interrupted. The two
    // snapshot bounds differ by one byte: with 200019, the 19 bytes of the description leave
    // exactly 200000 for weight.bin, which fits; with 200018 they leave 199999 and it doesn't.
    const std::vector<Case> cases = {
        {"longer", {{"*/weight.bin", 0, "json", -1, 0, Misbehaviour::longer, 10}}, Kind::tooLarge},
        {"shorter", {{"*/weight.bin", 0, "json", -1, 0, Misbehaviour::shorter, 10}}, Kind::interrupted},
        {"cut", {{"*/weight.bin", 0, "json", -1, 0, Misbehaviour::cut, 70000}}, Kind::interrupted},
        {"endless", {{"*/weight.bin", 0, "json", -1, 0, Misbehaviour::endless, 0}}, Kind::tooLarge},
        // Without a listed size, a file is taken up to the bound and no further.
        {"unsized and endless",
         {{"*/tree/*", 0, "json", -1, 0, Misbehaviour::unsized, 0}, {"*/weight.bin", 0, "json", -1, 0, Misbehaviour::endless, 0}},
         Kind::tooLarge},
        {"unsized", {{"*/tree/*", 0, "json", -1, 0, Misbehaviour::unsized, 0}}, std::nullopt},
        // Where the snapshot's files are known to take at most so much together, an unsized file gets
        // what the files before it left: the description's bytes count against the weights.
        {"unsized within the snapshot's bound", unsized, std::nullopt, 200000 + description},
        {"unsized past what the snapshot's bound leaves", unsized, Kind::tooLarge, 200000 + description - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->reset();
        // A file of the right size would be kept from an earlier case and not be transferred
        // again, so each case starts without local files.
        fs::remove_all(cache.path() / "models");
        for (const auto& rule : c.rules) server->addRule(rule);
        ModelRepositoryClient::Options options;
        options.downloadBase = cache.path();
        options.endpoint = endpoint();
        // Larger than the 200000 bytes of weight.bin, so the honest unsized file passes and only
        // the endless one runs into it.
        options.maxUnsizedFileBytes = 300000;
        options.maxSnapshotBytes = c.snapshotBound;
        const fs::path weights = local() / "openai_whisper-tiny/AudioEncoder.mlmodelc/weights";
        try {
            ModelRepositoryClient(options).snapshot(repo, "main", {"openai_whisper-tiny/AudioEncoder.mlmodelc/*"});
            EXPECT_FALSE(c.failure.has_value()) << "no error";
            EXPECT_EQ(fs::file_size(weights / "weight.bin"), 200000U);
        } catch (const platform::NetError& error) {
            ASSERT_TRUE(c.failure.has_value()) << error.what();
            EXPECT_EQ(error.kind(), *c.failure) << error.what();
            EXPECT_FALSE(fs::exists(weights / "weight.bin"));
            EXPECT_TRUE(!fs::exists(weights) || fs::is_empty(weights)) << "no partial file stays";
        }
    }
}

// Files listed without a size count in no fraction: their bytes are reported apart, as they arrive.
TEST_F(ModelRepositoryClientTest, FilesListedWithoutASizeReportTheBytesTheyReceived) {
    server->addRule({"*/tree/*", 0, "json", -1, 0, testsupport::FakeRepositoryServer::Misbehaviour::unsized, 0});
    std::vector<Progress> reports;
    client().snapshot(repo, "main", {"openai_whisper-tiny/*"}, [&](const Progress& p) { reports.push_back(p); });
    ASSERT_FALSE(reports.empty());
    const std::int64_t total = 200000 + 19 + 19;
    EXPECT_TRUE(std::all_of(reports.begin(), reports.end(), [](const Progress& p) { return p.isIndeterminate(); }));
    EXPECT_EQ(reports.front().receivedUnitCount(), 0);
    EXPECT_EQ(reports.back().receivedUnitCount(), total);
    // An unknown total stays 0 even at the end, and the fraction is then 0.0 instead of the result
    // of a division by zero. Progress can be read only from the received count, which reaches
    // 200038.
    EXPECT_EQ(reports.back().totalUnitCount, 0);
    EXPECT_EQ(reports.back().fractionCompleted(), 0.0);
    EXPECT_GT(std::count_if(reports.begin(), reports.end(),
                            [&](const Progress& p) { return p.receivedUnitCount() > 0 && p.receivedUnitCount() < total; }),
              1)
        << "told while the bytes arrive";
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(), [](const Progress& a, const Progress& b) {
        return a.receivedUnitCount() < b.receivedUnitCount();
    }));
}

TEST_F(ModelRepositoryClientTest, AStalledTransferGivesUp) {
    // Without a stall time of the HTTP client's own, every request carries a minute.
    EXPECT_EQ(client().makeRequest(endpoint()).stallTimeout, ModelRepositoryClient::defaultStallTimeout);
    // One byte every 40 ms arrives well inside the 300 ms stall time, so a clock restarted by each
    // byte would not run out, and 200000 bytes would take 8000 seconds. The expected timeout means
    // that such a trickle counts as a stall.
    server->addRule({"*/weight.bin", 0, "json", -1, 0, testsupport::FakeRepositoryServer::Misbehaviour::drip, 40});
    platform::HttpClient::Options http;
    http.stallTimeout = std::chrono::milliseconds(300);
    // The options hold only a pointer to this client, so it has to outlive the repository clients
    // that use it.
    const platform::HttpClient watchful(http);
    ModelRepositoryClient::Options options;
    options.downloadBase = cache.path();
    options.endpoint = endpoint();
    options.httpClient = &watchful;
    // A request without a stall time of its own leaves the HTTP client's 300 ms in force instead
    // of replacing it with the default.
    EXPECT_FALSE(ModelRepositoryClient(options).makeRequest(endpoint()).stallTimeout.has_value());
    try {
        ModelRepositoryClient(options).snapshot(repo, "main", {"openai_whisper-tiny/*"});
        ADD_FAILURE() << "a drip of one byte every 40 ms was waited out";
    } catch (const platform::NetError& error) {
        EXPECT_EQ(error.kind(), platform::NetError::Kind::timeout) << error.what();
    }
    EXPECT_FALSE(fs::exists(local() / "openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin"));
}

TEST_F(ModelRepositoryClientTest, ThePublicHubStandsForTheConfiguredRegistry) {
    struct Case {
        std::optional<std::string> registry, modelRegistry;
        std::string endpoint;
        std::string expected;
    };
    const std::string mirror = endpoint();
    // Only the public hub's address is replaced. REGISTRY_URL comes before MODEL_REGISTRY_URL, as
    // the second case shows with both set, and an empty value counts as unset, so the third case
    // falls through to the other variable. A closing slash is dropped from the registry and
    // doesn't keep the hub's address from being recognised.
    const std::vector<Case> cases = {
        {mirror, std::nullopt, "https://huggingface.co", mirror},
        {mirror + "/", "http://other:1", "https://huggingface.co/", mirror},
        {"", mirror, "https://huggingface.co", mirror},
        {std::nullopt, std::nullopt, "https://huggingface.co", "https://huggingface.co"},
        // An address chosen on purpose stays.
        {"http://other:1", std::nullopt, mirror, mirror},
    };
    // A null value removes the variable, so unset and empty stay distinct, both when a case is set
    // up and when the old environment is put back.
    const auto restore = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    const char* savedRegistry = std::getenv("REGISTRY_URL");
    const char* savedModelRegistry = std::getenv("MODEL_REGISTRY_URL");
    // Copied into strings, since the pointers from getenv may not survive the setenv calls in the
    // loop.
    const std::optional<std::string> keptRegistry = savedRegistry ? std::optional<std::string>(savedRegistry) : std::nullopt;
    const std::optional<std::string> keptModelRegistry =
        savedModelRegistry ? std::optional<std::string>(savedModelRegistry) : std::nullopt;
    for (const Case& c : cases) {
        restore("REGISTRY_URL", c.registry ? c.registry->c_str() : nullptr);
        restore("MODEL_REGISTRY_URL", c.modelRegistry ? c.modelRegistry->c_str() : nullptr);
        ModelRepositoryClient::Options options;
        options.endpoint = c.endpoint;
        EXPECT_EQ(ModelRepositoryClient(options).options().endpoint, c.expected) << c.endpoint;
    }
    // A client left at its defaults fetches from the registry.
    setenv("REGISTRY_URL", mirror.c_str(), 1);
    ModelRepositoryClient::Options defaults;
    defaults.downloadBase = cache.path();
    EXPECT_EQ(ModelRepositoryClient(defaults).listFiles(repo, "main", {"config.json"}), Strings{"config.json"});
    EXPECT_EQ(server->stats()["listings"], 1);
    restore("REGISTRY_URL", keptRegistry ? keptRegistry->c_str() : nullptr);
    restore("MODEL_REGISTRY_URL", keptModelRegistry ? keptModelRegistry->c_str() : nullptr);
}

// The listing answers the fuzzing harness starts from and the ones it found failing (tests/fuzz/listing:
// the first line names the folder, the rest is the answer): each gives entries below the folder or the
// client's error, never anything else.
TEST(ModelRepositoryListingTest, TheFuzzedAnswersStayInsideTheirFolder) {
    const fs::path harness = testsupport::sourceDir() / "tests" / "fuzz" / "listing";
    int read = 0;
    for (const char* folder : {"seeds", "regressions"}) {
        // A missing folder is skipped; the count at the end keeps the test from passing when
        // hardly any input was found.
        if (!fs::is_directory(harness / folder)) continue;
        for (const auto& file : fs::directory_iterator(harness / folder)) {
            const std::string input = testsupport::readFile(file.path());
            const auto lineEnd = input.find('\n');
            // Without a line break the whole input is the answer, and the listed folder is the
            // root.
            const std::string listed = lineEnd == std::string::npos ? "" : input.substr(0, lineEnd);
            const std::string body = lineEnd == std::string::npos ? input : input.substr(lineEnd + 1);
            ++read;
            try {
                for (const RepositoryEntry& entry : parseRepositoryListing(body, listed, "u")) {
                    // The slash is part of the prefix, so for folder a an entry ab/y.bin wouldn't
                    // pass.
                    EXPECT_TRUE(entry.path.starts_with(listed.empty() ? "" : listed + "/")) << file.path() << ": " << entry.path;
                    EXPECT_TRUE(liesBelow(entry.path, listed)) << file.path() << ": " << entry.path;
                    EXPECT_GE(entry.size, -1) << file.path();
                }
            } catch (const ModelRepositoryError&) {
            }
        }
    }
    EXPECT_GE(read, 5);
}
