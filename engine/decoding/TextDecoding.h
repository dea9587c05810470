#pragma once

#include "engine/core/DecodingCache.h"
#include "engine/core/DecodingInputs.h"
#include "engine/core/DecodingOptions.h"
#include "engine/core/DecodingResult.h"
#include "engine/core/TranscriptionProgress.h"
#include "engine/core/WhisperTokenizer.h"
#include "engine/core/models/StageOutputTypes.h"
#include "engine/core/models/WhisperMLModel.h"
#include "engine/decoding/LogitsFiltering.h"
#include "engine/decoding/TokenSampling.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace auralex {

// What a decoding step hands the decoder model, and what comes back. Other kinds of input or
// output are refused by the engine's decoder.
class TextDecoderInputType {
public:
    virtual ~TextDecoderInputType() = default;
};
class TextDecoderOutputType {
public:
    virtual ~TextDecoderOutputType() = default;
};
struct TextDecoderMLMultiArrayInputType : TextDecoderInputType {
    using Array = std::shared_ptr<platform::MLMultiArray>;
    TextDecoderMLMultiArrayInputType(Array inputIds, Array cacheLength, Array keyCache, Array valueCache,
                                     Array kvCacheUpdateMask, Array encoderOutputEmbeds, Array decoderKeyPaddingMask)
        : inputIds(std::move(inputIds)), cacheLength(std::move(cacheLength)), keyCache(std::move(keyCache)),
          valueCache(std::move(valueCache)), kvCacheUpdateMask(std::move(kvCacheUpdateMask)),
          encoderOutputEmbeds(std::move(encoderOutputEmbeds)), decoderKeyPaddingMask(std::move(decoderKeyPaddingMask)) {}
    Array inputIds, cacheLength, keyCache, valueCache, kvCacheUpdateMask, encoderOutputEmbeds, decoderKeyPaddingMask;
};
struct TextDecoderMLMultiArrayOutputType : TextDecoderOutputType {
    std::shared_ptr<platform::MLMultiArray> logits; // null when the model gave none
    std::optional<DecodingCache> cache;
};

// A progress report of the token loop; answering false asks the decoder to end the attempt.
using DecodingProgressCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

// The text-decoder stage. The engine's own is TextDecoder; a configuration may bring another.
// The inputs of one transcription are used by one decoding at a time.
class TextDecoding {
public:
    virtual ~TextDecoding() = default;

    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const = 0;
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) = 0;
    // The loaded context-prefill model, when there is one.
    virtual std::shared_ptr<WhisperMLModel> prefillData() const = 0;
    virtual void setPrefillData(std::shared_ptr<WhisperMLModel> prefill) = 0;
    virtual bool isModelMultilingual() const = 0;
    virtual void setModelMultilingual(bool multilingual) = 0;
    virtual std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters() const = 0;
    virtual void setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) = 0;

    virtual bool supportsWordTimestamps() const = 0;
    virtual std::optional<int64_t> logitsSize() const = 0;
    virtual std::optional<int64_t> kvCacheEmbedDim() const = 0;
    virtual std::optional<int64_t> kvCacheMaxSequenceLength() const = 0;
    virtual std::optional<int64_t> encoderOutputDim() const = 0;
    virtual std::optional<int64_t> embedSize() const = 0;
    // Waits until the progress reports handed off so far have run; a decoder that reports on its
    // own thread has nothing to wait for.
    virtual void waitForProgressReports() {}

    // One model step. Null when the decoder has nothing to run.
    virtual std::shared_ptr<TextDecoderOutputType> predictLogits(const TextDecoderInputType& input,
                                                                 std::stop_token stop = {}) = 0;

    // The arrays of one transcription at the model's sizes. Throws WhisperError
    // (prepareDecoderInputsFailed) when a size cannot be read from the model.
    virtual std::shared_ptr<DecodingInputs> prepareDecoderInputs(const std::vector<int64_t>& prompt);
    // Builds the initial prompt for the options and, when a prefill model is loaded and no prompt
    // text is given, fills the first cache positions from it. Returns the same inputs, updated.
    virtual std::shared_ptr<DecodingInputsType> prefillDecoderInputs(std::shared_ptr<DecodingInputsType> inputs,
                                                                     const std::optional<DecodingOptions>& options,
                                                                     std::stop_token stop = {});
    // The prefill model's keys and values for a task flag and a language token; absent without a
    // loaded prefill model.
    virtual std::optional<DecodingCache> prefillKVCache(const std::shared_ptr<platform::MLMultiArray>& task,
                                                        const std::shared_ptr<platform::MLMultiArray>& language,
                                                        std::stop_token stop = {});

    virtual DecodingResult decodeText(const std::shared_ptr<const AudioEncoderOutputType>& encoderOutput,
                                      const std::shared_ptr<DecodingInputsType>& inputs, TokenSampling& sampler,
                                      const DecodingOptions& options, const DecodingProgressCallback& callback = {},
                                      std::stop_token stop = {}) = 0;
    virtual DecodingResult detectLanguage(const std::shared_ptr<const AudioEncoderOutputType>& encoderOutput,
                                          const std::shared_ptr<DecodingInputsType>& inputs, TokenSampling& sampler,
                                          const DecodingOptions& options, float temperature, std::stop_token stop = {}) = 0;

    // Copies the slices' positions into the caches from `insertAtIndex` on, channel by channel.
    // Both slices must share one layout; positions past the cache end are not written.
    static void updateKVCache(platform::MLMultiArray& keyTensor, const platform::MLMultiArray& keySlice,
                              platform::MLMultiArray& valueTensor, const platform::MLMultiArray& valueSlice,
                              int64_t insertAtIndex);
    // Row tokenIndex + 1 of the accumulated weights [S, F] becomes the step's weights [1, F];
    // a row outside the array is not written.
    static void updateAlignmentWeights(platform::MLMultiArray& alignmentWeights, const platform::MLMultiArray& stepWeights,
                                       int64_t tokenIndex);
};

} // namespace auralex
