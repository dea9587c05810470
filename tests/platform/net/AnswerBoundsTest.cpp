// What the client takes from a server that sends too much, too little or next to nothing: answers
// held in memory are bounded, a body must have the length it was promised, a trickle is a stall, and
// a creep that could not finish in reasonable time is too slow.
#include "platform/net/HttpClient.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "LocalServer.h"
#include "tests/support/FileSizeLimit.h"
#include "testing/TempDir.h"

namespace {

using platform::HttpClient;
using platform::HttpRequest;
using platform::NetError;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A byte for every 20 ms since the answer began, the first one at once.
struct Drip {
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    // What is owed now, after `sent` bytes of a body of `length`.
    std::string owed(std::size_t sent, std::size_t length) const {
        const auto due = std::size_t((std::chrono::steady_clock::now() - begun) / 20ms) + 1;
        return std::string(std::min(std::max(due, sent + 1), length) - std::min(sent, length), 'd');
    }
};

struct AnswerBoundsTest : ::testing::Test {
    testsupport::ProxyFreeEnvironment environment;
    testsupport::LocalServer local;
    testsupport::TempDir dir;
    fs::path destination = dir / "weight.bin";
    HttpClient client{HttpClient::Options{.connectTimeout = 5s, .idleTimeout = 10s, .totalTimeout = 60s, .proxy = {},
                                          .userAgent = "Parlora", .maxErrorBodyBytes = 1024,
                                          .maxBodyBytes = 64 * 1024, .stallTimeout = 0ms, .stallMinimumBytes = 1024}};

    void SetUp() override {
        auto& s = local.server;
        // Never ends, with or without line feeds.
        for (const auto& [path, piece] : {std::pair{"/endless", std::string(4096, 'x')},
                                          std::pair{"/endless-lines", std::string(4096, '{')}}) {
            s.Get(path, [this, piece](const httplib::Request&, httplib::Response& response) {
                response.set_chunked_content_provider("application/json", [this, piece](std::size_t, httplib::DataSink& sink) {
                    return !local.released && sink.write(piece.data(), piece.size());
                });
            });
        }
        // "/sized/<n>": n bytes.
        s.Get("/sized/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(std::string(std::stoul(request.matches[1]), 's'), "application/octet-stream");
        });
        // Announces a gigabyte; nothing of it should be read.
        s.Get("/announced", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(std::size_t{1} << 30, "application/octet-stream",
                                          [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                              const std::string piece(std::min<std::size_t>(length, 65536), 'a');
                                              return !local.released && sink.write(piece.data(), piece.size());
                                          });
        });
        // A byte every 20 ms: never idle, never getting anywhere. A busy machine that wakes the server
        // late gets the bytes owed meanwhile at once, so the trickle keeps its rate however it runs.
        s.Get("/drip", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(100000, "application/octet-stream",
                                          [this, drip = Drip()](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset > 0) local.pause(20ms);
                                              const std::string owed = drip.owed(offset, 100000);
                                              return !local.released && sink.write(owed.data(), owed.size());
                                          });
        });
        // The same trickle without a length: nothing tells how long it would take.
        s.Get("/drip-unsized", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream", [this, drip = Drip()](std::size_t offset, httplib::DataSink& sink) {
                if (offset > 0) local.pause(20ms);
                const std::string owed = drip.owed(offset, 100000);
                return !local.released && !owed.empty() && sink.write(owed.data(), owed.size());
            });
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content(R"({"error":"Entry not found"})", "application/json");
        });
        if (!local.start()) FAIL() << "the local HTTP server cannot start: " << local.error();
    }

    // The kind of NetError `call` ends with, or absent when it returns.
    template <typename Call>
    static std::optional<NetError::Kind> failureOf(Call&& call, std::string* message = nullptr) {
        try {
            call();
        } catch (const NetError& error) {
            if (message) *message = error.what();
            return error.kind();
        }
        return std::nullopt;
    }
};

TEST_F(AnswerBoundsTest, AnAnswerHeldInMemoryEndsAtItsBound) {
    struct Case {
        std::string path;
        std::optional<std::int64_t> requestBound;
        std::optional<NetError::Kind> failure;
    };
    const std::vector<Case> cases = {
        {"/endless", std::nullopt, NetError::Kind::tooLarge},
        {"/announced", std::nullopt, NetError::Kind::tooLarge},
        {"/sized/65536", std::nullopt, std::nullopt},
        {"/sized/65537", std::nullopt, NetError::Kind::tooLarge},
        {"/sized/1000", 999, NetError::Kind::tooLarge},
        {"/sized/1000", 1000, std::nullopt},
        // The request's own bound may be wider than the client's.
        {"/sized/100000", 100000, std::nullopt},
    };
    for (const Case& c : cases) {
        HttpRequest request = HttpRequest::get(local.url(c.path));
        request.maxBodyBytes = c.requestBound;
        std::string message;
        EXPECT_EQ(failureOf([&] { client.send(request); }, &message), c.failure) << c.path << ": " << message;
    }
    // A stream holds a line at a time; a line that never ends is bounded the same way.
    EXPECT_EQ(failureOf([&] {
                  client.streamLines(HttpRequest::get(local.url("/endless-lines")), [](std::string_view) { return true; });
              }),
              NetError::Kind::tooLarge);
}

TEST_F(AnswerBoundsTest, ABodyMustHaveTheLengthItWasPromised) {
    struct Case {
        std::string path;
        std::int64_t expected;
        std::optional<NetError::Kind> failure;
    };
    const std::vector<Case> cases = {
        {"/sized/1000", 1000, std::nullopt},
        {"/sized/1000", 999, NetError::Kind::tooLarge},
        {"/sized/1000", 1001, NetError::Kind::interrupted},
        {"/sized/0", 10, NetError::Kind::interrupted},
        {"/endless", 5000, NetError::Kind::tooLarge},
        {"/announced", 5000, NetError::Kind::tooLarge},
    };
    for (const Case& c : cases) {
        HttpRequest request = HttpRequest::get(local.url(c.path));
        request.expectedBodyBytes = c.expected;
        std::string message;
        EXPECT_EQ(failureOf([&] { client.download(request, destination); }, &message), c.failure)
            << c.path << " promised " << c.expected << ": " << message;
        EXPECT_EQ(fs::exists(destination), !c.failure.has_value()) << c.path;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), c.failure ? 0 : 1)
            << "no partial file stays";
        fs::remove(destination);
    }
    // The promise is about the file; an error status brings its own body.
    HttpRequest missing = HttpRequest::get(local.url("/missing"));
    missing.expectedBodyBytes = 5;
    EXPECT_EQ(client.download(missing, destination).status, 404);
}

TEST_F(AnswerBoundsTest, ATrickleIsAStallThoughBytesKeepComing) {
    HttpRequest request = HttpRequest::get(local.url("/drip"));
    request.stallTimeout = 200ms;
    std::string message;
    EXPECT_EQ(failureOf([&] { client.download(request, destination); }, &message), NetError::Kind::timeout);
    EXPECT_NE(message.find("stalled"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(destination));

    // The client's own setting applies where the request names none; a brisk transfer is no stall.
    HttpClient watchful{HttpClient::Options{.connectTimeout = 5s, .idleTimeout = 10s, .totalTimeout = 60s, .proxy = {},
                                            .userAgent = "Parlora", .maxErrorBodyBytes = 1024,
                                            .maxBodyBytes = 64 * 1024, .stallTimeout = 200ms,
                                            .stallMinimumBytes = 1024}};
    EXPECT_EQ(failureOf([&] { watchful.download(HttpRequest::get(local.url("/drip")), destination); }),
              NetError::Kind::timeout);
    EXPECT_EQ(watchful.download(HttpRequest::get(local.url("/sized/300000")), destination).status, 200);
    EXPECT_EQ(fs::file_size(destination), 300000U);
}

// A trickle well above the stall floor (50 bytes a second) that would take half an hour for its
// 100,000 bytes: where the length is known, it ends as too slow once a window of it was measured.
TEST_F(AnswerBoundsTest, ACreepThatCannotFinishInTimeIsTooSlowWhereItsLengthIsKnown) {
    HttpClient::Options options = client.options();
    options.stallTimeout = 200ms;
    options.stallMinimumBytes = 4;
    options.slowestFinish = 2s;
    options.rateWindow = 300ms;
    const HttpClient impatient(options);
    HttpRequest listed = HttpRequest::get(local.url("/drip-unsized"));
    listed.expectedBodyBytes = 100000;
    // Nothing states its length, but what it claims to be cannot be longer.
    HttpRequest bounded = HttpRequest::get(local.url("/drip-unsized"));
    bounded.lengthBound = 100000;
    struct Case {
        const char* name;
        HttpRequest request;
        std::optional<NetError::Kind> failure;
    };
    const std::vector<Case> cases{
        {"announced length", HttpRequest::get(local.url("/drip")), NetError::Kind::tooSlow},
        {"listed length", listed, NetError::Kind::tooSlow},
        {"bound of what it claims to be", bounded, NetError::Kind::tooSlow},
        {"brisk", HttpRequest::get(local.url("/sized/300000")), std::nullopt},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(failureOf([&] { impatient.download(c.request, destination); }, &message), c.failure) << c.name << ": " << message;
        if (c.failure) {
            EXPECT_NE(message.find("too slow"), std::string::npos) << message;
        }
        EXPECT_EQ(fs::exists(destination), !c.failure) << c.name;
        fs::remove(destination);
    }

    // Without a length there is nothing to project: a trickle runs on however slowly it comes, here
    // until the handler has seen more than three windows of it (60 bytes at a byte for every 20 ms).
    // The stall watch stays out of it: over a run this long, whether a busy machine lets the floor's
    // bytes through every short window is the machine's, and the stall has a test of its own.
    HttpRequest unsized = HttpRequest::get(local.url("/drip-unsized"));
    unsized.stallTimeout = 0ms;
    std::size_t received = 0;
    std::string message;
    EXPECT_EQ(failureOf(
                  [&] {
                      impatient.streamChunks(unsized, [&](std::string_view chunk) {
                          received += chunk.size();
                          return received < 60;
                      });
                  },
                  &message),
              std::nullopt)
        << message;
    EXPECT_GE(received, 60u);
}

// A body that states no length is held to the bound of what it claims to be, however a download is
// otherwise unbounded: it ends as soon as it passes the bound, or as soon as a longer length is
// announced. The bound is about the file; an error status brings its own body.
TEST_F(AnswerBoundsTest, ABodyEndsAsSoonAsItPassesTheBoundOfWhatItClaimsToBe) {
    struct Case {
        std::string path;
        std::int64_t bound;
        std::optional<NetError::Kind> failure;
    };
    const std::vector<Case> cases = {
        {"/endless", 5000, NetError::Kind::tooLarge},
        {"/announced", 5000, NetError::Kind::tooLarge},
        {"/sized/1000", 999, NetError::Kind::tooLarge},
        {"/sized/1000", 1000, std::nullopt},
        {"/missing", 5, std::nullopt},
    };
    for (const Case& c : cases) {
        HttpRequest request = HttpRequest::get(local.url(c.path));
        request.lengthBound = c.bound;
        std::string message;
        EXPECT_EQ(failureOf([&] { client.download(request, destination); }, &message), c.failure)
            << c.path << " bound to " << c.bound << ": " << message;
        if (c.failure) {
            EXPECT_NE(message.find("more than the " + std::to_string(c.bound)), std::string::npos) << message;
        }
        fs::remove(destination);
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.path << ": no partial file stays";
    }
}

TEST_F(AnswerBoundsTest, AFileThatCannotGrowSaysWhyInItsCode) {
    testsupport::FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.active());
    std::optional<NetError> failure;
    try {
        client.download(HttpRequest::get(local.url("/sized/300000")), destination);
    } catch (const NetError& error) {
        failure = error;
    }
    limit.lift();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), NetError::Kind::file) << failure->what();
    EXPECT_EQ(failure->code(), std::errc::file_too_large) << failure->what();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

} // namespace
