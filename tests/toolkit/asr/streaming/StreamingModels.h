/*
 * Supplies the streaming engine tests with model folders, synthetic input and a local model
 * repository. Paths lead to the generated models, and linkedFolder builds variants of such a
 * folder in which single entries are swapped or missing. Tones and buffers go in as audio, while
 * eouFrames bypasses the encoder and hands scripted frames to a joint. RepositoryFixture redirects
 * the toolkit's base URL and the user data folder, both of which are process-wide, so two of them
 * must not overlap in time.
 */
#pragma once

// The generated streaming models (tools/modelgen/families/AsrStreaming.cpp) and encoder frames
// scripted for them.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "testing/TestPaths.h"

namespace streamingtest {

inline const std::filesystem::path kRepositories = testsupport::testModelsDir() / "asr";
inline const std::filesystem::path kEouFolder =
    kRepositories / "Tidewell" / "parakeet-realtime-eou-120m-coreml" / "160ms";
// The variant is a bare length such as "560ms"; the folder prefix is added here.
inline std::filesystem::path nemotronFolder(const char* variant) {
    return kRepositories / "Tidewell" / "nemotron-speech-streaming-en-0.6b-coreml" / (std::string("nemotron_coreml_") + variant);
}
inline const std::filesystem::path kStutterJoint =
    testsupport::testModelsDir() / "asr-streaming" / "nemotron-stutter" / "joint.mlmodelc";

inline std::shared_ptr<platform::MLModel> eouModel(const char* file) { return platform::MLModel::load(kEouFolder / file); }

// One frame of the end-of-utterance encoder's output, as its joint reads it.
struct Frame {
    double token = 0;
    bool loud = true;
    bool stutter = false;
};

// Builds a tensor of shape 1 x 512 x t, with time as the last axis. Channel 0 carries the token,
// channel 1 the loud flag and channel 2 the stutter flag, and the script sets no other channel.
inline std::shared_ptr<platform::MLMultiArray> eouFrames(const std::vector<Frame>& frames) {
    const auto t = static_cast<std::int64_t>(frames.size());
    auto array = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, 512, t},
                                                          platform::MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < t; ++i) {
        const Frame& f = frames[static_cast<std::size_t>(i)];
        array->setValue({0, 0, i}, f.token);
        array->setValue({0, 1, i}, f.loud ? 1.0 : 0.0);
        array->setValue({0, 2, i}, f.stutter ? 1.0 : 0.0);
    }
    return array;
}

// A sine of `hz` over `count` samples.
inline std::vector<float> tone(double hz, std::size_t count, float amplitude = 0.5f) {
    // The phase is computed from the sample index and starts at zero, so two separately made tones
    // joined together may jump in phase where they meet.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(2 * 3.14159265358979323846 * hz * double(i) / 16000.0));
    return samples;
}

// The explicit 64-bit zero picks the overload that takes a single index instead of a list of
// indices.
inline double firstValue(const platform::MLMultiArray& array) { return array.value(std::int64_t{0}); }

} // namespace streamingtest

#include <optional>
#include <string>

#include "FakeRepositoryServer.h"
#include "platform/audio/AVAudioPCMBuffer.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace streamingtest {

// A 16 kHz mono float buffer holding the samples.
inline platform::AVAudioPCMBuffer buffer(const std::vector<float>& samples) {
    // The capacity is at least one frame, even for an empty vector; the frame length set next
    // still reports the true count, zero included.
    platform::AVAudioPCMBuffer out(sonexa::AudioConverter().targetFormat(),
                                   static_cast<std::uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    out.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), out.floatChannelData()[0]);
    return out;
}

// A model folder of symbolic links to the files of `from`, with some entries replaced or left out.
inline std::filesystem::path linkedFolder(const std::filesystem::path& target, const std::filesystem::path& from,
                                          const std::vector<std::pair<std::string, std::optional<std::filesystem::path>>>& changes) {
    std::filesystem::create_directories(target);
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        const auto name = entry.path().filename().string();
        std::optional<std::filesystem::path> source = entry.path();
        // A change matches by exact file name, and the last match wins. A nullopt replacement
        // clears the source, so the entry is left out. Names that do not occur in `from` are
        // ignored, so this cannot add files.
        for (const auto& [changed, replacement] : changes)
            if (changed == name) source = replacement;
        // The links point at the shared generated models, so a test must leave an entry out before
        // writing its own file of that name; writing through the link would alter the original.
        if (source) std::filesystem::create_directory_symlink(*source, target / name);
    }
    return target;
}

// The fake model repository over the generated repositories, with the toolkit pointed at it and the
// user's data folder in a fresh temporary folder. `started` is false when 127.0.0.1 cannot be bound.
class RepositoryFixture {
public:
    RepositoryFixture() {
        // The environment is prepared before the server starts and before an engine can make a
        // request.
        testsupport::clearProxyEnvironment();
        ::unsetenv("HF_TOKEN");
        testsupport::FakeRepositoryServer::Options options;
        options.root = kRepositories;
        server = std::make_unique<testsupport::FakeRepositoryServer>(options);
        started = server->start();
        // The base URL is redirected only once the server listens. A test must check `started`
        // first, or its downloads would go to the address set before.
        if (started) sonexa::ModelRegistry::setBaseURL(server->baseURL());
        // The old value is copied into a string because the pointer from getenv may become invalid
        // once setenv changes the variable.
        previousData = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    }
    ~RepositoryFixture() {
        sonexa::ModelRegistry::resetBaseURL();
        // An unset variable and an empty one are different states, so a variable that was absent
        // is removed again rather than set to an empty string.
        if (previousData) ::setenv("XDG_DATA_HOME", previousData->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    std::int64_t fileRequests() const { return server->stats()["files"].get<std::int64_t>(); }

    // Members are destroyed in reverse order, so the server goes before the temporary data folder.
    testsupport::TempDir data;
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
    bool started = false;
    std::optional<std::string> previousData;
};

} // namespace streamingtest
