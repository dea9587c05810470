/*
 * Drives the HTTP client's streaming calls against a real server in the same process. The fixture
 * registers routes that answer in different ways: a body in pieces, an error, silence, an endless
 * trickle or a late reply. The tests look at what the handlers given to streamLines() and
 * streamChunks() receive, and at how a call ends: with a response, with a NetError of a given
 * kind, or with the handler's own exception.
 */
#include "platform/net/HttpClient.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LocalServer.h"

namespace {

using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::NetError;
using namespace std::chrono_literals;

// Newline-delimited JSON as an Ollama server streams it, cut into awkward pieces.
const std::vector<std::string> kPieces = {
    "{\"response\":\"Hal\",\"done\":false}\n{\"respo", "nse\":\"lo\",\"done\":false}\r\n", "\n",
    "{\"response\":\" Welt\",\"done\":false}", "\n{\"done\":true}\n", "trailing without newline"};
// What must come out of kPieces: a line may span two pieces, \r\n counts as one line end, a lone
// \n gives an empty line, and the rest after the last line end is still a line.
const std::vector<std::string> kLines = {"{\"response\":\"Hal\",\"done\":false}",
                                         "{\"response\":\"lo\",\"done\":false}",
                                         "",
                                         "{\"response\":\" Welt\",\"done\":false}",
                                         "{\"done\":true}",
                                         "trailing without newline"};

struct StreamTest : ::testing::Test {
    // Declared first, so the proxy variables are gone before the client is made, and come back
    // only after the server's thread has been joined.
    testsupport::ProxyFreeEnvironment environment;
    testsupport::LocalServer local;
    HttpClient client{HttpClient::Options{.connectTimeout = 5s, .idleTimeout = 10s, .totalTimeout = 30s, .proxy = {}}};

    void SetUp() override {
        auto& s = local.server;
        s.Post("/api/generate", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/x-ndjson", [this](std::size_t, httplib::DataSink& sink) {
                for (const auto& piece : kPieces) {
                    sink.write(piece.data(), piece.size());
                    // Gives each piece a chance to travel by itself; the client may still receive
                    // several at once.
                    local.pause(2ms);
                }
                sink.done();
                return true;
            });
        });
        s.Get("/api/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("{\"error\":\"model not found\"}\n", "application/json");
        });
        // One line, then silence until released.
        s.Get("/silent", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
                // The provider is called again with the count of bytes written so far: at 0 it
                // sends the line, at 6 it waits and then breaks the stream off.
                if (offset == 0) {
                    sink.write("first\n", 6);
                    return true;
                }
                local.pause(10s);
                return false;
            });
        });
        // A byte every 20 ms for as long as the client listens.
        s.Get("/trickle", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
                local.pause(20ms);
                // Ends the route when the server is torn down, or when the write fails because the
                // client has hung up.
                return !local.released && sink.write("x\n", 2);
            });
        });
        // Answers only after a while (no byte at all before).
        s.Get("/late", [this](const httplib::Request&, httplib::Response& response) {
            local.pause(10s);
            response.set_content("late", "text/plain");
        });
        // A fatal failure in SetUp() keeps gtest from running the test body, which would have no
        // server to talk to.
        if (!local.start())
            FAIL() << "the local HTTP server cannot start: " << local.error();
    }
};

TEST_F(StreamTest, LinesArriveInOrderWhateverTheChunking) {
    std::vector<std::string> lines;
    int heads = 0;
    const auto response = client.streamLines(
        HttpRequest::post(local.url("/api/generate"), R"({"stream":true})"),
        [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        },
        [&](const HttpResponse& head) {
            ++heads;
            EXPECT_TRUE(lines.empty()) << "the head comes before the first line";
            return head.isSuccess();
        });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("content-type"), "application/x-ndjson");
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(lines, kLines);
}

TEST_F(StreamTest, ChunksJoinToTheWholeBody) {
    std::string joined;
    int chunks = 0;
    client.streamChunks(HttpRequest::post(local.url("/api/generate"), "{}"), [&](std::string_view chunk) {
        joined.append(chunk);
        ++chunks;
        return true;
    });
    std::string expected;
    for (const auto& piece : kPieces)
        expected += piece;
    EXPECT_EQ(joined, expected);
    // Just a lower bound, since the transport may merge or split the six pieces.
    EXPECT_GE(chunks, 2);
}

TEST_F(StreamTest, AHandlerStopsReadingWithoutAnError) {
    // The line that brings the count to stopAfter is still delivered. With 4, the handler returns
    // true at sizes 1 to 3 and false at the line after the empty one.
    for (std::size_t stopAfter : {1u, 4u}) {
        std::vector<std::string> lines;
        const auto response = client.streamLines(HttpRequest::post(local.url("/api/generate"), "{}"),
                                                 [&](std::string_view line) {
                                                     lines.emplace_back(line);
                                                     return lines.size() < stopAfter;
                                                 });
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(lines, std::vector<std::string>(kLines.begin(), kLines.begin() + stopAfter));
    }
}

TEST_F(StreamTest, AnErrorStatusReachesTheHeadHandlerAndTheBodyCanBeSkipped) {
    std::vector<std::string> lines;
    // The head handler returns false for the 404, so no line may arrive, yet the call returns the
    // response instead of throwing.
    const auto skipped = client.streamLines(
        HttpRequest::get(local.url("/api/missing")),
        [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        },
        [](const HttpResponse& head) { return head.isSuccess(); });
    EXPECT_EQ(skipped.status, 404);
    EXPECT_TRUE(lines.empty());

    // Without a head handler the body of an error is read like any other. `lines` is still empty
    // here, so the error text must be its one entry.
    const auto read = client.streamLines(HttpRequest::get(local.url("/api/missing")), [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    EXPECT_EQ(read.status, 404);
    EXPECT_EQ(lines, std::vector<std::string>{"{\"error\":\"model not found\"}"});
}

TEST_F(StreamTest, TimeOutsAndCancellationEndTheStream) {
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::chrono::milliseconds> idle;
        std::optional<std::chrono::milliseconds> total;
        bool cancelOnFirstLine;
        NetError::Kind kind;
    };
    // In the trickle case data comes about every 20 ms, well within the idle limit of 250 ms, so
    // it is the total limit of 400 ms that has to end the call.
    const std::vector<Case> cases = {
        {"silent server hits the idle time-out", "/silent", 250ms, std::nullopt, false, NetError::Kind::timeout},
        {"no answer at all hits the idle time-out", "/late", 250ms, std::nullopt, false, NetError::Kind::timeout},
        {"endless trickle hits the total time-out", "/trickle", 250ms, 400ms, false, NetError::Kind::timeout},
        {"cancelled while waiting for more", "/silent", std::nullopt, std::nullopt, true, NetError::Kind::cancelled},
        {"cancelled during a trickle", "/trickle", std::nullopt, std::nullopt, true, NetError::Kind::cancelled},
    };
    for (const auto& c : cases) {
        std::stop_source stop;
        HttpRequest request = HttpRequest::get(local.url(c.path));
        request.idleTimeout = c.idle;
        request.totalTimeout = c.total;
        request.stopToken = stop.get_token();
        std::vector<std::string> lines;
        const auto start = std::chrono::steady_clock::now();
        try {
            client.streamLines(request, [&](std::string_view line) {
                lines.emplace_back(line);
                // The stop is requested from another thread and joined before the handler returns
                // true, so what ends the call is the token and not the handler's answer.
                if (c.cancelOnFirstLine && lines.size() == 1)
                    std::thread([&stop] { stop.request_stop(); }).join();
                return true;
            });
            ADD_FAILURE() << c.name << ": should fail";
        } catch (const NetError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Far below the 10 s that /silent and /late pause, so the client cannot have waited for
        // the server to finish.
        EXPECT_LT(elapsed, 3s) << c.name;
        // A time-out must not strike early either: the trickle has to last 400 ms, the other
        // time-outs 250 ms. Cancelled cases set no limit and have no lower bound.
        if (c.total) {
            EXPECT_GE(elapsed, *c.total) << c.name;
        } else if (c.idle) {
            EXPECT_GE(elapsed, *c.idle) << c.name;
        }
        // The line sent before the silence must have reached the handler, although the call itself
        // failed.
        if (c.path == "/silent") {
            EXPECT_EQ(lines, std::vector<std::string>{"first"}) << c.name;
        }
    }
}

// /late has no answer for 10 s, so no response can arrive first and hide a token that was ignored.
TEST_F(StreamTest, AStoppedTokenEndsTheRequestBeforeItStarts) {
    std::stop_source stop;
    stop.request_stop();
    HttpRequest request = HttpRequest::get(local.url("/late"));
    request.stopToken = stop.get_token();
    try {
        client.send(request);
        ADD_FAILURE() << "should be cancelled";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind(), NetError::Kind::cancelled);
    }
}

// EXPECT_THROW asks for the type the handler threw, so a client that swallowed the exception and
// returned normally would fail here.
TEST_F(StreamTest, AHandlerExceptionReachesTheCallerUnchanged) {
    EXPECT_THROW(client.streamLines(HttpRequest::post(local.url("/api/generate"), "{}"),
                                    [](std::string_view) -> bool { throw std::invalid_argument("bad line"); }),
                 std::invalid_argument);
}

} // namespace
