#pragma once

#include "platform/log/Log.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace auralex {

// A system-log category of the engine ("com.vantor.auralex").
// Thread rule: immutable; any thread.
class CategoryLogger {
public:
    static constexpr std::string_view subsystem = "com.vantor.auralex";

    explicit CategoryLogger(std::string category) : category_(std::move(category)) {}
    const std::string& category() const { return category_; }
    void log(platform::LogLevel level, std::string_view message) const;

private:
    std::string category_;
};

// Marks named intervals of work on one category's log, so a trace shows where time went.
// Intervals are written only while debug records reach the system log.
// Thread rule: any thread; one interval state is ended once, by one thread.
class Signposter {
public:
    // An open interval; ending it twice is reported on the log, not an error.
    struct IntervalState {
        uint64_t id = 0;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    };

    explicit Signposter(const CategoryLogger& logger) : logger_(logger) {}

    bool isEnabled() const { return platform::Log::isEnabled(platform::LogLevel::debug); }
    IntervalState beginInterval(std::string_view name) const;
    void endInterval(std::string_view name, const IntervalState& state) const;

private:
    const CategoryLogger& logger_;
};

// An interval begun at construction and ended when the scope is left, on every path (errors
// included), so a stage's begin always has its end.
class ScopedSignpostInterval {
public:
    ScopedSignpostInterval(const Signposter& signposter, std::string_view name)
        : signposter_(signposter), name_(name), state_(signposter.beginInterval(name)) {}
    ~ScopedSignpostInterval() { signposter_.endInterval(name_, state_); }
    ScopedSignpostInterval(const ScopedSignpostInterval&) = delete;
    ScopedSignpostInterval& operator=(const ScopedSignpostInterval&) = delete;

private:
    const Signposter& signposter_;
    std::string name_;
    Signposter::IntervalState state_;
};

// The engine's category loggers and their signposters, each made on first use: the feature
// extractor's "ExtractAudioFeatures", the audio encoder's "EncodeAudio" and the transcription
// task's "TranscribeAudio" and "Decode" intervals.
const CategoryLogger& audioEncodingLogger();
const CategoryLogger& featureExtractorLogger();
const CategoryLogger& transcribeTaskLogger();
const Signposter& audioEncodingSignposter();
const Signposter& featureExtractorSignposter();
const Signposter& transcribeTaskSignposter();

} // namespace auralex
