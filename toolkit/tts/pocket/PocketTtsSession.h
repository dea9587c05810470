#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "toolkit/tts/pocket/PocketTtsFrameGenerator.h"
#include "toolkit/tts/pocket/PocketTtsFrameStream.h"

namespace sonexa {

// Speaks texts that arrive piece by piece in one voice and one continuous frame stream: the voice is
// in the cache once, every chunk starts from a copy of it, and the Mimi state and random generator
// run on across all chunks and texts. Frames carry the utterance (non-empty text) they belong to.
// Thread rule: enqueue, finishInput and cancel may be called from any thread; one consumer reads
// `frames`. Releasing the session cancels it and joins its generation thread.
class PocketTtsSession {
public:
    // Starts the generation thread at once; it waits for text.
    PocketTtsSession(PocketTtsFrameGenerator generator, PocketTtsSynthesizer::KVCacheState voiceKVSnapshot);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // Dropped without notice once the input is closed or the session has ended.
    void enqueue(std::string text);
    // Texts already added are still spoken; then `frames` ends normally.
    void finishInput();
    // Stops after the frame in progress; `frames` ends normally. Safe to call again.
    void cancel();
    PocketTtsFrameStream& frames() { return *frames_; }

private:
    // The next text, or none when the input is closed and empty or the session is stopping.
    std::optional<std::string> nextText(const std::stop_token& token);
    void processText(const PocketTtsFrameStream::Producer& producer);

    std::mutex mutex_;
    std::condition_variable_any textArrived_;
    std::deque<std::string> texts_;
    bool inputClosed_ = false;
    PocketTtsFrameGenerator generator_;
    const PocketTtsSynthesizer::KVCacheState voiceKVSnapshot_;
    std::unique_ptr<PocketTtsFrameStream> frames_;
};

} // namespace sonexa
