#pragma once

#include "engine/core/models/WhisperMLModel.h"
#include "engine/decoding/LanguageLogitsFilter.h"
#include "engine/decoding/TextDecoding.h"
#include "engine/support/EarlyStopActor.h"

#include <mutex>

namespace platform {
class SerialQueue;
}

namespace auralex {

// The engine's text decoder over the "TextDecoder" model:
//   in  "input_ids", "cache_length" [1] int32; "key_cache", "value_cache" [1, E, 1, S] float16;
//       "kv_cache_update_mask" [1, S] int32; "encoder_output_embeds" [1, D, 1, F];
//       "decoder_key_padding_mask" [1, S] float16 (0 open, -10000 closed)
//   out "logits" [1, 1, V] float16; "key_cache_updates", "value_cache_updates" [1, E, 1, 1] float16;
//       optional "alignment_heads_weights" [1, F] float16 (word timings).
// Progress callbacks run on the decoder's own report queue, never on the decoding thread.
// Thread rule: set the fields before decoding starts; several decodes may run at once, each on its
// own inputs.
class TextDecoder : public TextDecoding, public WhisperMLModel {
public:
    TextDecoder();
    ~TextDecoder() override;

    std::shared_ptr<const WhisperTokenizer> tokenizer() const override;
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override;
    std::shared_ptr<WhisperMLModel> prefillData() const override;
    void setPrefillData(std::shared_ptr<WhisperMLModel> prefill) override;
    bool isModelMultilingual() const override;
    void setModelMultilingual(bool multilingual) override;
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters() const override;
    void setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) override;

    bool supportsWordTimestamps() const override;
    std::optional<int64_t> logitsSize() const override;
    std::optional<int64_t> kvCacheEmbedDim() const override;
    std::optional<int64_t> kvCacheMaxSequenceLength() const override;
    std::optional<int64_t> encoderOutputDim() const override;
    std::optional<int64_t> embedSize() const override;

    // Also drops the prefill model and the language filter (it depends on the vocabulary size).
    void unloadModel() override;

    // Throws WhisperError (transcriptionFailed) "Input must be TextDecoderMLMultiArrayInputType" for
    // another input kind; without a model the output has neither logits nor cache.
    std::shared_ptr<TextDecoderOutputType> predictLogits(const TextDecoderInputType& input, std::stop_token stop = {}) override;
    // Absent without a model; the model's and the cancellation's errors pass on.
    std::optional<TextDecoderMLMultiArrayOutputType> predictLogitsAndCache(const TextDecoderMLMultiArrayInputType& input,
                                                                           std::stop_token stop = {});

    DecodingResult decodeText(const std::shared_ptr<const AudioEncoderOutputType>& encoderOutput,
                              const std::shared_ptr<DecodingInputsType>& inputs, TokenSampling& sampler,
                              const DecodingOptions& options, const DecodingProgressCallback& callback = {},
                              std::stop_token stop = {}) override;
    // One step at cache position 0 that only sees the start-of-transcript position, whatever a
    // prefill opened; only language tokens compete. Changes `inputIds` and `cacheLength` only.
    DecodingResult detectLanguage(const std::shared_ptr<const AudioEncoderOutputType>& encoderOutput,
                                  const std::shared_ptr<DecodingInputsType>& inputs, TokenSampling& sampler,
                                  const DecodingOptions& options, float temperature, std::stop_token stop = {}) override;

    // The configured filters followed by the ones the options ask for.
    std::vector<std::shared_ptr<LogitsFiltering>> setupLogitsFilters(const DecodingOptions& options, int64_t promptCount,
                                                                     const WhisperTokenizer& tokenizer) const;
    std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter() const;
    // Waits until every progress report handed to the report queue so far has run.
    void waitForProgressReports() override;
    // Writes the first positions of the inputs to the log at debug level.
    static void debugCaches(const DecodingInputs& inputs, int64_t startIndex);

    const std::shared_ptr<vantor::EarlyStopActor> earlyStopActor = std::make_shared<vantor::EarlyStopActor>();

private:
    std::optional<int64_t> inputDimension(const char* name, int index) const;
    std::optional<int64_t> outputDimension(const char* name, int index) const;

    mutable std::mutex mutex_;
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    std::shared_ptr<WhisperMLModel> prefillData_;
    bool isModelMultilingual_ = false;
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters_{std::vector<std::shared_ptr<LogitsFiltering>>{}};
    std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter_;
    std::unique_ptr<platform::SerialQueue> reports_;
};

} // namespace auralex
