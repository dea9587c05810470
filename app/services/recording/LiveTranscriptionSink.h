#pragma once

#include "app/model/Transcript.h"

#include <span>

namespace parlora {

// What the capture service needs of the live transcriber: it is started when a recording starts,
// receives the 16 kHz mono samples of each source while the recording runs (not while paused), and
// is stopped once both recorders have handed over their last samples, so nothing said at the end
// is missing from it.
// Thread rule: every call comes from the capture service's thread (the main thread).
class LiveTranscriptionSink {
public:
    virtual ~LiveTranscriptionSink() = default;

    // Empties what an earlier recording left and accepts samples again.
    virtual void startStreaming() = 0;
    virtual void appendSamples(std::span<const float> samples16k, AudioSource source) = 0;
    // Ends the recording's live transcript; samples arriving afterwards are refused.
    virtual void stopStreaming() = 0;
};

} // namespace parlora
