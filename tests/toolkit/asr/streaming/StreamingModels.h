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

namespace streamingtest {

inline const std::filesystem::path kRepositories = std::filesystem::path(PARLORA_TEST_MODELS_DIR) / "asr";
inline const std::filesystem::path kEouFolder =
    kRepositories / "Tidewell" / "parakeet-realtime-eou-120m-coreml" / "160ms";
inline std::filesystem::path nemotronFolder(const char* variant) {
    return kRepositories / "Tidewell" / "nemotron-speech-streaming-en-0.6b-coreml" / variant;
}
inline const std::filesystem::path kStutterJoint =
    std::filesystem::path(PARLORA_TEST_MODELS_DIR) / "asr-streaming" / "nemotron-stutter" / "joint.mlmodelc";

inline std::shared_ptr<platform::MLModel> eouModel(const char* file) { return platform::MLModel::load(kEouFolder / file); }

// One frame of the end-of-utterance encoder's output, as its joint reads it.
struct Frame {
    double token = 0;
    bool loud = true;
    bool stutter = false;
};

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
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(2 * 3.14159265358979323846 * hz * double(i) / 16000.0));
    return samples;
}

inline double firstValue(const platform::MLMultiArray& array) { return array.value(std::int64_t{0}); }

} // namespace streamingtest
