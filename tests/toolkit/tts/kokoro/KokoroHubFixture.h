/*
 * Gives each test its own filled hub folder, running server and home folder, and points the model
 * registry at that server until TearDown.
 */
#pragma once

// A fake hub serving "Tidewell/kokoro-82m-coreml" on 127.0.0.1, and a home folder of the test's own,
// for the Kokoro tests that download.

#include <gtest/gtest.h>

#include <memory>

#include "FakeRepositoryServer.h"
#include "KokoroFixtures.h"
#include "tests/support/NoProxy.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace kokorotest {

inline const bool kProxiesCleared = testsupport::clearProxyEnvironment();

class KokoroHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kProxiesCleared);
        fillRepository(hub_ / "Tidewell" / "kokoro-82m-coreml");
        testsupport::FakeRepositoryServer::Options options;
        options.root = hub_.path();
        server_ = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server_->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        // Comes last, since the address is asked for only once the server is listening.
        sonexa::ModelRegistry::setBaseURL(server_->baseURL());
    }
    void TearDown() override { sonexa::ModelRegistry::resetBaseURL(); }

    // The order matters: homeVariable_ reads home_, and server_ is destroyed before the folder it
    // serves.
    testsupport::TempDir hub_, home_;
    testsupport::ScopedEnv homeVariable_{"HOME", home_.path().string()};
    std::unique_ptr<testsupport::FakeRepositoryServer> server_;
};

} // namespace kokorotest
