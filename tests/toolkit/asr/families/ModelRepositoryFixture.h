#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace testsupport {

// The generated recogniser sets of testmodels/asr-encdec served by a fake model repository on
// 127.0.0.1 under their real ids, for one test suite.
class FamilyRepository {
public:
    FamilyRepository() {
        testsupport::clearProxyEnvironment();
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) ::unsetenv(name);
        std::filesystem::copy(testsupport::testModelsDir() / "asr-encdec" / "Tidewell",
                              hub_.path() / "Tidewell", std::filesystem::copy_options::recursive);
        FakeRepositoryServer::Options options;
        options.root = hub_.path();
        server_ = std::make_unique<FakeRepositoryServer>(options);
        started_ = server_->start();
        if (started_) sonexa::ModelRegistry::setBaseURL(server_->baseURL());
    }
    ~FamilyRepository() { sonexa::ModelRegistry::resetBaseURL(); }

    bool started() const { return started_; }
    FakeRepositoryServer& server() { return *server_; }
    // Where the repositories' files lie, for tests that lay out folders by hand.
    std::filesystem::path repository(const std::string& id) const { return hub_.path() / id; }

private:
    TempDir hub_;
    std::unique_ptr<FakeRepositoryServer> server_;
    bool started_ = false;
};

} // namespace testsupport
