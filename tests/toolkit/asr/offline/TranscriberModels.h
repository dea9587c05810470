#pragma once

// The generated transducer sets (see tools/modelgen/families/AsrTransducer.cpp) and scripts of
// encoder frames for driving the decoder directly.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

namespace asrtest {

inline const std::filesystem::path kRepositories = std::filesystem::path(PARLORA_TEST_MODELS_DIR) / "asr";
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

} // namespace asrtest
