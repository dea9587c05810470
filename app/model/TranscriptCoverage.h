#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/model/Transcript.h"

namespace parlora {

// Which stretches of a recording's two tracks a transcript was made from, in seconds from the
// recording's start. A live transcript holds only what its chunks delivered: a chunk that failed or
// had not come back leaves a stretch out, and the processing transcribes that stretch from the file.
// Each track's stretches are kept sorted, with stretches that meet or overlap joined.
class TranscriptCoverage {
public:
    struct Stretch {
        double start = 0;
        double end = 0;
        // "0.0–5.0 s", for the log.
        std::string text() const;
        bool operator==(const Stretch&) const = default;
    };

    // An empty or reversed stretch adds nothing.
    void add(AudioSource source, double start, double end);
    const std::vector<Stretch>& of(AudioSource source) const;
    bool empty() const { return microphone_.empty() && system_.empty(); }

    // What of the track's first `length` seconds no stretch covers; a gap shorter than `shortest`
    // seconds is left out (the tail of a track that outran its last buffer by a few samples).
    std::vector<Stretch> missing(AudioSource source, double length, double shortest) const;

    // {"microphone": [[start, end], ...], "system": [...]}
    std::string toJson() const;
    // None for text that is not such a document.
    static std::optional<TranscriptCoverage> fromJson(const std::string& text);

    bool operator==(const TranscriptCoverage&) const = default;

private:
    std::vector<Stretch>& stretchesOf(AudioSource source) { return source == AudioSource::microphone ? microphone_ : system_; }

    std::vector<Stretch> microphone_;
    std::vector<Stretch> system_;
};

} // namespace parlora
