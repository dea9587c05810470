/*
 * Turns audio samples into text by chaining three stages: log-mel features, one fixed-size encoder
 * call, and a token-by-token decoder whose ids are mapped to text. loadModels gathers both models,
 * the vocabulary and the decoder variant, and transcribe carries that bundle through the stages.
 * encode and greedyDecode each take mutex_ themselves, so transcribe must have released it before
 * it calls them. Results travel between the stages in local variables, which leaves the mel
 * extractor and the mutex as the pipeline's own state.
 */
#include "toolkit/asr/families/encoder_decoder/CoherePipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/families/VocabularyKeys.h"
#include "toolkit/asr/families/encoder_decoder/CohereAsrError.h"
#include "toolkit/shared/text/AppLogger.h"
#include "platform/foundation/Elapsed.h"

namespace sonexa {

namespace fs = std::filesystem;

namespace {

// The encoder's input array has this fixed width, and the ratio of 438 to 3500 turns mel frames
// into encoder frames, so both values must change together with the encoder model.
constexpr int kMelCapacity = 3500;
constexpr int kEncoderCapacity = 438;

const AppLogger& logger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

using platform::secondsSince;

} // namespace

std::string CoherePipeline::fileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                         : "cohere_decoder_cache_external.mlmodelc";
}

// The answer picks the mask shape in greedyDecode, so it has to agree with the file that fileName
// gives for the same variant.
bool CoherePipeline::usesFixedLengthMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

std::string CoherePipeline::toString(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

CoherePipeline::CoherePipeline(CohereMelSpectrogram melExtractor) : melExtractor_(std::move(melExtractor)) {}

// The decoder path is checked before anything is loaded, so a wrong folder or variant fails before
// the encoder load is paid for. A missing encoder has no check here and surfaces as whatever
// MLModel::load reports.
CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDirectory, const fs::path& decoderDirectory,
                                                        const fs::path& vocabularyDirectory, DecoderVariant variant,
                                                        platform::MLComputeUnits computeUnits) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDirectory / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDirectory / fileName(variant);
    // With an error_code, fs::exists returns false on a file-system error instead of throwing, so
    // an unreadable path also ends as modelNotFound.
    std::error_code error;
    if (!fs::exists(decoderPath, error))
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + toString(variant) + ").");
    logger().info("Loading encoder from " + encoderPath.string());
    LoadedModels models;
    models.encoder = platform::MLModel::load(encoderPath, configuration);
    logger().info("Loading decoder from " + decoderPath.string());
    models.decoder = platform::MLModel::load(decoderPath, configuration);
    // The decoding loop must hand the caches in and take them back at each step; a decoder without
    // this input cannot work that way and is refused at load time, not in the middle of a
    // transcription.
    if (!models.decoder->modelDescription().inputDescriptionsByName.count("k_cache_0"))
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    models.vocabulary = loadVocabulary(vocabularyDirectory);
    models.decoderVariant = variant;
    return models;
}

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const fs::path& directory) {
    const fs::path file = directory / "vocab.json";
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const nlohmann::json json = platform::boundedjson::parse(text);
    if (!json.is_object()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    // All values are checked before any is stored, so a single non-string value rejects the whole
    // file, even under a key that the next loop would skip.
    for (const auto& [key, value] : json.items())
        if (!value.is_string()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    Vocabulary vocabulary;
    // If two keys parse to the same id, the one visited later replaces the earlier piece.
    for (const auto& [key, value] : json.items())
        if (const auto id = parseDecimalId(key)) vocabulary[*id] = value.get<std::string>();
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

int CoherePipeline::encoderValidLength(int validMelFrames, int encoderFrames, int melCapacity, int encoderCapacity) {
    // The product is formed in double, so it cannot overflow int. Rounding up keeps an encoder
    // frame that is only partly covered: 1000 mel frames give 1000 * 438 / 3500 = 125.14, hence
    // 126, and a full 3500 give 438. The lower bound of 1 wins last, so the result is 1 even for
    // zero mel frames.
    const double scaled = std::ceil(static_cast<double>(validMelFrames) * encoderCapacity / melCapacity);
    return std::max(1, std::min(static_cast<int>(scaled), encoderFrames));
}

CoherePipeline::EncoderOutput CoherePipeline::encode(const std::vector<std::vector<float>>& features, int validFrames,
                                                     const platform::MLModel& encoder) {
    std::lock_guard lock(mutex_);
    // A short matrix would be read past its end; the caller gets a clear refusal instead.
    if (features.size() < 128 ||
        std::any_of(features.begin(), features.begin() + 128, [](const auto& row) { return row.size() < kMelCapacity; }))
        throw CohereAsrError::invalidInput("Features need 128 rows of at least 3500 frames");
    // The array always has the full 3500 columns; how much of it is real audio is told to the
    // encoder by feature_length alone.
    auto input = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 128, kMelCapacity},
                                                          platform::MLMultiArrayDataType::float32);
    float* values = input->data<float>();
    // Rows are packed one after another, so row r starts at r * 3500 (row 2 at 7000). Rows past
    // 128 and values past 3500 are ignored.
    for (std::size_t r = 0; r < 128; ++r)
        std::copy_n(features[r].begin(), kMelCapacity, values + r * kMelCapacity);
    auto length = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1}, platform::MLMultiArrayDataType::int32);
    length->data<int32_t>()[0] = validFrames;
    const platform::MLDictionaryFeatureProvider provider({{"input_features", input}, {"feature_length", length}});
    const auto output = encoder.prediction(provider);
    const auto hidden = output->featureValue("hidden_states");
    if (!hidden || !hidden->multiArrayValue()) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    const auto& shape = hidden->multiArrayValue()->shape();
    if (shape.size() < 2) throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has fewer than two dimensions");
    // Dimension 1 is the encoder's actual frame count, which caps the valid length computed from
    // the nominal 438.
    const int frames = static_cast<int>(shape[1]);
    return {hidden->multiArrayValue(), encoderValidLength(validFrames, frames, kMelCapacity, kEncoderCapacity)};
}

// The stop token reaches greedyDecode only, so a stop request made during the mel or encoder stage
// takes effect once decoding starts.
CoherePipeline::TranscriptionResult CoherePipeline::transcribe(const std::vector<float>& samples,
                                                               const LoadedModels& models,
                                                               CohereAsrConfig::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgramSize,
                                                               std::stop_token stop) {
    const auto t0 = std::chrono::steady_clock::now();
    CohereMelSpectrogram::Output fitted;
    {
        // This lock ends with the block, before encode takes the same std::mutex; holding it
        // longer would lock it twice on one thread.
        std::lock_guard lock(mutex_);
        auto features = melExtractor_.compute(samples);
        if (features.validFrames > kMelCapacity) {
            // One encoder call covers 35 s; the rest is left out, but never silently.
            const double total = static_cast<double>(samples.size()) / CohereAsrConfig::sampleRate;
            char text[160];
            // The seconds left out are the total minus what 3500 hops cover. With a hop of 160
            // samples at 16 kHz that is 35 s, so 40 s of audio reports the last 5.00 s.
            std::snprintf(text, sizeof text, "Audio of %.2f s is longer than %.0f s: the last %.2f s are not transcribed",
                          total, static_cast<double>(CohereAsrConfig::maxAudioSeconds),
                          total - static_cast<double>(kMelCapacity) * melExtractor_.config().hopLength /
                                      CohereAsrConfig::sampleRate);
            logger().warning(text);
        }
        // Brings the rows to the exact width that encode demands and caps validFrames at 3500.
        // features.mel is moved from here and must not be read afterwards.
        fitted = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, kMelCapacity);
    }
    // Fewer samples than one hop give zero valid frames. Without this check encoderValidLength
    // would still report one valid frame, and the decoder would produce text from padding.
    if (fitted.validFrames < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

    const auto t1 = std::chrono::steady_clock::now();
    // The measured time includes any wait for the mutex inside encode; the same holds for the
    // decoder time below. Mel extraction counts only towards totalSeconds.
    const auto encoded = encode(fitted.mel, fitted.validFrames, *models.encoder);
    const double encoderSeconds = secondsSince(t1);

    const auto t3 = std::chrono::steady_clock::now();
    auto ids = greedyDecode(encoded.hiddenStates, encoded.validLength, language, maxNewTokens, noRepeatNgramSize,
                            *models.decoder, usesFixedLengthMask(models.decoderVariant), repetitionPenalty, stop);
    const double decoderSeconds = secondsSince(t3);

    TranscriptionResult result;
    // The text has to be built before the ids are moved into the result.
    result.text = detokenize(ids, models.vocabulary);
    result.tokenIds = std::move(ids);
    result.encoderSeconds = encoderSeconds;
    result.decoderSeconds = decoderSeconds;
    result.totalSeconds = secondsSince(t0);
    logger().debug("Transcribed " + std::to_string(result.tokenIds.size()) + " tokens");
    return result;
}

} // namespace sonexa
