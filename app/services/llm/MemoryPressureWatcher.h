#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/dispatch/Clock.h"

namespace platform {
class Executor;
}

namespace parlora {

class OllamaService;

enum class MemoryPressureLevel { warning, critical };

// Frees model memory when the system runs short of it. The kernel's pressure-stall triggers on
// /proc/pressure/memory report stalls ("some" tasks stalled: warning; "full" stall: critical);
// where triggers are refused, available memory from /proc/meminfo is polled instead. A handled
// event unloads every model of the local Ollama server and, when critical, the speech model too;
// events within 30 seconds of the last handled one are ignored.
// Thread rule: start and stop on one thread; handlePressureEvent may be called from any thread.
class MemoryPressureWatcher {
public:
    struct Options {
        std::filesystem::path psiPath = "/proc/pressure/memory";
        std::filesystem::path meminfoPath = "/proc/meminfo";
        // Stall time and window in microseconds, as the kernel's trigger syntax wants them.
        std::string warningTrigger = "some 150000 2000000";
        std::string criticalTrigger = "full 150000 2000000";
        double warningAvailableFraction = 0.10;
        double criticalAvailableFraction = 0.05;
        std::chrono::milliseconds fallbackPollInterval{std::chrono::seconds(5)};
        std::chrono::seconds debounce{30};
        platform::Clock* clock = nullptr;       // null: the steady clock
        platform::Executor* executor = nullptr; // where the relief runs; null: the shared worker pool
        std::function<void()> unloadOllamaModels; // the language-model server's unload; empty: nothing
        std::function<void()> unloadSpeechModel;  // the transcription service's unload; empty: nothing
    };

    MemoryPressureWatcher();
    explicit MemoryPressureWatcher(Options options);
    ~MemoryPressureWatcher();
    MemoryPressureWatcher(const MemoryPressureWatcher&) = delete;
    MemoryPressureWatcher& operator=(const MemoryPressureWatcher&) = delete;

    // The speech model belongs to another service; the application hands its unload over at launch.
    void setSpeechModelUnloader(std::function<void()> unload);

    void startWatching();
    // The termination handler's cancel: no event is handled afterwards.
    void stopWatching();
    bool isWatching() const;
    // True while kernel triggers are used, false while available memory is polled.
    bool usesPressureTriggers() const;

    // Returns false when the event was ignored because the last handled one is 30 seconds or less ago.
    bool handlePressureEvent(MemoryPressureLevel level);

    // Stops between two models once `stop` is requested (a shut-down that must not wait for them all).
    static void unloadAllOllamaModels(OllamaService& ollama, std::stop_token stop = {});
    // Unloads every loaded model whose name is not exactly `keep`.
    static void unloadOtherOllamaModels(OllamaService& ollama, const std::string& keep);
    // The level that /proc/meminfo text shows, nothing when memory is plentiful or the text unreadable.
    static std::optional<MemoryPressureLevel> levelFromMeminfo(const std::string& meminfo, double warningFraction,
                                                               double criticalFraction);

private:
    void watchTriggers(std::stop_token stop, int warningFd, int criticalFd);
    void pollMeminfo(std::stop_token stop);

    Options options_;
    platform::Clock& clock_;
    mutable std::mutex mutex_;
    std::optional<platform::Clock::TimePoint> lastPressureTime_;
    std::function<void()> unloadSpeech_;
    std::jthread watcher_;
    int wakeFd_ = -1;
    bool usesTriggers_ = false;
};

} // namespace parlora
