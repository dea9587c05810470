/*
 * Runs HttpClient::download against an HTTP server on the local machine and checks both what the
 * call returns and what it leaves on disk. The fixture sets up routes that serve a whole, an
 * empty, a missing, a cut-off or a stalled file, and the tests point a request at one of them with
 * a destination in a temporary folder. After a failure they look for the destination itself and
 * for other files beside it, so a partial file left under a different name fails the test too.
 */
#include "platform/net/HttpClient.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LocalServer.h"
#include "testing/TempDir.h"

namespace {

using platform::HttpClient;
using platform::HttpRequest;
using platform::NetError;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The `i / 251` term keeps the pattern from repeating every 256 bytes. Without it all 64 KiB
    // pieces would look alike and one written at the wrong offset would go unnoticed; with it the
    // piece at 65536 starts with (65536 * 7 + 261) & 0xff = 5, where the first starts with 0.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// Files in `folder` other than `keep`.
std::vector<std::string> strayFiles(const fs::path& folder, const std::string& keep) {
    std::vector<std::string> stray;
    // Looks at the folder itself, not below it, and compares bare names, so `keep` must be a file
    // name without a path. It need not exist.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != keep)
            stray.push_back(entry.path().filename().string());
    return stray;
}

struct DownloadTest : ::testing::Test {
    // Declared before the server: members end in reverse order, and the server's threads read the
    // payload until the server has stopped.
    const std::string payload = patternBytes(1024 * 1024 + 17);
    testsupport::ProxyFreeEnvironment environment;
    testsupport::LocalServer local;
    testsupport::TempDir dir;
    fs::path destination = dir / "weight.bin";
    // Error bodies are capped at 16 bytes, shorter than the text of /missing.bin, so that the cut
    // shows.
    HttpClient client{HttpClient::Options{.connectTimeout = 5s, .idleTimeout = 10s, .totalTimeout = 30s,
                                          .proxy = {}, .userAgent = "Parlora", .maxErrorBodyBytes = 16}};

    void SetUp() override {
        auto& s = local.server;
        // Sent in pieces so progress is reported more than once.
        s.Get("/model.bin", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(payload.size(), "application/octet-stream",
                                          [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              // httplib calls this again with the new offset until
                                              // the promised length is sent: 16 pieces of 65536
                                              // bytes, then the last 17. The minimum keeps that
                                              // last write inside the payload.
                                              sink.write(payload.data() + offset, std::min<std::size_t>(length, 64 * 1024));
                                              return true;
                                          });
        });
        s.Get("/missing.bin", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("Entry not found for this repository", "text/plain");
        });
        s.Get("/empty.bin", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("", "application/octet-stream");
        });
        // Promises a full body, sends half of it, then breaks the connection.
        s.Get("/broken.bin", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(payload.size(), "application/octet-stream",
                                          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // The first call sends 524296 of the 1048593 bytes.
                                              // The second arrives with that offset and returns
                                              // false, which makes httplib give up the response
                                              // with the promised length unmet.
                                              if (offset >= payload.size() / 2)
                                                  return false;
                                              sink.write(payload.data() + offset, payload.size() / 2);
                                              return true;
                                          });
        });
        // Sends a little, then stalls until released.
        s.Get("/stall.bin", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(payload.size(), "application/octet-stream",
                                          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // The first 1000 bytes go out at once, so a client
                                              // that gives up here does so in the middle of a
                                              // body, not while waiting for headers.
                                              if (offset > 0) {
                                                  local.pause(10s);
                                                  return false;
                                              }
                                              sink.write(payload.data(), 1000);
                                              return true;
                                          });
        });
        // FAIL is fatal in SetUp, so gtest skips the test body when there is no server to talk to.
        if (!local.start())
            FAIL() << "the local HTTP server cannot start: " << local.error();
    }
};

TEST_F(DownloadTest, WritesTheWholeFileAndReportsProgress) {
    // A file already at the destination has to be replaced as a whole, not kept or appended to.
    testsupport::writeFile(destination, "an older copy");
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto response = client.download(HttpRequest::get(local.url("/model.bin")), destination,
                                          [&](std::int64_t written, std::int64_t expected) {
                                              progress.emplace_back(written, expected);
                                          });
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(testsupport::readFile(destination), payload);
    const auto total = static_cast<std::int64_t>(payload.size());
    // One report at zero, at least one on the way and one at the end. It is an ASSERT because
    // front() and back() below need a vector that is not empty.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t(0), total));
    EXPECT_EQ(progress.back(), std::make_pair(total, total));
    for (std::size_t i = 1; i < progress.size(); ++i) {
        // Equal neighbours are allowed: a report may repeat the count, but it may not go back.
        EXPECT_GE(progress[i].first, progress[i - 1].first);
        EXPECT_EQ(progress[i].second, total);
    }
    EXPECT_TRUE(strayFiles(dir.path(), "weight.bin").empty());
}

TEST_F(DownloadTest, AnEmptyBodyGivesAnEmptyFile) {
    EXPECT_EQ(client.download(HttpRequest::get(local.url("/empty.bin")), destination).status, 200);
    // Without body bytes the file must still be created. The ASSERT comes first because file_size
    // throws when there is none.
    ASSERT_TRUE(fs::exists(destination));
    EXPECT_EQ(fs::file_size(destination), 0u);
}

TEST_F(DownloadTest, AnErrorStatusLeavesTheDestinationAlone) {
    testsupport::writeFile(destination, "keep me");
    bool progressCalled = false;
    const auto response = client.download(HttpRequest::get(local.url("/missing.bin")), destination,
                                          [&](std::int64_t, std::int64_t) { progressCalled = true; });
    EXPECT_EQ(response.status, 404);
    // The first 16 bytes of the error text, which end with the space after "found".
    EXPECT_EQ(response.body, "Entry not found ") << "kept up to the configured limit";
    EXPECT_EQ(testsupport::readFile(destination), "keep me");
    EXPECT_FALSE(progressCalled);
    EXPECT_TRUE(strayFiles(dir.path(), "weight.bin").empty());
}

TEST_F(DownloadTest, FailuresNeverLeaveAHalfFileBehind) {
    struct Case {
        std::string path;
        NetError::Kind kind;
        bool cancel;
    };
    const std::vector<Case> cases = {
        {"/broken.bin", NetError::Kind::interrupted, false},
        {"/stall.bin", NetError::Kind::timeout, false},
        {"/stall.bin", NetError::Kind::cancelled, true},
    };
    for (const auto& c : cases) {
        // A new source for each case, since a stop once requested cannot be taken back.
        std::stop_source stop;
        HttpRequest request = HttpRequest::get(local.url(c.path));
        // The cancelled case gets a long idle time-out so that it cannot expire before the stop is
        // noticed. The others get 300 ms, far less than the 10 s pause of /stall.bin.
        request.idleTimeout = c.cancel ? 10s : 300ms;
        request.stopToken = stop.get_token();
        try {
            client.download(request, destination, [&](std::int64_t written, std::int64_t) {
                // Skips the report at zero, so the stop comes once part of the body has arrived.
                if (c.cancel && written > 0)
                    stop.request_stop();
            });
            ADD_FAILURE() << c.path << " should fail";
        } catch (const NetError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.path << ": " << error.what();
        }
        EXPECT_FALSE(fs::exists(destination)) << c.path;
        EXPECT_TRUE(strayFiles(dir.path(), "weight.bin").empty()) << c.path;
    }
}

TEST_F(DownloadTest, AMissingFolderIsAFileError) {
    try {
        // The client does not create parent folders; it reports the failure as a NetError of its
        // own kind.
        client.download(HttpRequest::get(local.url("/model.bin")), dir / "no" / "such" / "weight.bin");
        ADD_FAILURE() << "should fail";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind(), NetError::Kind::file) << error.what();
    }
}

TEST_F(DownloadTest, AThrowingProgressHandlerEndsTheDownloadWithItsException) {
    EXPECT_THROW(client.download(HttpRequest::get(local.url("/model.bin")), destination,
                                 [](std::int64_t written, std::int64_t) {
                                     // Throws only after bytes have arrived, so there is something
                                     // to clean up when the exception passes through download to
                                     // the caller.
                                     if (written > 0)
                                         throw std::range_error("disk budget exceeded");
                                 }),
                 std::range_error);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(strayFiles(dir.path(), "weight.bin").empty());
}

} // namespace
