#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "toolkit/asr/offline/AsrModels.h"
#include "toolkit/asr/streaming/SlidingWindowAsrConfig.h"
#include "toolkit/asr/streaming/SlidingWindowAsrManager.h"
#include "toolkit/asr/streaming/StreamingAsrManager.h"
#include "toolkit/asr/streaming/StreamingModelVariant.h"
#include "toolkit/shared/audio/AudioSampleSource.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Live recognition of several audio sources at once over one loaded model set: at most one
// sliding-window recogniser and, independently, at most one streaming engine per source. The session
// creates, loads and starts them and hands them out; the caller feeds them.
// Errors: model download and load errors pass through; SlidingWindowAsrError(modelsNotLoaded) when a
// cleanup dropped the models while a stream was being created.
// Thread rule: every operation may run on any thread. Creation for one source happens once: a second
// caller for the same source waits for the first and gets its recogniser (or engine, or failure).
class SlidingWindowAsrSession {
public:
    SlidingWindowAsrSession();

    // Downloads (when missing) and loads the v3 model set once.
    void initialize();
    // The source's recogniser, created, loaded and started with `config` when there is none yet.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> stream(AudioSource source) const;
    // Forgets the recogniser without stopping it.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's engine, built for `variant` and loaded when there is none yet.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> engine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels every recogniser, resets every engine (failures ignored), forgets them and the models.
    void cleanup();

    std::optional<AsrModels> loadedModels() const;

private:
    template <typename Value>
    using Pending = std::map<AudioSource, std::shared_future<std::shared_ptr<Value>>>;

    AppLogger logger_{"SlidingWindowSession"};
    std::mutex initializeMutex_; // one model load at a time
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
    Pending<SlidingWindowAsrManager> pendingStreams_;
    Pending<StreamingAsrManager> pendingEngines_;
};

} // namespace sonexa
