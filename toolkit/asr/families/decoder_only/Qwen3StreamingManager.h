#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/asr/families/decoder_only/Qwen3AsrConfig.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrManager.h"

namespace sonexa {

struct Qwen3StreamingConfig {
    double minAudioSeconds = 1.0; // buffered audio needed before any transcription
    double chunkSeconds = 2.0;    // new audio needed since the last transcription
    double maxAudioSeconds = 30.0; // longest buffer kept; older samples are dropped
    std::optional<Qwen3AsrConfig::Language> language; // none: the model chooses

    static Qwen3StreamingConfig defaultConfig() { return {}; }
};

struct Qwen3StreamingResult {
    std::string transcript;
    double audioDuration = 0; // seconds of audio the transcript refers to
    bool isFinal = false;     // only the result of finish()
};

// A streaming face for the decoder-only recogniser, which transcribes whole buffers only: appended
// audio accumulates, and once enough new audio has arrived the whole retained buffer (the last
// maxAudioSeconds) is transcribed again; each result replaces the previous transcript. finish() makes
// a last pass and clears the wrapper. Audio is 16 kHz mono. Logs under "Sonexa" / "Qwen3StreamingManager".
// Thread rule: every call is serialised on one lock, which is not held while the recogniser runs:
// a transcription works on the buffer as it was when it started.
class Qwen3StreamingManager {
public:
    // The configuration's minAudioSeconds and maxAudioSeconds must give a sample count (x 16000) that is
    // finite, not negative and within the integer range: std::invalid_argument naming the field otherwise.
    explicit Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                                   Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());

    // Replaces the configuration (checked as at construction; a refused one changes nothing).
    void updateConfig(const Qwen3StreamingConfig& config);
    void reset();
    // A new full transcript when this append made enough audio; none otherwise. Recogniser errors
    // pass through and keep the samples for the next try.
    std::optional<Qwen3StreamingResult> appendAudio(const std::vector<float>& samples);
    // The last transcript (a new one when audio came since the last update), then a reset. A recogniser
    // error passes through before the reset.
    Qwen3StreamingResult finish();

    std::string currentTranscript() const;
    double bufferedSeconds() const;
    // Absolute time (seconds since the epoch) of the last update; 0 before one and after reset/finish.
    double lastTranscribeTime() const;

private:
    static void validate(const Qwen3StreamingConfig& config);
    void resetLocked();

    const std::shared_ptr<Qwen3AsrManager> asrManager_;
    mutable std::mutex mutex_;
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    double lastTranscribeTime_ = 0;
    int64_t samplesSinceLastTranscribe_ = 0;
};

} // namespace sonexa
