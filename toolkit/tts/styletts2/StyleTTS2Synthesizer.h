#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/styletts2/StyleTTS2ModelStore.h"
#include "toolkit/tts/styletts2/StyleTTS2Vocab.h"

namespace sonexa {

// Phoneme ids and a reference voice style to 24 kHz mono audio through the text predictor, the
// sampled style diffusion, the F0/energy predictor and the decoder of the store's bundle.
// Thread rule: syntheses may overlap; each keeps its arrays to itself and the store serialises loads.
class StyleTTS2Synthesizer {
public:
    struct Options {
        std::int64_t diffusionSteps = 5;
        float alpha = 0.3f;
        float beta = 0.7f;
        // Absent: fresh randomness from the synthesizer's random source on every synthesis.
        std::optional<std::uint64_t> randomSeed;
    };

    // 24 random bits per call; the default reads the system's random device.
    using RandomBits = std::function<std::uint32_t()>;

    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store, RandomBits randomBits = {});

    // Unscaled model samples at 24000 Hz; `ids` without the leading pad id.
    std::vector<float> synthesizeDetailed(const std::vector<std::int32_t>& ids, const StyleTTS2VoiceStyle& voice,
                                          const Options& options);
    // The bytes of a 16-bit mono WAV file of synthesizeDetailed's samples.
    std::string synthesize(const std::vector<std::int32_t>& ids, const StyleTTS2VoiceStyle& voice, const Options& options);

    // Pure steps, public for their own tests.
    static std::vector<std::int32_t> durationsFromLogits(const std::vector<float>& predDurLog, std::size_t tokens);
    static std::vector<std::int32_t> frameTokenIndices(const std::vector<std::int32_t>& durations, std::int64_t frames);
    static void shiftFramesRight(std::vector<float>& matrix, std::size_t rows, std::size_t frames);
    static std::vector<float> mixStyle(const float* sampled, const float* reference, std::size_t count, float weight);
    // Box-Muller pairs from SplitMix64 seeded with `seed`, or from `randomBits` without a seed.
    static std::vector<float> gaussianNoise(std::size_t count, std::optional<std::uint64_t> seed,
                                            const RandomBits& randomBits);
    static std::uint64_t splitMix64(std::uint64_t& state);

private:
    struct TextPrediction {
        std::vector<float> tEn, d, predDurLog, bertDur;
    };
    TextPrediction runTextPredictor(const std::vector<std::int32_t>& ids, std::int64_t bucket,
                                    const StyleTTS2VoiceStyle& voice);
    std::vector<float> runDiffusion(const std::vector<float>& noise, const std::vector<float>& bertDur,
                                    std::size_t tokens, const StyleTTS2VoiceStyle& voice, std::int64_t steps);
    std::pair<std::vector<float>, std::vector<float>> runF0nEnergy(const std::vector<float>& en, std::int64_t frames,
                                                                   const std::vector<float>& s);
    std::vector<float> runDecoder(const std::vector<float>& asr, const std::vector<float>& f0,
                                  const std::vector<float>& energy, const std::vector<float>& ref,
                                  std::int64_t frames, std::int64_t bucket);

    const AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
    RandomBits randomBits_;
};

} // namespace sonexa
