#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "toolkit/asr/families/mandarin_ctc/CtcZhCnConfig.h"

namespace sonexa {

// Mandarin (zh-CN) recognition with a CTC model split into three Core ML models, decoded greedily.
// One call recognises at most `maxAudioSamples` samples (15 s); the models always see that many.
//
// Preprocessor: "audio_signal" float32 [1, maxAudioSamples], "audio_length" int32 [1] -> "mel",
// "mel_length". Encoder: "audio_signal" (the mel), "length" (the mel length) -> "encoder_output".
// Decoder: "encoder_output" -> "ctc_logits" [1, T, V], blank 7000.
//
// Thread rule: the instance operations run one at a time (an internal mutex); the type-level
// operations touch no instance. Missing model outputs are ASRError::processingFailed; model,
// download and audio errors pass through; a failed call leaves the manager usable.
class CtcZhCnManager {
public:
    using ProgressHandler = DownloadUtils::ProgressHandler;

    // Downloads when needed and loads: 240000 samples at 16 kHz.
    static std::shared_ptr<CtcZhCnManager> load(bool useInt8Encoder,
                                                const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                                const ProgressHandler& progress = {});
    static std::filesystem::path downloadModels(const std::optional<std::filesystem::path>& folder, bool useInt8Encoder,
                                                bool bothEncoders, bool force, const ProgressHandler& progress = {});
    static CtcZhCnModels loadModels(const std::filesystem::path& folder, bool useInt8Encoder,
                                    const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                    const ProgressHandler& progress = {});
    static bool modelsExist(const std::filesystem::path& folder);

    CtcZhCnManager(CtcZhCnModels models, int maxAudioSamples, int sampleRate);

    // 16 kHz mono samples to text. Audio past maxAudioSamples is left out with a logged warning;
    // the length sent to the preprocessor is at most maxAudioSamples.
    std::string transcribe(const std::vector<float>& samples, std::optional<long long> audioLength = std::nullopt);
    std::string transcribeFile(const std::filesystem::path& file);

    // "audio_signal" holds the samples and zeros after them; returns "mel" and "mel_length".
    std::pair<std::shared_ptr<platform::MLMultiArray>, std::shared_ptr<platform::MLMultiArray>>
    runPreprocessor(const std::vector<float>& samples, long long length);
    std::shared_ptr<platform::MLMultiArray> runEncoder(const std::shared_ptr<platform::MLMultiArray>& mel,
                                                       const std::shared_ptr<platform::MLMultiArray>& melLength);
    std::shared_ptr<platform::MLMultiArray> runDecoder(const std::shared_ptr<platform::MLMultiArray>& encoderOutput);
    // Greedy CTC over logits of any element type and layout; a rank below three gives "".
    std::string decodeGreedyCtc(const platform::MLMultiArray& logits);

    const CtcZhCnModels& models() const { return models_; }
    int maxAudioSamples() const { return maxAudioSamples_; }
    int sampleRate() const { return sampleRate_; }

private:
    std::string transcribeLocked(std::vector<float> samples, long long length);

    std::recursive_mutex mutex_;
    CtcZhCnModels models_;
    int maxAudioSamples_;
    int sampleRate_;
};

} // namespace sonexa
