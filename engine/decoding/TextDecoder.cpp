/*
 * Wraps a loaded model for single prediction steps and holds the settings that decoding reads. A
 * step turns typed input arrays into the model's named features, runs one prediction and picks
 * logits and cache updates out of the result by name. Settings sit behind one mutex and are handed
 * out as copies, so no lock is held while a model runs. Filters for a decode are built afresh from
 * the configured ones plus the options, and a serial queue kept for progress reports can be
 * drained or stopped.
 */
#include "engine/decoding/TextDecoder.h"

#include "engine/core/Constants.h"
#include "engine/core/TextDecoderInput.h"
#include "engine/core/WhisperError.h"
#include "engine/decoding/SuppressBlankFilter.h"
#include "engine/decoding/SuppressTokensFilter.h"
#include "engine/decoding/TimestampRulesFilter.h"
#include "engine/support/Logging.h"
#include "engine/support/MLMultiArrayUtilities.h"
#include "engine/support/ModelUtilities.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/dispatch/SerialQueue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace auralex {

TextDecoder::TextDecoder() : reports_(std::make_unique<platform::SerialQueue>("TextDecoder.progress")) {}

// The queue is stopped in the destructor body, while the other members still exist.
TextDecoder::~TextDecoder() { reports_->stop(); }

// The caller gets its own shared pointer, so a tokenizer in use stays alive when another thread
// sets a new one.
std::shared_ptr<const WhisperTokenizer> TextDecoder::tokenizer() const {
    std::lock_guard lock(mutex_);
    return tokenizer_;
}
void TextDecoder::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    std::lock_guard lock(mutex_);
    tokenizer_ = std::move(tokenizer);
}
std::shared_ptr<WhisperMLModel> TextDecoder::prefillData() const {
    std::lock_guard lock(mutex_);
    return prefillData_;
}
void TextDecoder::setPrefillData(std::shared_ptr<WhisperMLModel> prefill) {
    std::lock_guard lock(mutex_);
    prefillData_ = std::move(prefill);
}
bool TextDecoder::isModelMultilingual() const {
    std::lock_guard lock(mutex_);
    return isModelMultilingual_;
}
void TextDecoder::setModelMultilingual(bool multilingual) {
    std::lock_guard lock(mutex_);
    isModelMultilingual_ = multilingual;
}
// The returned list is a copy; adding to it does not change the configured filters, although the
// filter objects themselves are shared.
std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> TextDecoder::logitsFilters() const {
    std::lock_guard lock(mutex_);
    return logitsFilters_;
}
void TextDecoder::setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) {
    std::lock_guard lock(mutex_);
    logitsFilters_ = std::move(filters);
}
std::shared_ptr<LanguageLogitsFilter> TextDecoder::languageLogitsFilter() const {
    std::lock_guard lock(mutex_);
    return languageLogitsFilter_;
}

std::optional<int64_t> TextDecoder::inputDimension(const char* name, int index) const {
    return vantor::ModelUtilities::inputDimension(model(), name, index);
}
std::optional<int64_t> TextDecoder::outputDimension(const char* name, int index) const {
    return vantor::ModelUtilities::outputDimension(model(), name, index);
}

// The weights are an optional output, so the mere presence of a dimension answers the question.
bool TextDecoder::supportsWordTimestamps() const { return outputDimension("alignment_heads_weights", 0).has_value(); }
std::optional<int64_t> TextDecoder::logitsSize() const { return outputDimension("logits", 2); }
std::optional<int64_t> TextDecoder::kvCacheEmbedDim() const { return inputDimension("key_cache", 1); }
std::optional<int64_t> TextDecoder::kvCacheMaxSequenceLength() const { return inputDimension("key_cache", 3); }
// Going by the layout [1, D, 1, F] in the header, this reads F, the frame count, while `embedSize`
// reads D from index 1.
std::optional<int64_t> TextDecoder::encoderOutputDim() const { return inputDimension("encoder_output_embeds", 3); }
std::optional<int64_t> TextDecoder::embedSize() const { return inputDimension("encoder_output_embeds", 1); }

void TextDecoder::unloadModel() {
    // The base class unloads before the lock is taken, so its work never runs under `mutex_`.
    // Tokenizer, configured filters and the multilingual flag survive an unload.
    WhisperMLModel::unloadModel();
    std::lock_guard lock(mutex_);
    prefillData_.reset();
    languageLogitsFilter_.reset();
}

std::shared_ptr<TextDecoderOutputType> TextDecoder::predictLogits(const TextDecoderInputType& input, std::stop_token stop) {
    const auto* arrays = dynamic_cast<const TextDecoderMLMultiArrayInputType*>(&input);
    if (!arrays) {
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Input must be TextDecoderMLMultiArrayInputType");
    }
    auto output = std::make_shared<TextDecoderMLMultiArrayOutputType>();
    // A missing model is no error here: the output object is still returned, with its fields left
    // at their defaults.
    if (auto result = predictLogitsAndCache(*arrays, std::move(stop))) *output = std::move(*result);
    return output;
}

std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogitsAndCache(
    const TextDecoderMLMultiArrayInputType& input, std::stop_token stop) {
    // The model is fetched once, so the check and the prediction below use the same one.
    const auto loaded = model();
    if (!loaded) return std::nullopt;
    const TextDecoderInput features(input.inputIds, input.cacheLength, input.keyCache, input.valueCache,
                                    input.kvCacheUpdateMask, input.encoderOutputEmbeds, input.decoderKeyPaddingMask);
    // Cancellation is checked just before the costly call; this function does not check again once
    // the prediction has returned.
    platform::throwIfCancelled(stop);
    const auto result = vantor::asyncPrediction(*loaded, features);
    // An output the model does not provide becomes a null pointer, which is how a model without
    // word timings reports its alignment weights.
    auto arrayOf = [&result](const char* name) -> std::shared_ptr<platform::MLMultiArray> {
        const auto value = result->featureValue(name);
        return value ? value->multiArrayValue() : nullptr;
    };
    TextDecoderMLMultiArrayOutputType output;
    output.logits = arrayOf("logits");
    output.cache = DecodingCache{arrayOf("key_cache_updates"), arrayOf("value_cache_updates"), arrayOf("alignment_heads_weights")};
    return output;
}

std::vector<std::shared_ptr<LogitsFiltering>> TextDecoder::setupLogitsFilters(const DecodingOptions& options,
                                                                              int64_t promptCount,
                                                                              const WhisperTokenizer& tokenizer) const {
    // Starts from a copy of the configured filters, so what is added below lasts for one decode
    // only. `promptCount` becomes the position at which the blank and timestamp rules see the
    // first sampled token.
    auto filters = logitsFilters().value_or(std::vector<std::shared_ptr<LogitsFiltering>>{});
    const SpecialTokens special = tokenizer.specialTokens();
    if (options.suppressBlank) filters.push_back(std::make_shared<SuppressBlankFilter>(special, promptCount));
    if (!options.supressTokens.empty()) {
        std::vector<int64_t> kept;
        // Ids from the special range upwards are taken out, so the option can forbid text tokens
        // only and cannot block the special tokens that steer decoding.
        std::copy_if(options.supressTokens.begin(), options.supressTokens.end(), std::back_inserter(kept),
                     [&special](int64_t id) { return id < special.specialTokenBegin; });
        filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(kept)));
    }
    if (!options.withoutTimestamps) {
        std::optional<int64_t> maxInitial;
        if (options.maxInitialTimestamp) {
            // Timestamps advance in steps of 0.02 s, so a limit of 1.0 s becomes index 50;
            // fractions of a step are cut off.
            const double index = std::trunc(static_cast<double>(*options.maxInitialTimestamp) / 0.02);
            // A limit beyond what an index can hold is no limit at all.
            if (std::isfinite(index) && std::fabs(index) < 9.0e18) maxInitial = static_cast<int64_t>(index);
        }
        filters.push_back(std::make_shared<TimestampRulesFilter>(special, promptCount, maxInitial, isModelMultilingual()));
    }
    return filters;
}

void TextDecoder::waitForProgressReports() {
    try {
        // The queue is serial, so an empty task waited for here can only finish after the reports
        // queued before it.
        reports_->sync([] {});
    } catch (const std::exception&) {
        // A stopped queue has nothing left to run.
    }
}

void TextDecoder::debugCaches(const DecodingInputs& inputs, int64_t startIndex) {
    // Returns before any formatting, so the array reads cost nothing when debug output is off.
    if (vantor::Logging::shared().logLevel() > vantor::Logging::LogLevel::debug) return;
    vantor::Logging::debug({"--------------- DECODER INPUTS DEBUG ---------------"});
    char line[160];
    std::snprintf(line, sizeof line, "Cache Length: %2.0f Input Token: %4.0f", inputs.cacheLength()->value(int64_t{0}),
                  inputs.inputIds()->value(int64_t{0}));
    vantor::Logging::debug({std::string(line)});
    vantor::Logging::debug({"Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position"});
    // Every read is bounded by the arrays themselves; the alignment row length is the model's frame count.
    const int64_t frames = inputs.alignmentWeights->shape().size() == 2 ? inputs.alignmentWeights->shape()[1] : 0;
    // Rows run from position 0, not from `startIndex`, to three past it: a start of 3 prints
    // positions 0 to 6, unless the token context ends sooner.
    const int64_t end = std::min<int64_t>(startIndex + 4, Constants::maxTokenContext);
    for (int64_t i = 0; i < end; ++i) {
        auto at = [](const platform::MLMultiArray& array, int64_t linear) {
            return linear < array.count() ? array.value(linear) : NAN;
        };
        // The linear index `i` walks the first channel of the key and value caches, whose last
        // dimension is the position; `i * frames` picks the first frame of each token's alignment
        // row. Reads past an array's end print as NaN.
        std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %lld", at(*inputs.keyCache, i),
                      at(*inputs.valueCache, i), at(*inputs.alignmentWeights, i * frames),
                      at(*inputs.kvCacheUpdateMask, i), at(*inputs.decoderKeyPaddingMask, i), static_cast<long long>(i));
        vantor::Logging::debug({std::string(line)});
    }
}

} // namespace auralex
