// The fake model hub's rules for misbehaving, read by a plain HTTP client of another library.
#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeRepositoryServer.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FakeRepositoryServer;
using Misbehaviour = FakeRepositoryServer::Misbehaviour;

namespace {

constexpr const char* repo = "owner/model";
// The expected bodies below are worked out from this length: shortened by 5 it leaves 15 bytes,
// lengthened by 5 it gives 25.
const std::string weights = "0123456789abcdefghij"; // 20 bytes
const std::string filePath = std::string("/") + repo + "/resolve/main/weights.bin";
const std::string rootListing = std::string("/api/models/") + repo + "/tree/main";

// What one GET brought back. The error is kept beside the status and body because a broken answer
// can have a good status and some bytes and still end in an error.
struct Received {
    httplib::Error error = httplib::Error::Success;
    int status = 0;
    std::string body;
    // The length of each piece in order of arrival. They add up to the body's size and show
    // whether the answer came whole or in drips.
    std::vector<std::size_t> pieces;
};

class FakeRepositoryServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.path() / repo / "sub");
        testsupport::writeFile(root.path() / repo / "weights.bin", weights);
        testsupport::writeFile(root.path() / repo / "sub" / "a.json", "{}");
        FakeRepositoryServer::Options options;
        options.root = root.path();
        server = std::make_unique<FakeRepositoryServer>(options);
        if (!server->start()) SKIP_UNLESS_CI("the fake repository cannot listen on 127.0.0.1");
    }

    // The answer to a GET, reading at most `limit` body bytes before hanging up.
    Received get(const std::string& path, std::size_t limit = 1 << 20) const {
        // Each call makes its own client, so a connection dropped in the middle of a body is not
        // reused by the next request.
        httplib::Client client("127.0.0.1", server->port());
        // The ten seconds bound the wait for more data, not the whole answer, so a slow but steady
        // drip isn't cut off by them.
        client.set_read_timeout(10, 0);
        Received received;
        auto result = client.Get(
            path.c_str(),
            [&](const httplib::Response& response) {
                // The status is saved as soon as the headers arrive, because the final result
                // holds no response if the body then fails.
                received.status = response.status;
                return true;
            },
            [&](const char* data, std::size_t length) {
                received.body.append(data, length);
                received.pieces.push_back(length);
                // The piece is added before the limit is tested, so the body can end up longer
                // than the limit by part of the last piece. Returning false makes the client hang
                // up, which is then reported as an error.
                return received.body.size() < limit;
            });
        received.error = result.error();
        return received;
    }

    testsupport::TempDir root;
    std::unique_ptr<FakeRepositoryServer> server;
};

TEST_F(FakeRepositoryServerTest, FileBodiesDifferFromTheListedSizeAsTheRuleSays) {
    struct Case {
        Misbehaviour misbehaviour;
        std::int64_t amount;
        std::string body;
        bool complete;
    };
    // Longer bodies are padded with zero bytes. Taking 50 from 20 bytes stops at an empty body
    // that still counts as complete, while a cut body, even one of 0 bytes, must end in a client
    // error.
    const std::vector<Case> cases = {
        {Misbehaviour::none, 0, weights, true},
        {Misbehaviour::longer, 5, weights + std::string(5, '\0'), true},
        {Misbehaviour::shorter, 5, weights.substr(0, 15), true},
        {Misbehaviour::shorter, 50, "", true},
        {Misbehaviour::cut, 7, weights.substr(0, 7), false},
        {Misbehaviour::cut, 0, "", false},
    };
    for (const Case& c : cases) {
        // Clears the server's state so that each case runs with its own rule alone.
        server->reset();
        // The fields go by position: glob, status, body kind, number of uses, delay, misbehaviour
        // and amount. A use count of -1 sets no limit.
        server->addRule({"*/weights.bin", 0, "json", -1, 0, c.misbehaviour, c.amount});
        const Received received = get(filePath);
        SCOPED_TRACE(static_cast<int>(c.misbehaviour));
        EXPECT_EQ(received.body, c.body);
        EXPECT_EQ(received.error == httplib::Error::Success, c.complete) << httplib::to_string(received.error);
    }
}

// An endless file starts with its real bytes and goes on with zeros. An endless listing repeats
// entries and never closes its array, so its start is compared as text and not parsed as JSON.
TEST_F(FakeRepositoryServerTest, AnEndlessBodyGoesOnUntilTheClientHangsUp) {
    server->addRule({"*", 0, "json", -1, 0, Misbehaviour::endless, 0});
    const Received file = get(filePath, 1 << 20);
    EXPECT_GE(file.body.size(), 1U << 20);
    EXPECT_EQ(file.body.substr(0, weights.size()), weights);
    // The search starts just after the 20 real bytes, and finding nothing means that every later
    // byte is zero.
    EXPECT_EQ(file.body.find_first_not_of('\0', weights.size()), std::string::npos);

    const Received listing = get(rootListing, 300000);
    EXPECT_GE(listing.body.size(), 300000U);
    EXPECT_TRUE(listing.body.starts_with(R"([{"type":"file","path":"endless.bin","size":1},{"type")")) << listing.body.substr(0, 80);
}

TEST_F(FakeRepositoryServerTest, AFolderCanListItselfAndListingsCanLoseTheirSizes) {
    server->addRule({"*/tree/main/config.json", 0, "json", -1, 0, Misbehaviour::selfListing, 0});
    // The glob has to match up to the end of the path, so it covers the root listing but not
    // /tree/main/sub, whose sizes are checked below.
    server->addRule({"*/tree/main", 0, "json", -1, 0, Misbehaviour::unsized, 0});
    const Received self = get(rootListing + "/config.json");
    EXPECT_EQ(self.status, 200);
    const json selfEntries = json::parse(self.body);
    ASSERT_EQ(selfEntries.size(), 1U) << self.body;
    EXPECT_EQ(selfEntries[0]["type"], "directory");
    // The entry points back at the folder that was asked for, so a client that walks folders
    // without remembering them would never finish.
    EXPECT_EQ(selfEntries[0]["path"], "config.json");

    const json rootEntries = json::parse(get(rootListing).body);
    // The two entries are weights.bin and the sub folder. The count also keeps the loop below from
    // passing on an empty listing.
    ASSERT_EQ(rootEntries.size(), 2U);
    for (const json& entry : rootEntries) EXPECT_FALSE(entry.contains("size")) << entry.dump();
    // Other folders keep their sizes.
    const json subEntries = json::parse(get(rootListing + "/sub").body);
    ASSERT_EQ(subEntries.size(), 1U);
    EXPECT_EQ(subEntries[0]["size"], 2);
}

TEST_F(FakeRepositoryServerTest, ADripSendsTheBodyOneByteAtATime) {
    // The amount is the pause in milliseconds, so 20 bytes take roughly 400 ms, and the use count
    // of 1 leaves the second request below unaffected.
    server->addRule({"*/weights.bin", 0, "json", 1, 0, Misbehaviour::drip, 20});
    const Received dripped = get(filePath);
    EXPECT_EQ(dripped.body, weights);
    // A byte every 20 ms: a client the machine keeps busy may read a few at once, so the pieces
    // are counted, not their sizes; an answer sent whole comes in one piece (below).
    EXPECT_GE(dripped.pieces.size(), weights.size() / 2);
    // The rule was for one request only.
    EXPECT_EQ(get(filePath).pieces.size(), 1U);
}

TEST_F(FakeRepositoryServerTest, StoppingEndsAnAnswerThatWouldTakeForever) {
    // One byte every 3,600,000 ms is one an hour, so the answer can't finish by itself during the
    // test.
    server->addRule({"*", 0, "json", -1, 0, Misbehaviour::drip, 3'600'000});
    std::thread client([this] { EXPECT_NE(get(filePath).error, httplib::Error::Success); });
    // Waits until the server has counted the request, so that stopping meets an answer in
    // progress. The outcome is only checked after the join, because leaving the test with a
    // joinable thread would end the process.
    const bool asked = testsupport::waitFor([&] { return server->stats()["files"].get<int>() > 0; });
    // Stopping has to come before the join, since the client thread is still blocked reading the
    // slow body.
    server->stop();
    client.join();
    EXPECT_TRUE(asked) << "the request never reached the server";
}

TEST_F(FakeRepositoryServerTest, RulesArriveAtRunTimeAsJson) {
    httplib::Client client("127.0.0.1", server->port());
    // The rule takes 4 bytes off and applies once, so the first GET gives 16 bytes and the second
    // all 20.
    auto added = client.Post("/__rules", R"({"path": "*/weights.bin", "misbehave": "shorter", "amount": 4, "times": 1})",
                             "application/json");
    // The result is empty when no answer came, and reading its status below would then be invalid.
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 200);
    EXPECT_EQ(get(filePath).body, weights.substr(0, 16));
    EXPECT_EQ(get(filePath).body, weights);
    auto refused = client.Post("/__rules", R"({"misbehave": "sideways"})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
}

TEST(FakeRepositoryRuleTest, MisbehaviourRulesAreReadFromTheCommandLine) {
    struct Case {
        std::string text;
        // An empty value marks a text that the parser must refuse.
        std::optional<Misbehaviour> misbehaviour;
        std::int64_t amount = 0;
        int times = -1;
    };
    // The form is glob=name, then optionally :amount and :times, which default to 0 and -1.
    // "*.bin=longer:100:2" gives the glob *.bin, amount 100 and two uses. Refused are negative,
    // empty or partly numeric numbers, a fourth field, an unknown name, an empty glob and a
    // missing equals sign.
    const std::vector<Case> cases = {
        {"*/resolve/*=endless", Misbehaviour::endless},
        {"*/tree/main/config.json=self-listing", Misbehaviour::selfListing},
        {"*=unsized::", std::nullopt},
        {"*/tree/*=unsized", Misbehaviour::unsized},
        {"*.bin=drip:20000", Misbehaviour::drip, 20000},
        {"*.bin=longer:100:2", Misbehaviour::longer, 100, 2},
        {"*.bin=shorter:1", Misbehaviour::shorter, 1},
        {"*.bin=cut:65536:1", Misbehaviour::cut, 65536, 1},
        {"*.bin=cut:-1", std::nullopt},
        {"*.bin=cut:12x", std::nullopt},
        {"*.bin=cut:1:1:1", std::nullopt},
        {"*.bin=sideways", std::nullopt},
        {"=endless", std::nullopt},
        {"endless", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto rule = FakeRepositoryServer::parseMisbehaviour(c.text);
        // Has to stop the test on a mismatch, because the checks below read both optionals once
        // the rule is known to exist.
        ASSERT_EQ(rule.has_value(), c.misbehaviour.has_value()) << c.text;
        if (!rule) continue;
        EXPECT_EQ(rule->misbehaviour, *c.misbehaviour) << c.text;
        EXPECT_EQ(rule->amount, c.amount) << c.text;
        EXPECT_EQ(rule->times, c.times) << c.text;
        EXPECT_EQ(rule->status, 0) << c.text;
        EXPECT_EQ(rule->pathGlob, c.text.substr(0, c.text.rfind('='))) << c.text;
    }
}

} // namespace

namespace {

TEST(FakeRepositoryRuleTest, FailureAndDelayRulesShareTheGlobBeforeTheLastEqualsSign) {
    const auto failure = FakeRepositoryServer::parseFailure("*/a=b/weight.bin=503:html:1");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->pathGlob, "*/a=b/weight.bin");
    EXPECT_EQ(failure->status, 503);
    EXPECT_EQ(failure->body, "html");
    EXPECT_EQ(failure->times, 1);
    const auto delay = FakeRepositoryServer::parseDelay("*/config.json=50");
    ASSERT_TRUE(delay.has_value());
    EXPECT_EQ(delay->pathGlob, "*/config.json");
    EXPECT_EQ(delay->delayMs, 50);
    EXPECT_EQ(delay->misbehaviour, Misbehaviour::none);
    // These lack a glob, are negative, end in a letter, exceed a 32-bit integer (whose largest
    // value is 2147483647) or have no equals sign. Each must be refused, not clamped or read in
    // part.
    for (const char* malformed : {"=50", "*=-1", "*=5x", "*=99999999999", "*"})
        EXPECT_FALSE(FakeRepositoryServer::parseDelay(malformed).has_value()) << malformed;
    // These have an empty glob, a status of only two digits, a body kind that isn't known, and one
    // field too many after the use count.
    for (const char* malformed : {"=503", "*=99", "*=503:xml", "*=503:json:1:2"})
        EXPECT_FALSE(FakeRepositoryServer::parseFailure(malformed).has_value()) << malformed;
}

} // namespace
