/*
 * Transcribes Mandarin speech by running a preprocessor, an encoder and a CTC head over one
 * fixed-length window, then collapsing the best class per frame into text. load downloads and
 * opens the bundle and builds a manager for it; transcribe and transcribeFile both end in
 * transcribeLocked, which runs the stages in order. These entry points hold mutex_ while the stage
 * methods lock it again on the same thread, so the code relies on a mutex that its owner may lock
 * repeatedly.
 */
#include "toolkit/asr/families/mandarin_ctc/CtcZhCnManager.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/families/ctc/CtcText.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/ml/ASRError.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

const AppLogger& managerLogger() {
    static const AppLogger instance("CtcZhCnManager");
    return instance;
}

// A missing feature gives null instead of an error, so each stage can throw a message that names
// the output it lacked.
std::shared_ptr<MLMultiArray> output(const platform::MLFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

} // namespace

std::shared_ptr<CtcZhCnManager> CtcZhCnManager::load(bool useInt8Encoder,
                                                     const std::optional<platform::MLModelConfiguration>& configuration,
                                                     const ProgressHandler& progress) {
    const auto folder = downloadModels(std::nullopt, useInt8Encoder, false, false, progress);
    // 240000 samples at 16000 per second make a window of 15 s. The same useInt8Encoder value must
    // go to both calls, or the encoder that is loaded may not be the one that was downloaded.
    return std::make_shared<CtcZhCnManager>(loadModels(folder, useInt8Encoder, configuration, progress), 240000, 16000);
}

std::filesystem::path CtcZhCnManager::downloadModels(const std::optional<std::filesystem::path>& folder,
                                                     bool useInt8Encoder, bool bothEncoders, bool force,
                                                     const ProgressHandler& progress) {
    return CtcZhCnModels::download(folder, useInt8Encoder, bothEncoders, force, progress);
}

CtcZhCnModels CtcZhCnManager::loadModels(const std::filesystem::path& folder, bool useInt8Encoder,
                                         const std::optional<platform::MLModelConfiguration>& configuration,
                                         const ProgressHandler& progress) {
    return CtcZhCnModels::load(folder, useInt8Encoder, configuration, progress);
}

bool CtcZhCnManager::modelsExist(const std::filesystem::path& folder) { return CtcZhCnModels::modelsExist(folder); }

// maxAudioSamples sets the shape of the preprocessor's input, so it must be positive and fit the
// loaded model; sampleRate sets the rate files are resampled to and the seconds shown in the
// warning.
CtcZhCnManager::CtcZhCnManager(CtcZhCnModels models, int maxAudioSamples, int sampleRate)
    : models_(std::move(models)), maxAudioSamples_(maxAudioSamples), sampleRate_(sampleRate) {}

// The samples are copied into transcribeLocked, which resizes them, so the caller's vector is
// untouched. An explicit audioLength replaces the sample count as the length the preprocessor is
// told.
std::string CtcZhCnManager::transcribe(const std::vector<float>& samples, std::optional<long long> audioLength) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(samples, audioLength.value_or(static_cast<long long>(samples.size())));
}

std::string CtcZhCnManager::transcribeFile(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    // Resampling runs under the lock, so a long file delays other callers before any model is run.
    auto samples = AudioConverter::withSampleRate(sampleRate_).resampleAudioFile(file);
    // Read before the move below, which leaves the vector without its samples.
    const auto length = static_cast<long long>(samples.size());
    return transcribeLocked(std::move(samples), length);
}

std::string CtcZhCnManager::transcribeLocked(std::vector<float> samples, long long length) {
    // This has to run before the resize, after which the original length is gone. For 20 s of
    // audio and a 15 s window it reports the last 5.00 s.
    if (static_cast<long long>(samples.size()) > maxAudioSamples_) {
        // The models take one fixed window; the rest is left out, but never silently.
        const double total = static_cast<double>(samples.size()) / sampleRate_;
        const double kept = static_cast<double>(maxAudioSamples_) / sampleRate_;
        char text[160];
        std::snprintf(text, sizeof text, "Audio of %.2f s is longer than %.0f s: the last %.2f s are not transcribed",
                      total, kept, total - kept);
        managerLogger().warning(text);
    }
    // Both cuts and pads, so the models always see the full window. The true length travels
    // separately in length, which is not shortened here but clamped in runPreprocessor.
    samples.resize(static_cast<std::size_t>(maxAudioSamples_), 0.0f);
    const auto [mel, melLength] = runPreprocessor(samples, length);
    const auto encoded = runEncoder(mel, melLength);
    const auto logits = runDecoder(encoded);
    return decodeGreedyCtc(*logits);
}

std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>>
CtcZhCnManager::runPreprocessor(const std::vector<float>& samples, long long length) {
    std::lock_guard lock(mutex_);
    // Owned arrays start zeroed, so a short input leaves silence, never stale memory, after it.
    auto signal = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, maxAudioSamples_}, MLMultiArrayDataType::float32);
    // The copy is bounded by the window and by the vector, so this stage also accepts input that
    // has not been resized first.
    std::copy_n(samples.begin(), std::min<std::size_t>(samples.size(), static_cast<std::size_t>(maxAudioSamples_)),
                signal->data<float>());
    auto audioLength = std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::int32);
    // The clamp also makes the cast to int32 lossless: a length of 300000 with a window of 240000
    // is passed as 240000, and a negative one as 0.
    audioLength->data<int32_t>()[0] = static_cast<int32_t>(std::clamp<long long>(length, 0, maxAudioSamples_));
    const auto result = models_.preprocessor->prediction(
        platform::MLDictionaryFeatureProvider({{"audio_signal", signal}, {"audio_length", audioLength}}));
    auto mel = output(*result, "mel");
    auto melLength = output(*result, "mel_length");
    if (!mel || !melLength)
        throw ASRError::processingFailed("Failed to extract mel or mel_length from preprocessor output");
    return {mel, melLength};
}

std::shared_ptr<MLMultiArray> CtcZhCnManager::runEncoder(const std::shared_ptr<MLMultiArray>& mel,
                                                         const std::shared_ptr<MLMultiArray>& melLength) {
    std::lock_guard lock(mutex_);
    // The encoder calls its input audio_signal as the preprocessor does, but here it carries the
    // mel features, and length is counted as the preprocessor returned it.
    const auto result =
        models_.encoder->prediction(platform::MLDictionaryFeatureProvider({{"audio_signal", mel}, {"length", melLength}}));
    auto encoded = output(*result, "encoder_output");
    if (!encoded) throw ASRError::processingFailed("Failed to extract encoder_output from encoder");
    return encoded;
}

std::shared_ptr<MLMultiArray> CtcZhCnManager::runDecoder(const std::shared_ptr<MLMultiArray>& encoderOutput) {
    std::lock_guard lock(mutex_);
    const auto result = models_.decoder->prediction(platform::MLDictionaryFeatureProvider({{"encoder_output", encoderOutput}}));
    auto logits = output(*result, "ctc_logits");
    if (!logits) throw ASRError::processingFailed("Failed to extract ctc_logits from decoder");
    return logits;
}

std::string CtcZhCnManager::decodeGreedyCtc(const MLMultiArray& logits) {
    const auto& shape = logits.shape();
    // The logits are read as batch, frames, classes. Fewer dimensions or an empty batch give an
    // empty text rather than an error.
    if (shape.size() < 3 || shape[0] < 1) return "";
    const int64_t frames = shape[1], classes = shape[2];
    // One converting pass honours any element type and strides; frame t of batch 0 starts at t x V.
    std::vector<float> values(static_cast<std::size_t>(logits.count()));
    logits.copyElementsTo(values.data(), MLMultiArrayDataType::float32);
    const int64_t blank = models_.blankId;
    // No class has the index -1, so the first frame can never be taken for a repeat.
    int64_t previous = -1;
    std::string joined;
    for (int64_t t = 0; t < frames; ++t) {
        const float* frame = values.data() + t * classes;
        int64_t best = 0;
        // Starting at minus infinity lets any finite score win, however negative. The strict
        // comparison below keeps the lowest index on a tie.
        float bestValue = -std::numeric_limits<float>::infinity();
        for (int64_t v = 0; v < classes; ++v)
            if (frame[v] > bestValue) bestValue = frame[v], best = v;
        // A blank emits nothing but is remembered, which is what allows a doubled token: the
        // frames A A blank A give A twice, while A A A gives it once.
        if (best == blank) {
            previous = blank;
            continue;
        }
        if (best == previous) continue;
        previous = best;
        // An id without a vocabulary entry adds no text, yet it has already become previous and so
        // still separates its neighbours.
        if (const auto piece = models_.vocabulary.find(best); piece != models_.vocabulary.end()) joined += piece->second;
    }
    std::string text;
    constexpr std::string_view marker = "\xE2\x96\x81"; // U+2581
    // The replacement runs on the joined string, so it does not matter where in a piece the marker
    // stands. Each three-byte marker becomes one space.
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, marker.size(), marker) == 0) {
            text += ' ';
            i += marker.size();
        } else {
            text += joined[i++];
        }
    }
    // Trimming removes the space left by a marker at the very start of the text.
    return ctc_text::trimWhitespaceAndNewlines(text);
}

} // namespace sonexa
