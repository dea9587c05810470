/*
 * Lets the services reach the Auralex engine through SpeechEngine: each call hands its input,
 * options and stop token on to the engine, and values() turns what comes back into plain copies.
 */
#include "app/services/speech/TranscriptionService.h"

#include "engine/auralex/Auralex.h"

namespace parlora {

namespace {

std::vector<auralex::TranscriptionResult> values(const auralex::TranscriptionResults& results) {
    std::vector<auralex::TranscriptionResult> copies;
    copies.reserve(results.size());
    // An empty entry is skipped because it has nothing to copy, so the list can be shorter than
    // the engine's: three entries with one empty give two results.
    for (const auto& result : results)
        if (result) copies.push_back(*result);
    return copies;
}

// The speech-recognition engine behind the services' engine interface.
class AuralexSpeechEngine : public SpeechEngine {
public:
    explicit AuralexSpeechEngine(const auralex::AuralexConfig& config) : engine_(config) {}

    std::vector<auralex::TranscriptionResult> transcribeFile(const std::filesystem::path& path,
                                                             const auralex::DecodingOptions& options,
                                                             std::stop_token stop) override {
        return values(engine_.transcribeFile(path.string(), options, {}, stop));
    }
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>& samples,
                                                                const auralex::DecodingOptions& options,
                                                                std::stop_token stop) override {
        return values(engine_.transcribeSamples(samples, options, {}, {}, stop));
    }

private:
    auralex::Auralex engine_;
};

} // namespace

// The class is local to this file, so other code makes one here and holds it by its interface
// alone.
std::shared_ptr<SpeechEngine> makeAuralexEngine(const auralex::AuralexConfig& config) {
    return std::make_shared<AuralexSpeechEngine>(config);
}

} // namespace parlora
