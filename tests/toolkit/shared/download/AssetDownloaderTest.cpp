/*
 * Downloads small assets from an HTTP server that runs inside the test process and checks the
 * stored files, the log records and the errors. The fixture gives each path one fixed reply and
 * counts the requests, which shows whether a call reached the network or was answered from disk.
 * SetUp must finish binding and see the port answer before a test body runs, and TearDown stops
 * the server before joining its thread.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/AssetDownloader.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

class AssetServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get("/vocab.json", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.set_content("{\"a\":1}", "application/json");
        });
        server.Get("/empty", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.set_content("", "application/octet-stream");
        });
        server.Get("/missing", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.status = 404;
        });
        // 304 carries no body to store, so the downloader has to report it like 404 and not as
        // success.
        server.Get("/unchanged", [this](const httplib::Request&, httplib::Response& r) {
            ++requests;
            r.status = 304;
        });
        // The system picks a free port, so the number is known only after binding and url() cannot
        // be used before this.
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) FAIL() << "no local HTTP server could listen on 127.0.0.1";
        thread = std::thread([this] { server.listen_after_bind(); });
        // The thread may not be serving yet, so the test is held back until the port answers.
        if (!testsupport::waitForLoopbackPort(port)) FAIL() << "the local HTTP server did not start";
    }
    void TearDown() override {
        // stop() makes listen_after_bind return; joining first would wait forever. The thread is
        // not joinable if SetUp gave up before starting it.
        server.stop();
        if (thread.joinable()) thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Raised by handlers on server threads and read by the test thread, hence atomic.
    std::atomic<int> requests{0};
    testsupport::TempDir dir;
    platform::HttpClient client;
    AppLogger logger{"AssetDownloaderTest"};
};

} // namespace

TEST_F(AssetServer, EnsureStoresSkipsAndReplaces) {
    testsupport::ScopedLogSink sink;
    // With the fourth field true, a file that exists is kept without a request; the descriptors
    // with false below download again and replace it.
    AssetDownloader::Descriptor descriptor{"vocabulary", url("/vocab.json"), dir / "a" / "b" / "vocab.json", true,
                                           AssetDownloader::TransferMode::data()};
    EXPECT_EQ(AssetDownloader::ensure(descriptor, client, logger), descriptor.destinationURL);
    EXPECT_EQ(testsupport::readFile(descriptor.destinationURL), "{\"a\":1}");
    EXPECT_TRUE(sink->contains("Downloading vocabulary…"));
    EXPECT_TRUE(sink->contains("Cached vocabulary at " + descriptor.destinationURL.string()));

    // Taken after the first download, so the second ensure must add neither a request nor a log
    // record.
    const size_t lines = sink->records().size();
    AssetDownloader::ensure(descriptor, client, logger);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(sink->records().size(), lines);

    testsupport::writeFile(dir / "old.json", "old");
    AssetDownloader::Descriptor replace{"voice", url("/vocab.json"), dir / "old.json", false,
                                        AssetDownloader::TransferMode::file()};
    AssetDownloader::ensure(replace, client, logger);
    EXPECT_EQ(testsupport::readFile(dir / "old.json"), "{\"a\":1}");

    AssetDownloader::Descriptor empty{"empty asset", url("/empty"), dir / "empty.bin", false,
                                      AssetDownloader::TransferMode::data()};
    // An empty body is a valid asset and gives a file of zero bytes, not an error.
    AssetDownloader::ensure(empty, client, logger);
    EXPECT_EQ(fs::file_size(dir / "empty.bin"), 0u);
}

TEST_F(AssetServer, BadStatusesAreErrors) {
    struct Case {
        std::string path;
        std::int64_t status;
    };
    for (const Case& c : {Case{"/missing", 404}, Case{"/unchanged", 304}}) {
        // Both transfer modes must report the same status and text, and leave nothing at the
        // destination.
        for (auto mode : {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
            AssetDownloader::Descriptor descriptor{"the asset", url(c.path), dir / "x.bin", false, mode};
            try {
                AssetDownloader::ensure(descriptor, client, logger);
                ADD_FAILURE();
            } catch (const AssetDownloader::Error& e) {
                EXPECT_EQ(e.statusCode(), c.status);
                EXPECT_EQ(std::string(e.what()),
                          "Unexpected response (status " + std::to_string(c.status) + ") while downloading the asset");
            }
            EXPECT_FALSE(fs::exists(dir / "x.bin"));
        }
    }
    // fetchData hands the body back to the caller and reports a bad status with the same error
    // type as ensure.
    EXPECT_EQ(AssetDownloader::fetchData(url("/vocab.json"), "vocabulary", client, logger), "{\"a\":1}");
    EXPECT_THROW(AssetDownloader::fetchData(url("/missing"), "m", client, logger), AssetDownloader::Error);
}
