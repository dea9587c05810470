#pragma once

#include "engine/auralex/Auralex.h"
#include "engine/support/Logging.h"
#include "testing/ModelFolders.h"
#include "testing/TempDir.h"
#include "tools/modelgen/families/DecoderScript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// Samples that survive a 16-bit WAV file unchanged.
inline float quantized(double value) { return static_cast<float>(std::round(value * 32767.0) / 32768.0); }

// A tone of `hz` at `amplitude` over [fromSeconds, toSeconds) added into the samples.
inline void addTone(std::vector<float>& samples, double hz, double fromSeconds, double toSeconds, double amplitude = 0.5) {
    const auto first = static_cast<std::size_t>(fromSeconds * 16000);
    const auto last = std::min(samples.size(), static_cast<std::size_t>(toSeconds * 16000));
    for (std::size_t i = first; i < last; ++i)
        samples[i] = quantized(samples[i] + amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0));
}

// The scripted decoder picks its row by the tone that opens a window: 300 Hz, 1200 Hz, 2500 Hz.
constexpr double rowHello = 300, rowGoodBye = 1200, rowParenthesis = 2500;

// 59 s in three windows, each opened by the tone of its script row: the first window's script ends
// at 25 s, the second's 30 s later, the third's 4 s after that, at the end of the recording.
inline std::vector<float> threeWindowRecording() {
    std::vector<float> samples(59 * 16000, 0.0f);
    addTone(samples, rowHello, 0, 2);
    addTone(samples, rowGoodBye, 25, 27);
    addTone(samples, rowParenthesis, 55, 57);
    return samples;
}

// Every engine log line while it lives, at debug level; silence afterwards.
class EngineLogLines {
public:
    EngineLogLines() {
        vantor::Logging::shared().setLogLevel(vantor::Logging::LogLevel::debug);
        vantor::Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~EngineLogLines() {
        vantor::Logging::shared().setLoggingCallback(nullptr);
        vantor::Logging::shared().setLogLevel(vantor::Logging::LogLevel::none);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The index of the first line that reads `text` (a trailing line feed ignored).
    std::optional<std::size_t> position(const std::string& text) const {
        const auto all = lines();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == text || all[i] == text + "\n") return i;
        return std::nullopt;
    }
    // Whether every text is a line, each after the one before it.
    bool inOrder(const std::vector<std::string>& texts) const {
        std::optional<std::size_t> previous;
        for (const auto& text : texts) {
            const auto at = position(text);
            if (!at || (previous && *at <= *previous)) return false;
            previous = at;
        }
        return true;
    }
    // Lines that start with `prefix`, in order (the trailing line feed removed).
    std::vector<std::string> startingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (std::string line : lines()) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An engine configuration that loads nothing and downloads nothing, quiet.
inline auralex::AuralexConfig quietConfig() {
    auralex::AuralexConfig config;
    config.verbose = false;
    config.download = false;
    return config;
}

} // namespace testsupport
