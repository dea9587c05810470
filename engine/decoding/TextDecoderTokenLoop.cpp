// The token loop of TextDecoder: one window, one temperature.

#include "engine/core/Constants.h"
#include "engine/core/WhisperError.h"
#include "engine/decoding/AbsoluteTime.h"
#include "engine/decoding/GreedyTokenSampler.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/decoding/TextUtilities.h"
#include "engine/support/Logging.h"
#include "engine/support/NumericUtilities.h"
#include "engine/support/UUID.h"
#include "platform/dispatch/SerialQueue.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>

namespace auralex {

namespace {

using Clock = std::chrono::steady_clock;
using vantor::Logging;

// No decode holds more tokens than this, prompt included.
constexpr int64_t maxTokenCount = 223;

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

std::string languageOf(const WhisperTokenizer& tokenizer, int64_t token) {
    return Constants::trimmingSpecialTokenDelimiters(tokenizer.decode({token}));
}

} // namespace

DecodingResult TextDecoder::decodeText(const std::shared_ptr<const AudioEncoderOutputType>& encoderOutput,
                                       const std::shared_ptr<DecodingInputsType>& inputsType, TokenSampling& sampler,
                                       const DecodingOptions& options, const DecodingProgressCallback& callback,
                                       std::stop_token stop) {
    const auto tokenizer = this->tokenizer();
    if (!tokenizer) throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    auto* inputs = dynamic_cast<DecodingInputs*>(inputsType.get());
    if (!inputs) throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "DecodingInputsType must be DecodingInputs");
    const auto encoder = multiArrayOf(encoderOutput.get());
    if (!encoder) throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Input must be MLMultiArray");
    if (inputs->initialPrompt().empty()) {
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "The initial prompt is empty");
    }
    const SpecialTokens special = tokenizer->specialTokens();

    const auto startIndex = static_cast<int64_t>(inputs->cacheLength()->value(int64_t{0}));
    const auto promptCount = static_cast<int64_t>(inputs->initialPrompt().size());
    std::vector<int64_t> currentTokens = inputs->initialPrompt();
    int64_t nextToken = currentTokens.back();
    std::vector<float> logProbs(currentTokens.size(), 0.0f);
    const auto filters = setupLogitsFilters(options, promptCount, *tokenizer);
    // The last position a step may open must lie inside the masks.
    const int64_t maskLength = std::min(inputs->kvCacheUpdateMask->count(), inputs->decoderKeyPaddingMask->count());
    const int64_t stepLimit = std::min({options.sampleLength, maxTokenCount, maskLength - 1});

    if (debugEnabled()) {
        Logging::debug({"Running main loop for a maximum of", stepLimit, "iterations, starting at index", startIndex});
    }
    const vantor::UUID windowId = vantor::UUID::random();
    earlyStopActor->set(false, windowId);

    LoopTimes times;
    bool firstTokenTooLow = false;
    bool hasAlignment = false;
    const TextDecoderMLMultiArrayInputType modelInput(inputs->inputIds(), inputs->cacheLength(), inputs->keyCache,
                                                      inputs->valueCache, inputs->kvCacheUpdateMask, encoder,
                                                      inputs->decoderKeyPaddingMask);

    try {
        for (int64_t t = startIndex; t < stepLimit; ++t) {
            const auto stepStart = Clock::now();
            if (t < promptCount) {
                if (t == promptCount - 1 && currentTokens[t] >= special.timeTokenBegin && nextToken >= special.timeTokenBegin) {
                    currentTokens[promptCount - 1] = nextToken;
                    if (debugEnabled()) {
                        Logging::debug({"Skipping prompt tokenIndex: ", t, ", token: ", nextToken, ", text: ", tokenizer->decode({nextToken})}, "");
                    }
                } else {
                    nextToken = currentTokens[t];
                    if (debugEnabled()) {
                        Logging::debug({"Forcing prompt tokenIndex: ", t, ", token: ", nextToken, ", text: ", tokenizer->decode({nextToken})}, "");
                    }
                }
            }
            inputs->inputIds()->setValue(int64_t{0}, static_cast<double>(nextToken));
            inputs->cacheLength()->setValue(int64_t{0}, static_cast<double>(t));
            if (t <= startIndex + 3) debugCaches(*inputs, startIndex);

            const auto predictionStart = Clock::now();
            const auto output = std::dynamic_pointer_cast<TextDecoderMLMultiArrayOutputType>(predictLogits(modelInput, stop));
            if (!output || !output->logits) {
                throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits");
            }
            times.predictions += secondsSince(predictionStart);
            const auto predictionEnd = Clock::now();

            auto logits = output->logits;
            for (const auto& filter : filters) logits = filter->filterLogits(logits, currentTokens);
            times.filtering += secondsSince(predictionEnd);

            const auto samplingStart = Clock::now();
            SamplingResult sampled = sampler.update(currentTokens, *logits, logProbs);
            nextToken = sampled.tokens.back();
            const float nextLogProb = sampled.logProbs.back();
            if (debugEnabled()) {
                Logging::debug({"Predicted next tokenIndex: ", t + 1, ", token: ", nextToken, ", text: ", tokenizer->decode({nextToken})}, "");
            }
            times.sampling += secondsSince(samplingStart);

            if (t == startIndex && options.firstTokenLogProbThreshold && nextLogProb < *options.firstTokenLogProbThreshold) {
                firstTokenTooLow = true;
            }
            if (sampled.completed || firstTokenTooLow || static_cast<int64_t>(currentTokens.size()) >= maxTokenCount) {
                times.nonPrediction += secondsSince(predictionEnd);
                times.loop += secondsSince(stepStart);
                break;
            }
            if (t >= promptCount - 1) {
                currentTokens.push_back(nextToken);
                logProbs.push_back(nextLogProb);
            }

            const auto cacheStart = Clock::now();
            if (!output->cache || !output->cache->keyCache || !output->cache->valueCache) {
                throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Invalid model output");
            }
            updateKVCache(*inputs->keyCache, *output->cache->keyCache, *inputs->valueCache, *output->cache->valueCache, t);
            inputs->decoderKeyPaddingMask->setValue(t + 1, 0);
            inputs->kvCacheUpdateMask->setValue(t, 0);
            inputs->kvCacheUpdateMask->setValue(t + 1, 1);
            if (output->cache->alignmentWeights) {
                updateAlignmentWeights(*inputs->alignmentWeights, *output->cache->alignmentWeights, t);
                hasAlignment = true;
            }
            times.kvCaching += secondsSince(cacheStart);
            times.kvUpdates += 1;

            if (callback) {
                std::vector<int64_t> shown;
                if (options.skipSpecialTokens) {
                    std::copy_if(currentTokens.begin(), currentTokens.end(), std::back_inserter(shown),
                                 [&special](int64_t id) { return id < special.specialTokenBegin; });
                }
                TranscriptionProgress progress;
                progress.timings = times.timings();
                progress.text = tokenizer->decode(options.skipSpecialTokens ? shown : currentTokens);
                progress.tokens = currentTokens;
                progress.avgLogprob = std::accumulate(logProbs.begin(), logProbs.end(), 0.0f) / static_cast<float>(logProbs.size());
                progress.compressionRatio = TextUtilities::compressionRatio(currentTokens);
                const bool mayStop = t >= promptCount - 1;
                reports_->async([callback, progress = std::move(progress), mayStop, windowId,
                                 actor = std::weak_ptr<vantor::EarlyStopActor>(earlyStopActor)] {
                    const auto stopFlags = actor.lock();
                    if (!stopFlags) return;
                    if (callback(progress) == false && mayStop) {
                        Logging::debug({"Early stopping"});
                        stopFlags->set(true, windowId);
                    }
                });
            }

            times.nonPrediction += secondsSince(predictionEnd);
            times.loop += secondsSince(stepStart);
            if (t == startIndex) {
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

    DecodingResult result;
    result.cache = DecodingCache{inputs->keyCache, inputs->valueCache, hasAlignment ? inputs->alignmentWeights : nullptr};
    const SamplingResult finished = sampler.finalize(currentTokens, logProbs);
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

    if (const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler)) {
        result.temperature = vantor::roundedToDecimalPlaces(static_cast<float>(greedy->temperature), 3);
    } else {
        result.temperature = options.temperature;
    }

    if (options.language) {
        result.language = *options.language;
        result.languageProbs = {{*options.language, 0.0f}};
    } else {
        const auto& languages = tokenizer->allLanguageTokens();
        const auto found = std::find_if(result.tokens.begin(), result.tokens.end(),
                                        [&languages](int64_t token) { return languages.count(token) > 0; });
        if (found != result.tokens.end()) {
            result.language = languageOf(*tokenizer, *found);
            result.languageProbs = {{result.language, result.tokenLogProbs[found - result.tokens.begin()].begin()->second}};
        } else {
            result.language = std::string(Constants::fallbackLanguageCode);
            result.languageProbs = {{result.language, 0.0f}};
        }
    }

    result.text = tokenizer->decode(result.tokens);
    if (debugEnabled()) Logging::debug({"Completed window: " + result.text});
    result.noSpeechProb = 0;
    result.fallback = DecodingFallback::make(options, firstTokenTooLow, 0.0f, result.compressionRatio, result.avgLogProb);
    result.timings = times.timings();
    return result;
}

} // namespace auralex
