#pragma once

#include <functional>
#include <string>

#include "platform/audio/AVAudioPCMBuffer.h"

namespace sonexa {

// The common face of the cache-aware streaming engines, for callers that must not know the family.
// Calling order: build -> optionally setPartialTranscriptCallback -> loadModels -> appendAudio and
// processBufferedAudio as audio arrives -> finish at the end of an utterance -> reset before reuse ->
// cleanup. Errors: ASRError (notInitialized, processingFailed); model, conversion and download errors
// pass through.
// Thread rule: every engine serialises its operations on one lock; the callbacks run on the calling
// thread while the engine is held (a callback may read the engine, not drive it from another thread).
class StreamingAsrManager {
public:
    using TranscriptCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;
    virtual std::string displayName() const = 0;
    // Finds the default model folder, downloads what is missing, loads the models and resets.
    virtual void loadModels() = 0;
    // Converts to 16 kHz mono float and buffers; nothing is recognised yet.
    virtual void appendAudio(const platform::AVAudioPCMBuffer& buffer) = 0;
    // Recognises every whole chunk of the buffer and drops the consumed samples.
    virtual void processBufferedAudio() = 0;
    // Pads and recognises the rest, returns the transcript since the last reset or finish and forgets it.
    virtual std::string finish() = 0;
    virtual void reset() = 0;
    virtual void cleanup() = 0;
    virtual void setPartialTranscriptCallback(TranscriptCallback callback) = 0;
    virtual std::string getPartialTranscript() const = 0;
};

} // namespace sonexa
