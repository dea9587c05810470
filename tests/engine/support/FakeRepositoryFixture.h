/*
 * Gives each test its own small model repository on disk and a local server that hands it out over
 * HTTP. SetUp writes the files first and starts the server last; a test can then add files, make
 * chosen requests fail, or restart the server with a token. The request counters let a test prove
 * how many calls a download made.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeRepositoryServer.h"
#include "testing/TempDir.h"

// A fake repository host on 127.0.0.1 serving a small repository from a temporary folder, and an
// empty local download base. Tests are skipped when the server cannot listen.
class FakeRepositoryFixture : public ::testing::Test {
protected:
    static constexpr const char* repo = "ziverozez/auralex-coreml";

    void SetUp() override {
        repoRoot = repositories.path() / repo;
        addFile("config.json", R"({"name": "auralex", "version": "1.0", "device_support": []})");
        addFile("openai_whisper-tiny/AudioEncoder.mlmodelc/coremldata.bin", "encoder description");
        addFile("openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin", std::string(200000, 'w'));
        addFile("openai_whisper-tiny/TextDecoder.mlmodelc/coremldata.bin", "decoder description");
        addFile("openai_whisper-base/AudioEncoder.mlmodelc/coremldata.bin", "base encoder");
        // The space, plus sign and hash have special meaning in URLs, so this path is found only
        // if the client escapes it.
        addFile("extra files/a+b #1.json", "{}");
        startServer({});
    }

    // Replaces the server, so read endpoint() again afterwards and add failure rules anew. The
    // root is the folder above the repository because the repository name is part of the served
    // path.
    void startServer(std::optional<std::string> token) {
        server.reset();
        testsupport::FakeRepositoryServer::Options options;
        options.root = repositories.path();
        options.token = std::move(token);
        server = std::make_unique<testsupport::FakeRepositoryServer>(options);
        // FAIL() records a fatal failure and returns, which requires a void function. Raised
        // during SetUp, it keeps the test body from running.
        if (!server->start()) FAIL() << "the fake repository server cannot listen on 127.0.0.1";
    }

    void addFile(const std::string& path, const std::string& contents) {
        std::filesystem::create_directories((repoRoot / path).parent_path());
        testsupport::writeFile(repoRoot / path, contents);
    }

    std::string endpoint() const { return server->baseURL(); }
    int requestCount() const { return server->stats()["total"].get<int>(); }
    int fileRequestCount() const { return server->stats()["files"].get<int>(); }
    void failRequests(const std::string& glob, int status, const std::string& body = "json", int times = -1) {
        server->addRule({glob, status, body, times, 0});
    }

    testsupport::TempDir repositories;
    testsupport::TempDir cache;
    std::filesystem::path repoRoot;
    // Declared last so that it is destroyed first, before the temporary folders it serves are
    // removed.
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
};
