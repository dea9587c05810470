// The token loop of TextDecoder: one window, one temperature, in five steps (check the inputs,
// force the prompt, predict-filter-sample, advance the caches and post progress, finish the result).

#include "engine/core/Constants.h"
#include "engine/core/WhisperError.h"
#include "engine/decoding/AbsoluteTime.h"
#include "engine/decoding/HalfMath.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/decoding/TextUtilities.h"
#include "engine/support/Logging.h"
#include "engine/support/NumericUtilities.h"
#include "engine/support/UUID.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/ml/MLMultiArray.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

namespace auralex {

namespace {

using Clock = std::chrono::steady_clock;
using vantor::Logging;

bool debugEnabled() { return Logging::shared().logLevel() <= Logging::LogLevel::debug; }

struct LoopTimes {
    double predictions = 0, filtering = 0, sampling = 0, kvCaching = 0, nonPrediction = 0, loop = 0;
    double loops = 0, kvUpdates = 0;
    double firstTokenTime = std::numeric_limits<double>::max();

    TranscriptionTimings timings() const {
        TranscriptionTimings timings;
        timings.firstTokenTime = firstTokenTime;
        timings.decodingLoop = loop;
        timings.decodingPredictions = predictions;
        timings.decodingFiltering = filtering;
        timings.decodingSampling = sampling;
        timings.decodingKvCaching = kvCaching;
        timings.decodingNonPrediction = nonPrediction;
        timings.totalDecodingLoops = loops;
        timings.totalKVUpdateRuns = kvUpdates;
        return timings;
    }
};

// What one decode works on and what it has found so far. The token list starts as the prompt and
// grows by one sampled token per step; every token has its log-probability (0 for the prompt).
struct WindowDecode {
    WindowDecode(std::shared_ptr<const WhisperTokenizer> tokenizer, DecodingInputs& inputs,
                 std::shared_ptr<platform::MLMultiArray> encoder, const DecodingOptions& options)
        : tokenizer(std::move(tokenizer)),
          special(this->tokenizer->specialTokens()),
          inputs(inputs),
          encoder(std::move(encoder)),
          options(options),
          startIndex(static_cast<int64_t>(inputs.cacheLength()->value(int64_t{0}))),
          promptCount(static_cast<int64_t>(inputs.initialPrompt().size())),
          currentTokens(inputs.initialPrompt()),
          logProbs(currentTokens.size(), 0.0f),
          nextToken(currentTokens.back()) {}

    const std::shared_ptr<const WhisperTokenizer> tokenizer;
    const SpecialTokens special;
    DecodingInputs& inputs;
    const std::shared_ptr<platform::MLMultiArray> encoder;
    const DecodingOptions& options;
    const int64_t startIndex;
    const int64_t promptCount;
    std::vector<int64_t> currentTokens;
    std::vector<float> logProbs;
    int64_t nextToken;
    LoopTimes times;
    bool firstTokenTooLow = false;
    bool hasAlignment = false;
    float noSpeechProb = 0;
};

// What step 3 found: the model's output, the token it chose, and whether the decode ends here.
struct SampledStep {
    std::shared_ptr<TextDecoderMLMultiArrayOutputType> output;
    float logProb = 0;
    bool ends = false;
    Clock::time_point predictionEnd;
};

// The softmax probability of one id over the model's own scores, before any filter: the filters
// forbid every control token, the no-speech marker among them.
float probabilityOf(const platform::MLMultiArray& logits, int64_t token) {
    const int64_t size = logits.shape().empty() ? 0 : logits.shape().back();
    if (token < 0 || token >= size) return 0;
    if (logits.dataType() == platform::MLMultiArrayDataType::float16) {
        return std::exp(half::logSoftmaxAt(logits.data<platform::Float16>(), size, logits.strides().back(), token));
    }
    double top = -INFINITY;
    for (int64_t i = 0; i < size; ++i) top = std::max(top, logits.value(i));
    double sum = 0;
    for (int64_t i = 0; i < size; ++i) sum += std::exp(logits.value(i) - top);
    return static_cast<float>(std::exp(logits.value(token) - top) / sum);
}

std::string languageOf(const WhisperTokenizer& tokenizer, int64_t token) {
    return Constants::trimmingSpecialTokenDelimiters(tokenizer.decode({token}));
}

void logToken(const char* what, int64_t index, int64_t token, const WhisperTokenizer& tokenizer) {
    if (debugEnabled()) {
        Logging::debug({what, index, ", token: ", token, ", text: ", tokenizer.decode({token})}, "");
    }
}

// Step 1: a tokenizer, decoding inputs of our own kind, a multi-array encoder output and a prompt.
WindowDecode checkInputs(std::shared_ptr<const WhisperTokenizer> tokenizer, const AudioEncoderOutputType* encoderOutput,
                         DecodingInputsType* inputsType, const DecodingOptions& options) {
    if (!tokenizer) throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    auto* inputs = dynamic_cast<DecodingInputs*>(inputsType);
    if (!inputs) throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "DecodingInputsType must be DecodingInputs");
    auto encoder = multiArrayOf(encoderOutput);
    if (!encoder) throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Input must be MLMultiArray");
    if (inputs->initialPrompt().empty()) {
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "The initial prompt is empty");
    }
    return WindowDecode(std::move(tokenizer), *inputs, std::move(encoder), options);
}

// Step 2: inside the prompt the model is fed the prompt's own tokens; only a timestamp the model
// chose at the prompt's last position may replace the prompt's timestamp there.
void forcePromptToken(WindowDecode& decode, int64_t t) {
    if (t < decode.promptCount) {
        auto& tokens = decode.currentTokens;
        const int64_t timeBegin = decode.special.timeTokenBegin;
        if (t == decode.promptCount - 1 && tokens[t] >= timeBegin && decode.nextToken >= timeBegin) {
            tokens[decode.promptCount - 1] = decode.nextToken;
            logToken("Skipping prompt tokenIndex: ", t, decode.nextToken, *decode.tokenizer);
        } else {
            decode.nextToken = tokens[t];
            logToken("Forcing prompt tokenIndex: ", t, decode.nextToken, *decode.tokenizer);
        }
    }
    decode.inputs.inputIds()->setValue(int64_t{0}, static_cast<double>(decode.nextToken));
    decode.inputs.cacheLength()->setValue(int64_t{0}, static_cast<double>(t));
    if (t <= decode.startIndex + 3) TextDecoder::debugCaches(decode.inputs, decode.startIndex);
}

// Step 3: one model step, the filters over its logits, and the sampler's choice. The decode ends
// on the end token, on a first token below the threshold, or when the list is full.
SampledStep predictFilterSample(WindowDecode& decode, TextDecoder& decoder, const TextDecoderMLMultiArrayInputType& modelInput,
                                const std::vector<std::shared_ptr<LogitsFiltering>>& filters, TokenSampling& sampler,
                                int64_t t, std::stop_token stop) {
    SampledStep step;
    const int64_t fedToken = decode.nextToken;
    const auto predictionStart = Clock::now();
    step.output = std::dynamic_pointer_cast<TextDecoderMLMultiArrayOutputType>(decoder.predictLogits(modelInput, stop));
    if (!step.output || !step.output->logits) {
        throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits");
    }
    decode.times.predictions += secondsSince(predictionStart);
    step.predictionEnd = Clock::now();

    auto logits = step.output->logits;
    // Whisper judges silence by how sure the model is, right after the start of transcript, that no
    // speech follows. A prefilled cache holds that position already; its first step stands in.
    const bool feedsStart = t < decode.promptCount && fedToken == decode.special.startOfTranscriptToken;
    if (t == decode.startIndex || feedsStart) decode.noSpeechProb = probabilityOf(*logits, decode.special.noSpeechToken);
    for (const auto& filter : filters) logits = filter->filterLogits(logits, decode.currentTokens);
    decode.times.filtering += secondsSince(step.predictionEnd);

    const auto samplingStart = Clock::now();
    const SamplingResult sampled = sampler.update(decode.currentTokens, *logits, decode.logProbs);
    decode.nextToken = sampled.tokens.back();
    step.logProb = sampled.logProbs.back();
    logToken("Predicted next tokenIndex: ", t + 1, decode.nextToken, *decode.tokenizer);
    decode.times.sampling += secondsSince(samplingStart);

    const auto& threshold = decode.options.firstTokenLogProbThreshold;
    if (t == decode.startIndex && threshold && step.logProb < *threshold) decode.firstTokenTooLow = true;
    step.ends = sampled.completed || decode.firstTokenTooLow ||
                static_cast<int64_t>(decode.currentTokens.size()) >= Constants::maxDecodedTokenCount;
    return step;
}

// Step 4a: keeps the sampled token (past the prompt), writes this step's cache entries and opens
// the next position in the masks.
void advanceCaches(WindowDecode& decode, const TextDecoderMLMultiArrayOutputType& output, float logProb, int64_t t) {
    if (t >= decode.promptCount - 1) {
        decode.currentTokens.push_back(decode.nextToken);
        decode.logProbs.push_back(logProb);
    }
    const auto cacheStart = Clock::now();
    if (!output.cache || !output.cache->keyCache || !output.cache->valueCache) {
        throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Invalid model output");
    }
    DecodingInputs& inputs = decode.inputs;
    TextDecoding::updateKVCache(*inputs.keyCache, *output.cache->keyCache, *inputs.valueCache, *output.cache->valueCache, t);
    inputs.decoderKeyPaddingMask->setValue(t + 1, 0);
    inputs.kvCacheUpdateMask->setValue(t, 0);
    inputs.kvCacheUpdateMask->setValue(t + 1, 1);
    if (output.cache->alignmentWeights) {
        TextDecoding::updateAlignmentWeights(*inputs.alignmentWeights, *output.cache->alignmentWeights, t);
        decode.hasAlignment = true;
    }
    decode.times.kvCaching += secondsSince(cacheStart);
    decode.times.kvUpdates += 1;
}

// Step 4b: the text so far goes to the report queue, never run on the decoding thread. A report
// answered with false ends the decode early, but only once the prompt has been fed.
void postProgress(const WindowDecode& decode, platform::SerialQueue& reports, const DecodingProgressCallback& callback,
                  int64_t t, const vantor::UUID& windowId, const std::shared_ptr<vantor::EarlyStopActor>& earlyStop) {
    const auto& tokens = decode.currentTokens;
    std::vector<int64_t> shown;
    if (decode.options.skipSpecialTokens) {
        std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(shown),
                     [&decode](int64_t id) { return id < decode.special.specialTokenBegin; });
    }
    TranscriptionProgress progress;
    progress.timings = decode.times.timings();
    progress.text = decode.tokenizer->decode(decode.options.skipSpecialTokens ? shown : tokens);
    progress.tokens = tokens;
    progress.avgLogprob =
        std::accumulate(decode.logProbs.begin(), decode.logProbs.end(), 0.0f) / static_cast<float>(decode.logProbs.size());
    progress.compressionRatio = TextUtilities::compressionRatio(tokens);
    const bool mayStop = t >= decode.promptCount - 1;
    reports.async([callback, progress = std::move(progress), mayStop, windowId,
                   actor = std::weak_ptr<vantor::EarlyStopActor>(earlyStop)] {
        const auto stopFlags = actor.lock();
        if (!stopFlags) return;
        if (callback(progress) == false && mayStop) {
            Logging::debug({"Early stopping"});
            stopFlags->set(true, windowId);
        }
    });
}

// The language the result names: the options' one, else the first language token decoded, else
// the fallback language.
void assignLanguage(DecodingResult& result, const WhisperTokenizer& tokenizer, const DecodingOptions& options) {
    if (options.language) {
        result.language = *options.language;
        result.languageProbs = {{*options.language, 0.0f}};
        return;
    }
    const auto& languages = tokenizer.allLanguageTokens();
    const auto found = std::find_if(result.tokens.begin(), result.tokens.end(),
                                    [&languages](int64_t token) { return languages.count(token) > 0; });
    if (found != result.tokens.end()) {
        result.language = languageOf(tokenizer, *found);
        result.languageProbs = {{result.language, result.tokenLogProbs[found - result.tokens.begin()].begin()->second}};
    } else {
        result.language = std::string(Constants::fallbackLanguageCode);
        result.languageProbs = {{result.language, 0.0f}};
    }
}

// Step 5: the sampler closes the list; the result keeps the tokens from the start of transcript up
// to and with the end token, their log-probabilities, text, language and the fallback verdict.
DecodingResult finishResult(WindowDecode& decode, TokenSampling& sampler) {
    const SpecialTokens& special = decode.special;
    DecodingResult result;
    DecodingInputs& inputs = decode.inputs;
    result.cache = DecodingCache{inputs.keyCache, inputs.valueCache, decode.hasAlignment ? inputs.alignmentWeights : nullptr};
    const SamplingResult finished = sampler.finalize(decode.currentTokens, decode.logProbs);
    const auto first = std::find(finished.tokens.begin(), finished.tokens.end(), special.startOfTranscriptToken);
    const std::size_t from = first == finished.tokens.end() ? 0 : static_cast<std::size_t>(first - finished.tokens.begin());
    const auto end = std::find(finished.tokens.begin() + static_cast<std::ptrdiff_t>(from), finished.tokens.end(), special.endToken);
    const std::size_t to = end == finished.tokens.end() ? finished.tokens.size()
                                                        : static_cast<std::size_t>(end - finished.tokens.begin()) + 1;
    result.tokens.assign(finished.tokens.begin() + static_cast<std::ptrdiff_t>(from),
                         finished.tokens.begin() + static_cast<std::ptrdiff_t>(to));
    float logProbSum = 0;
    std::vector<int64_t> textTokens;
    for (std::size_t i = from; i < to; ++i) {
        result.tokenLogProbs.push_back({{finished.tokens[i], finished.logProbs[i]}});
        logProbSum += finished.logProbs[i];
        if (finished.tokens[i] < special.specialTokenBegin) textTokens.push_back(finished.tokens[i]);
    }
    result.avgLogProb = result.tokens.empty() ? 0.0f : logProbSum / static_cast<float>(result.tokens.size());
    result.compressionRatio = TextUtilities::compressionRatio(textTokens);

    const DecodingOptions& options = decode.options;
    const std::optional<float> temperature = sampler.temperature();
    result.temperature = temperature ? vantor::roundedToDecimalPlaces(*temperature, 3) : options.temperature;
    assignLanguage(result, *decode.tokenizer, options);

    result.text = decode.tokenizer->decode(result.tokens);
    if (debugEnabled()) Logging::debug({"Completed window: " + result.text});
    result.noSpeechProb = decode.noSpeechProb;
    result.fallback =
        DecodingFallback::make(options, decode.firstTokenTooLow, result.noSpeechProb, result.compressionRatio, result.avgLogProb);
    result.timings = decode.times.timings();
    return result;
}

} // namespace

DecodingResult TextDecoder::decodeText(const std::shared_ptr<const AudioEncoderOutputType>& encoderOutput,
                                       const std::shared_ptr<DecodingInputsType>& inputsType, TokenSampling& sampler,
                                       const DecodingOptions& options, const DecodingProgressCallback& callback,
                                       std::stop_token stop) {
    WindowDecode decode = checkInputs(tokenizer(), encoderOutput.get(), inputsType.get(), options);
    DecodingInputs& inputs = decode.inputs;
    const auto filters = setupLogitsFilters(options, decode.promptCount, *decode.tokenizer);
    // The last position a step may open must lie inside the masks.
    const int64_t maskLength = std::min(inputs.kvCacheUpdateMask->count(), inputs.decoderKeyPaddingMask->count());
    const int64_t stepLimit = std::min({options.sampleLength, Constants::maxDecodedTokenCount, maskLength - 1});
    if (debugEnabled()) {
        Logging::debug({"Running main loop for a maximum of", stepLimit, "iterations, starting at index", decode.startIndex});
    }
    const vantor::UUID windowId = vantor::UUID::random();
    earlyStopActor->set(false, windowId);
    const TextDecoderMLMultiArrayInputType modelInput(inputs.inputIds(), inputs.cacheLength(), inputs.keyCache,
                                                      inputs.valueCache, inputs.kvCacheUpdateMask, decode.encoder,
                                                      inputs.decoderKeyPaddingMask);
    LoopTimes& times = decode.times;
    try {
        for (int64_t t = decode.startIndex; t < stepLimit; ++t) {
            const auto stepStart = Clock::now();
            forcePromptToken(decode, t);
            const SampledStep step = predictFilterSample(decode, *this, modelInput, filters, sampler, t, stop);
            if (!step.ends) {
                advanceCaches(decode, *step.output, step.logProb, t);
                if (callback) postProgress(decode, *reports_, callback, t, windowId, earlyStopActor);
            }
            times.nonPrediction += secondsSince(step.predictionEnd);
            times.loop += secondsSince(stepStart);
            if (step.ends) break;
            if (t == decode.startIndex) {
                if (debugEnabled()) Logging::debug({"Found first token at:", absoluteTimeNow()});
                times.firstTokenTime = absoluteTimeNow();
            }
            times.loops += 1;
            if (earlyStopActor->get(windowId)) break;
        }
    } catch (...) {
        earlyStopActor->remove(windowId);
        throw;
    }
    if (!earlyStopActor->remove(windowId)) {
        Logging::error({"Early stop flag not found for window: " + windowId.uuidString()});
    }
    return finishResult(decode, sampler);
}

} // namespace auralex
