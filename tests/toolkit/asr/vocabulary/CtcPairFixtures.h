#pragma once

// The generated CTC pair (tools/modelgen/families/AsrCtc.cpp): tone k (250 + 62.5 k Hz) stands for
// token 3 + 16 k, silence for the blank 1024; one encoder frame is 1280 samples.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "platform/ml/MLModel.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/vocabulary/CtcModels.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace ctctest {

inline const std::filesystem::path kRepositories = testsupport::testModelsDir() / "ctc";
inline const std::filesystem::path kPairFolder = kRepositories / "Tidewell" / "parakeet-ctc-110m-coreml";
inline const std::filesystem::path kCopies = testsupport::testModelsDir() / "ctc-copies";

constexpr std::int64_t kBlank = 1024;
constexpr std::int64_t kFrameSamples = 1280;
constexpr std::int64_t kPassSamples = 240000;

inline int toneOf(std::int64_t token) {
    if (token < 3 || (token - 3) % 16 != 0 || (token - 3) / 16 >= 64)
        throw std::invalid_argument("token " + std::to_string(token) + " has no tone");
    return static_cast<int>((token - 3) / 16);
}

// Appends `frames` frames of the token's tone (amplitude 0.5) to `samples`.
inline void appendTone(std::vector<float>& samples, std::int64_t token, std::int64_t frames) {
    const double frequency = 250.0 + 62.5 * toneOf(token);
    for (std::int64_t i = 0; i < frames * kFrameSamples; ++i)
        samples.push_back(0.5f * static_cast<float>(std::sin(2 * 3.14159265358979323846 * frequency * double(i) / 16000.0)));
}

inline void appendSilence(std::vector<float>& samples, std::int64_t frames) {
    samples.insert(samples.end(), static_cast<std::size_t>(frames * kFrameSamples), 0.0f);
}

// Audio that spells the tokens, each held for `framesPerToken` frames, after `leadingSilence` frames.
inline std::vector<float> spell(const std::vector<std::int64_t>& tokens, std::int64_t framesPerToken = 2,
                                std::int64_t leadingSilence = 2) {
    std::vector<float> samples;
    appendSilence(samples, leadingSilence);
    for (std::int64_t token : tokens) appendTone(samples, token, framesPerToken);
    return samples;
}

// A pair assembled from generated folders (the pair's own by default, or copies by name).
inline std::shared_ptr<const sonexa::CtcModels> pair(const std::filesystem::path& mel = kPairFolder / "MelSpectrogram.mlmodelc",
                                                     const std::filesystem::path& encoder = kPairFolder / "AudioEncoder.mlmodelc") {
    auto models = std::make_shared<sonexa::CtcModels>();
    models->melSpectrogram = platform::MLModel::load(mel);
    models->encoder = platform::MLModel::load(encoder);
    models->vocabulary = sonexa::CtcModels::loadVocabulary(kPairFolder);
    return models;
}

inline std::filesystem::path copy(const char* name) { return kCopies / (std::string(name) + ".mlmodelc"); }

// The generated pair served as the model repository on 127.0.0.1, with a fresh data folder.
class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::clearProxyEnvironment();
        testsupport::FakeRepositoryServer::Options options;
        options.root = kRepositories;
        server = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        sonexa::ModelRegistry::setBaseURL(server->baseURL());
    }
    void TearDown() override {
        sonexa::ModelRegistry::resetBaseURL();
        if (server) server->stop();
    }
    std::size_t requests() const { return server->stats()["requests"].size(); }

    testsupport::TempDir data;
    testsupport::ScopedEnv dataHome{"XDG_DATA_HOME", data.path().string()};
    testsupport::ScopedEnv noToken{"HF_TOKEN", std::nullopt};
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
};

} // namespace ctctest
