/*
 * Keeps at most one registered sliding-window recogniser and one streaming engine per audio
 * source, and shares a single loaded set of models among the recognisers. A create call looks for
 * a finished object, then for a creation under way, and otherwise builds one itself while later
 * callers for that source wait on its future. The maps and the models are guarded by one mutex,
 * which is released during slow work such as downloading, loading and waiting. Engines load their
 * own models and do not use the shared set.
 */
#include "toolkit/asr/streaming/SlidingWindowAsrSession.h"

namespace sonexa {

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

void SlidingWindowAsrSession::initialize() {
    // Held for the whole load, so a second caller waits here, then finds the models and returns
    // instead of loading twice. It is taken before mutex_, which is held just for the check and
    // the final store, so lookups go on during a download. If loading throws, nothing is stored
    // and a later call tries again.
    std::lock_guard loading(initializeMutex_);
    {
        std::lock_guard lock(mutex_);
        if (loadedModels_) {
            logger_.info("Models already loaded, skipping initialization");
            return;
        }
    }
    logger_.info("Loading ASR models for session...");
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    std::lock_guard lock(mutex_);
    loadedModels_ = std::move(models);
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    std::promise<std::shared_ptr<SlidingWindowAsrManager>> promise;
    {
        std::unique_lock lock(mutex_);
        // An existing stream is returned as it is; the config passed in this call has no effect on
        // it.
        if (const auto found = streams_.find(source); found != streams_.end()) {
            logger_.warning(std::string("Stream already exists for source: ") + toString(source) +
                            ". Returning existing stream.");
            return found->second;
        }
        // Another caller is creating this source's recogniser: it is the one to return.
        if (const auto pending = pendingStreams_.find(source); pending != pendingStreams_.end()) {
            // The future is copied because the creator erases the map entry when done. The lock
            // must go before get(): the creator needs mutex_ to publish its result, so waiting
            // with it held would deadlock. A failed creation rethrows its exception here.
            auto future = pending->second;
            lock.unlock();
            return future.get();
        }
        // Registered under the same lock as the lookups above. If two threads ask for the
        // microphone together, the first gets here and builds; the second finds this entry and
        // returns the same manager.
        pendingStreams_[source] = promise.get_future().share();
    }
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        pendingStreams_.erase(source);
    };
    try {
        std::optional<AsrModels> models = loadedModels();
        if (!models) {
            initialize();
            models = loadedModels();
            // Still possible after a successful initialize(), since cleanup() may drop the models
            // before they are copied.
            if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
        }
        logger_.info(std::string("Creating new stream for source: ") + toString(source));
        auto manager = std::make_shared<SlidingWindowAsrManager>(config);
        manager->loadModels(*models);
        manager->start(source);
        {
            // Both maps change under one lock, so no caller can find the source in neither of them
            // and start a second recogniser.
            std::lock_guard lock(mutex_);
            streams_[source] = manager;
            pendingStreams_.erase(source);
        }
        promise.set_value(manager);
        return manager;
    } catch (...) {
        // The pending entry goes before the exception is delivered, so callers already waiting
        // receive the error while a later call starts afresh.
        forget();
        promise.set_exception(std::current_exception());
        throw;
    }
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::stream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

// Drops the session's reference without cancelling or finishing the stream; a caller still holding
// the manager can go on using it. Needed before a source can be streamed again after finish,
// because createStream would otherwise return the old manager, whose input stays closed.
void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (streams_.erase(source)) logger_.info(std::string("Removed stream for source: ") + toString(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    std::promise<std::shared_ptr<StreamingAsrManager>> promise;
    {
        std::unique_lock lock(mutex_);
        if (const auto found = engines_.find(source); found != engines_.end()) {
            logger_.warning(std::string("Engine already exists for source: ") + toString(source) +
                            ". Returning existing engine.");
            return found->second;
        }
        // Same scheme as createStream: one caller builds, the others wait unlocked for its result,
        // and the variant they asked for is ignored.
        if (const auto pending = pendingEngines_.find(source); pending != pendingEngines_.end()) {
            auto future = pending->second;
            lock.unlock();
            return future.get();
        }
        pendingEngines_[source] = promise.get_future().share();
    }
    try {
        logger_.info("Creating " + StreamingModelVariants::displayName(variant) + " engine for source: " +
                     toString(source));
        auto engine = StreamingModelVariants::createManager(variant, platform::MLModelConfiguration{});
        engine->loadModels();
        {
            std::lock_guard lock(mutex_);
            engines_[source] = engine;
            pendingEngines_.erase(source);
        }
        promise.set_value(engine);
        return engine;
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            pendingEngines_.erase(source);
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::engine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source)) logger_.info(std::string("Removed engine for source: ") + toString(source));
}

void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        // Emptying the maps under the lock and shutting down afterwards keeps other session calls
        // from waiting on cancel and reset.
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
        engines.swap(engines_);
        loadedModels_.reset();
    }
    for (const auto& [source, manager] : streams) {
        manager->cancel();
        logger_.info(std::string("Cancelled stream for source: ") + toString(source));
    }
    for (const auto& [source, engine] : engines) {
        // A reset that throws is swallowed so that the remaining engines are still reset.
        try {
            engine->reset();
        } catch (...) {
        }
        logger_.info(std::string("Reset engine for source: ") + toString(source));
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

std::optional<AsrModels> SlidingWindowAsrSession::loadedModels() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so createStream can go on with it even if cleanup() clears the member
    // meanwhile.
    return loadedModels_;
}

} // namespace sonexa
