// Language detection of TextDecoder: one step at position 0 over language tokens only.

#include "engine/core/Constants.h"
#include "engine/core/WhisperError.h"
#include "engine/decoding/AbsoluteTime.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/support/Logging.h"
#include "engine/support/MLMultiArrayUtilities.h"

#include <chrono>

namespace auralex {

// Runs the decoder once, at position 0 with the start of transcript token as input, and reads the
// audio's language from the token sampled there. The scores pass through a filter built from the
// tokenizer's language tokens, then the sampler, whose last token is decoded into the code that is
// returned. The step borrows the caller's key and value caches but brings masks of its own, and
// the cache output of the model is not written back. A missing tokenizer, logits size or array
// throws before anything is changed in the inputs.
DecodingResult TextDecoder::detectLanguage(const std::shared_ptr<const AudioEncoderOutputType>& encoderOutput,
                                           const std::shared_ptr<DecodingInputsType>& inputsType, TokenSampling& sampler,
                                           const DecodingOptions&, float, std::stop_token stop) {
    using vantor::Logging;
    const auto tokenizer = this->tokenizer();
    if (!tokenizer) throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    const auto vocabulary = logitsSize();
    if (!vocabulary) throw WhisperError(WhisperError::Kind::modelsUnavailable, "Failed to read logits size from model");
    const SpecialTokens special = tokenizer->specialTokens();

    const std::vector<int64_t> tokens = {special.startOfTranscriptToken};
    const std::vector<float> logProbs = {0.0f};
    std::shared_ptr<LanguageLogitsFilter> filter;
    {
        // The filter is built on the first call and shared by later ones, so its creation needs
        // the lock. The copied pointer lets the filtering below run without holding it.
        std::lock_guard lock(mutex_);
        if (!languageLogitsFilter_) {
            languageLogitsFilter_ = std::make_shared<LanguageLogitsFilter>(tokenizer->allLanguageTokens(), *vocabulary, 0);
        }
        filter = languageLogitsFilter_;
    }

    const auto encoder = multiArrayOf(encoderOutput.get());
    if (!encoder) throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Input must be MLMultiArray");
    auto* inputs = dynamic_cast<DecodingInputs*>(inputsType.get());
    if (!inputs) throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "DecodingInputsType must be DecodingInputs");

    // These two writes go into the caller's own inputs and remain after the return. decodeText
    // takes its start index from cacheLength, so prefilling has to come after detection, not
    // before it.
    inputs->inputIds()->setValue(int64_t{0}, static_cast<double>(special.startOfTranscriptToken));
    inputs->cacheLength()->setValue(int64_t{0}, 0);
    const auto start = std::chrono::steady_clock::now();
    Logging::debug({"Detecting language..."});

    // The step must see only its own position: after a prefill the transcription's masks open the
    // prefilled language and task positions, which would decide the answer instead of the audio.
    const int64_t positions = inputs->decoderKeyPaddingMask->count();
    auto paddingMask = vantor::makeMultiArray(inputs->decoderKeyPaddingMask->shape(), platform::MLMultiArrayDataType::float16,
                                              static_cast<platform::Float16>(DecodingInputs::maskedPosition));
    auto updateMask = vantor::makeMultiArray(inputs->kvCacheUpdateMask->shape(), platform::MLMultiArrayDataType::int32, int32_t{0});
    // In this mask 0 means visible, while in the update mask 1 marks the slot being written.
    if (positions > 0) paddingMask->setValue(int64_t{0}, 0);
    if (updateMask->count() > 0) updateMask->setValue(int64_t{0}, 1);

    const TextDecoderMLMultiArrayInputType input(inputs->inputIds(), inputs->cacheLength(), inputs->keyCache, inputs->valueCache,
                                                 updateMask, encoder, paddingMask);
    const auto output = std::dynamic_pointer_cast<TextDecoderMLMultiArrayOutputType>(predictLogits(input, stop));
    // The clock started before the masks were built, so their setup counts as prediction time.
    const double predictionTime = secondsSince(start);
    if (!output || !output->logits) {
        Logging::error({"Unable to decode logits"});
        throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits from the model output");
    }
    const auto logits = filter->filterLogits(output->logits, tokens);

    const auto samplingStart = std::chrono::steady_clock::now();
    const SamplingResult sampled = sampler.update(tokens, *logits, logProbs);
    const double samplingTime = secondsSince(samplingStart);

    DecodingResult result;
    const auto& languages = tokenizer->allLanguageTokens();
    for (std::size_t i = 0; i < sampled.tokens.size(); ++i) {
        if (!languages.count(sampled.tokens[i])) continue;
        // Despite the field's name these are log-probabilities: 0 stands for certainty and lower
        // values for less likely languages.
        result.languageProbs[Constants::trimmingSpecialTokenDelimiters(tokenizer->decode({sampled.tokens[i]}))] = sampled.logProbs[i];
    }
    // The sampler puts its choice last. A token such as "<|en|>" becomes the bare code "en".
    const std::string code = Constants::trimmingSpecialTokenDelimiters(tokenizer->decode({sampled.tokens.back()}));
    if (Constants::languageCodes().count(code)) {
        Logging::debug({"Detected language: " + code});
        result.language = code;
    } else {
        Logging::error({"Detected language " + code + " is not supported, defaulting to " + std::string(Constants::fallbackLanguageCode)});
        // An unknown code is logged but does not fail the call; languageProbs keeps what was
        // sampled, so it may lack the fallback language.
        result.language = std::string(Constants::fallbackLanguageCode);
    }
    TranscriptionTimings timings;
    timings.decodingPredictions = predictionTime;
    timings.decodingSampling = samplingTime;
    result.timings = timings;
    return result;
}

} // namespace auralex
