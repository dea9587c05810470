#pragma once

#include "EngineFixtures.h"
#include "FakeRepositoryServer.h"
#include "engine/support/ModelRepositoryClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A model repository on 127.0.0.1 holding "ziverozez/auralex-coreml" with a model-support file
// whose one device class matches every machine, and an empty local download base. Tests are
// skipped when the server cannot listen.
class RepositoryFixture : public ::testing::Test {
protected:
    static constexpr const char* repo = "ziverozez/auralex-coreml";
    static constexpr const char* supportFile = R"({"name": "test-table", "version": "1", "device_support": [
        {"identifiers": [""], "models": {"default": "openai_whisper-base",
         "supported": ["openai_whisper-base", "openai_whisper-tiny", "openai_whisper-tiny.en", "other-model"]}}]})";

    void SetUp() override {
        repoRoot = repositories.path() / repo;
        addFile("config.json", supportFile);
        testsupport::FakeRepositoryServer::Options options;
        options.root = repositories.path();
        server = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server->start()) FAIL() << "the fake repository server cannot listen on 127.0.0.1";
    }

    void addFile(const std::string& path, const std::string& contents) {
        std::filesystem::create_directories((repoRoot / path).parent_path());
        testsupport::writeFile(repoRoot / path, contents);
    }
    // The scripted models as the repository's folder `name`.
    void addScriptedModel(const std::string& name) { testsupport::assembleScriptedModelFolder(repoRoot / name); }

    // Where downloads into the cache land.
    std::filesystem::path localRepo() const {
        vantor::ModelRepositoryClient::Options options;
        options.downloadBase = cache.path();
        return vantor::ModelRepositoryClient(options).localRepoLocation(repo);
    }
    std::string endpoint() const { return server->baseURL(); }
    int requestCount() const { return server->stats()["total"].get<int>(); }
    int fileRequestCount() const { return server->stats()["files"].get<int>(); }

    testsupport::TempDir repositories;
    testsupport::TempDir cache;
    std::filesystem::path repoRoot;
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
};
