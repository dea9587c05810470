#pragma once

// The generated detector models (tools/modelgen/families/VoiceActivity.cpp) and signals that make
// the generated model answer chosen probabilities: it answers r / (r + 0.01) for a chunk of RMS r,
// so a constant level of 0.01 p / (1 - p) gives probability p.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ml/MLModel.h"
#include "testing/TestPaths.h"

namespace vadtest {

inline const std::filesystem::path kModels = testsupport::testModelsDir() / "vad";
inline constexpr const char* kModelFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

// "Tidewell" (the repository), "UpperCase", "NoCellState" or "WrongInput".
inline std::shared_ptr<platform::MLModel> model(const char* variant = "Tidewell") {
    const std::filesystem::path folder = std::string(variant) == "Tidewell"
                                             ? kModels / "Tidewell" / "silero-vad-coreml"
                                             : kModels / variant;
    return platform::MLModel::load(folder / kModelFile);
}

inline float levelFor(double probability) { return float(0.01 * probability / (1.0 - probability)); }
inline float modelProbability(double rms) { return float(rms / (rms + 0.01)); }

// One 4096-sample chunk per probability, each at the constant level that yields it.
inline std::vector<float> chunksWithProbabilities(const std::vector<double>& probabilities) {
    std::vector<float> samples;
    for (double p : probabilities) samples.insert(samples.end(), 4096, levelFor(p));
    return samples;
}

// Adds a 440 Hz tone of the amplitude over [start, start + count).
inline void addTone(std::vector<float>& samples, std::int64_t start, std::int64_t count, float amplitude = 0.5f) {
    for (std::int64_t i = 0; i < count && start + i < std::int64_t(samples.size()); ++i)
        samples[std::size_t(start + i)] += amplitude * float(std::sin(2 * 3.14159265358979 * 440.0 * double(i) / 16000.0));
}

} // namespace vadtest
