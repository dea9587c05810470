#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "engine/core/AuralexConfig.h"
#include "engine/core/DecodingOptions.h"
#include "engine/core/TranscriptionResult.h"

namespace parlora {

// What the speech services use of a loaded speech-recognition engine: its two transcription calls.
// Thread rule: a loaded engine may be used from several threads at once (file and live chunks).
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // Loads, resamples and transcribes a file. Throws the engine's errors. A stop request ends the run
    // early; what it gives then is not a transcript.
    virtual std::vector<auralex::TranscriptionResult> transcribeFile(const std::filesystem::path& path,
                                                                     const auralex::DecodingOptions& options,
                                                                     std::stop_token stop = {}) = 0;
    // Transcribes 16 kHz mono samples; segment times count from the first sample. Throws the engine's errors.
    virtual std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>& samples,
                                                                        const auralex::DecodingOptions& options,
                                                                        std::stop_token stop = {}) = 0;
};

// Creates a ready engine (downloaded, loaded and prewarmed as the configuration asks) or throws.
using SpeechEngineFactory = std::function<std::shared_ptr<SpeechEngine>(const auralex::AuralexConfig&)>;

} // namespace parlora
