#pragma once

// The generated transducer sets (see tools/modelgen/families/AsrTransducer.cpp) and scripts of
// encoder frames for driving the decoder directly.

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "toolkit/asr/offline/AsrModels.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace asrtest {

inline const std::filesystem::path kRepositories = testsupport::testModelsDir() / "asr";
inline std::filesystem::path repositoryFolder(const char* name) { return kRepositories / "Tidewell" / name; }
inline const char* const kV3 = "parakeet-tdt-0.6b-v3-coreml";

inline std::shared_ptr<platform::MLModel> v3Model(const char* file) {
    return platform::MLModel::load(repositoryFolder(kV3) / file);
}

constexpr std::int64_t kBlankV3 = 8192;

// One encoder frame's script, as the generated joint reads it: the token, the token answered once
// the prediction network reports the first as its last one, the duration class, the probability,
// and the top-K candidates with their logits.
struct Frame {
    std::int64_t token = kBlankV3;
    std::int64_t second = kBlankV3;
    std::int64_t durationClass = 1;
    float probability = 0.9f;
    std::array<std::int64_t, 4> topIds{0, 0, 0, 0};
    std::array<float, 4> topLogits{0, 0, 0, 0};
};

// [1, hidden, T] with the frames' scripts in the first twelve values of each frame.
inline std::shared_ptr<platform::MLMultiArray> encoderFrames(const std::vector<Frame>& frames,
                                                             std::int64_t hidden = 1024) {
    const auto t = static_cast<std::int64_t>(frames.size());
    auto array = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, hidden, t},
                                                          platform::MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < t; ++i) {
        const Frame& f = frames[static_cast<std::size_t>(i)];
        const double values[12] = {double(f.token),      double(f.second),     double(f.durationClass),
                                   f.probability,        double(f.topIds[0]),  double(f.topIds[1]),
                                   double(f.topIds[2]),  double(f.topIds[3]),  f.topLogits[0],
                                   f.topLogits[1],       f.topLogits[2],       f.topLogits[3]};
        for (std::int64_t row = 0; row < 12; ++row) array->setValue({0, row, i}, values[row]);
    }
    return array;
}

// Frames whose tokens are 10 + frame index: every frame emits its own token.
inline std::vector<Frame> countingFrames(std::int64_t count) {
    std::vector<Frame> frames(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) frames[static_cast<std::size_t>(i)].token = 10 + i;
    return frames;
}

// The word of probe tone k (0...7) is token 100 + k; tones 5 and 6 are Cyrillic words.
inline std::int64_t toneToken(int tone) { return 100 + tone; }
inline const char* const kToneWords[8] = {"alpha", "bravo", "charlie", "delta", "echo", "привет", "мир", "foxtrot"};

// Adds tone k (250 + 125 k Hz) from `startSample` for `count` samples.
inline void addTone(std::vector<float>& samples, int tone, std::int64_t startSample, std::int64_t count,
                    float amplitude = 0.5f) {
    const double frequency = 250.0 + 125.0 * tone;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(startSample + i);
        if (at >= samples.size()) break;
        samples[at] += amplitude * static_cast<float>(std::sin(2 * 3.14159265358979323846 * frequency * double(i) / 16000.0));
    }
}

// Words on frame-aligned tones, 0.8 s long with 0.4 s between them, cycling through the Latin words.
struct SpokenWords {
    std::vector<float> samples;
    std::vector<std::int64_t> tokens;
    std::vector<double> starts;
};

inline SpokenWords spokenWords(double seconds) {
    SpokenWords script;
    script.samples.assign(static_cast<std::size_t>(seconds * 16000), 0.0f);
    const int latin[] = {0, 1, 2, 3, 4, 7};
    int word = 0;
    for (std::int64_t frame = 5; (frame + 10) * 1280 <= static_cast<std::int64_t>(script.samples.size()); frame += 15) {
        const int tone = latin[word++ % 6];
        asrtest::addTone(script.samples, tone, frame * 1280, 10 * 1280);
        script.tokens.push_back(asrtest::toneToken(tone));
        script.starts.push_back(0.08 * double(frame));
    }
    return script;
}

// The generated sets under the families' local folder names in one base folder, so that loading
// finds every file present and never asks a repository.
class LocalModelSets {
public:
    // Nothing is ever fetched: a missing optional model is asked of a closed port on this machine.
    LocalModelSets() {
        sonexa::ModelRegistry::setBaseURL("http://127.0.0.1:9");
        const std::pair<sonexa::AsrModelVersion, const char*> sets[] = {
            {sonexa::AsrModelVersion::v2, "parakeet-tdt-0.6b-v2-coreml"},
            {sonexa::AsrModelVersion::v3, kV3},
            {sonexa::AsrModelVersion::tdtJa, "parakeet-0.6b-ja-coreml"},
            {sonexa::AsrModelVersion::tdtCtc110m, "parakeet-tdt-ctc-110m-coreml"}};
        for (const auto& [version, repository] : sets)
            std::filesystem::create_directory_symlink(repositoryFolder(repository), directory(version));
    }
    std::filesystem::path directory(sonexa::AsrModelVersion version) const {
        return base_.path() / sonexa::AsrModelVersions::repo(version).folderName();
    }
    sonexa::AsrModels load(sonexa::AsrModelVersion version) const {
        return sonexa::AsrModels::load(directory(version), std::nullopt, version);
    }

private:
    testsupport::TempDir base_;
};

} // namespace asrtest
