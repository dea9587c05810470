// Decoding one window with temperature fallback.

#include "engine/core/WhisperError.h"
#include "engine/support/Signposter.h"
#include "engine/decoding/AbsoluteTime.h"
#include "engine/decoding/GreedyTokenSampler.h"
#include "engine/decoding/TranscribeTask.h"
#include "engine/support/Logging.h"
#include "platform/dispatch/Cancellation.h"

#include <chrono>

namespace auralex {

namespace {

std::string halfText(platform::Float16 value) { return vantor::LogItem(static_cast<float>(value)).text(); }

} // namespace

std::vector<platform::Float16> TranscribeTask::makeFallbackTemperatures(const DecodingOptions& options) {
    return options.temperatureSchedule();
}

// Each pass tries the next temperature with a sampler of its own and stops at the first result
// that asks for no fallback. If all of them ask for one, the last result is returned as it is,
// with its fallback still set. The first attempt uses state.inputs as they come, so the caller has
// to prepare them.
DecodingResult TranscribeTask::decodeWithFallback(RunState& state, const std::shared_ptr<const AudioEncoderOutputType>& encoderOutput,
                                                  const DecodingProgressCallback& relay, std::stop_token stop) {
    using vantor::Logging;
    const ScopedSignpostInterval interval(transcribeTaskSignposter(), "Decode");
    const DecodingOptions& options = state.options;
    const auto temperatures = makeFallbackTemperatures(options);
    if (options.verbose) {
        std::string list = "[";
        for (std::size_t i = 0; i < temperatures.size(); ++i) list += (i ? ", " : "") + halfText(temperatures[i]);
        Logging::debug({"Decoding with temperatures", list + "]"});
    }

    std::optional<DecodingResult> result;
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        const platform::Float16 temperature = temperatures[i];
        if (options.verbose) Logging::info({"Decoding Temperature:", halfText(temperature)});
        const auto attemptStart = std::chrono::steady_clock::now();
        GreedyTokenSampler sampler(temperature, tokenizer->specialTokens().endToken, options, samplerRandomSource);
        // A copy, so that a language detected below stays out of state.options. The next attempt
        // then still finds options.language unset and detects again.
        DecodingOptions attemptOptions = options;

        if (textDecoder->isModelMultilingual() && !options.language && options.detectLanguage) {
            std::optional<DecodingResult> language;
            try {
                language = textDecoder->detectLanguage(encoderOutput, state.inputs, sampler, options,
                                                       static_cast<float>(temperature), stop);
            } catch (const platform::CancellationError&) {
                // Has to come before the general handler, so that a stop request ends the run
                // instead of passing for an undetected language.
                throw;
            } catch (const std::exception&) {
                // An undetected language is no failure: the attempt goes on without one.
            }
            attemptOptions.language = language ? std::optional<std::string>(language->language) : std::nullopt;
            // Replaces the answer of an earlier attempt, also by an absent one; the decode result
            // below can then fill it.
            state.detectedLanguage = attemptOptions.language;
            // The prompt has to be built again now that the language is settled. The decode below
            // and the reset after a fallback both work on the inputs returned here.
            if (options.usePrefillPrompt) state.inputs = textDecoder->prefillDecoderInputs(state.inputs, attemptOptions, stop);
            if (options.verbose) {
                std::vector<std::string> texts;
                for (int64_t token : state.inputs->initialPrompt()) texts.push_back(tokenizer->convertIdToToken(token).value_or(""));
                Logging::debug({"Prefill prompt updated to:", texts});
            }
            if (language && language->timings) {
                timings.decodingPredictions += language->timings->decodingPredictions;
                timings.decodingSampling += language->timings->decodingSampling;
            }
        }

        result = textDecoder->decodeText(encoderOutput, state.inputs, sampler, attemptOptions, relay, stop);
        // The decoder's own language counts only when neither detection nor an earlier decode has
        // set one.
        if (!state.detectedLanguage) state.detectedLanguage = result->language;
        if (result->timings) {
            const TranscriptionTimings& t = *result->timings;
            // The earliest first token stands, while the other values add up over all attempts,
            // rejected ones included.
            timings.firstTokenTime = std::min(timings.firstTokenTime, t.firstTokenTime);
            timings.decodingPredictions += t.decodingPredictions;
            timings.totalDecodingLoops += t.totalDecodingLoops;
            timings.decodingNonPrediction += t.decodingNonPrediction;
            timings.decodingFiltering += t.decodingFiltering;
            timings.decodingSampling += t.decodingSampling;
            timings.decodingKvCaching += t.decodingKvCaching;
            timings.totalKVUpdateRuns += t.totalKVUpdateRuns;
        }
        // Leaves before the reset below, so after an accepted attempt the inputs stay as the
        // decoder left them.
        if (!result->fallback || !result->fallback->needsFallback) break;

        // A zero-based index, not a count: if the attempts at 0 and 1 ask for a fallback and
        // attempt 2 does not, this ends at 1 while totalDecodingFallbacks has grown by 2.
        state.fallbackCount = static_cast<int64_t>(i);
        // Covers the whole rejected attempt, language detection included, because the clock starts
        // before it.
        timings.decodingFallback += secondsSince(attemptStart);
        // Every fallback of the run counts, so the total tells how often windows were decoded again.
        timings.totalDecodingFallbacks += 1;
        // Attempts share one inputs object, so what the rejected one left there must not reach the
        // next. This also runs after the last temperature.
        state.inputs->reset(state.prefilledCacheSize, state.maxTokenContext());
        if (options.verbose) {
            Logging::info({"Fallback #" + std::to_string(state.fallbackCount + 1) + " (" + result->fallback->fallbackReason + ")"});
        }
    }
    // Reached only with an empty temperature list, since each pass either sets a result or throws.
    if (!result) throw WhisperError(WhisperError::Kind::decodingFailed, "Decoding failed");
    return *result;
}

} // namespace auralex
