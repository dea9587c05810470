/*
 * Runs a decoder model one token at a time, carrying its key and value caches between calls. The
 * constructor allocates zeroed caches and a cross-attention mask; step() feeds them in with the
 * token and keeps the model's output. handOnCaches() then makes that output's caches the next
 * inputs, so it belongs between one step() and the next. Without it, the next step() would run on
 * the old caches and replace the pending output.
 */
#include "toolkit/asr/families/encoder_decoder/CohereDecoderSession.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/families/encoder_decoder/CohereAsrConfig.h"
#include "toolkit/asr/families/encoder_decoder/CohereAsrError.h"
#include "toolkit/asr/families/encoder_decoder/CoherePipeline.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

std::shared_ptr<MLMultiArray> scalarInput(int value) {
    auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1}, MLMultiArrayDataType::int32);
    array->data<int32_t>()[0] = value;
    return array;
}

} // namespace

// The decoder is held by reference and must outlive the session. Caches and masks use the element
// type that the pipeline reports for this decoder.
CohereDecoderSession::CohereDecoderSession(const platform::MLModel& decoder, std::shared_ptr<MLMultiArray> hiddenStates,
                                           int validLength, bool fixedLengthMask)
    : decoder_(decoder), hiddenStates_(std::move(hiddenStates)), fixedLengthMask_(fixedLengthMask),
      cacheType_(CoherePipeline::cacheDataType(decoder)) {
    using namespace CohereAsrConfig;
    // 1 x 8 x 108 x 128: batch, heads, cache positions and values per head, for each key and each
    // value array.
    const std::vector<int64_t> shape{1, numAttentionHeads, maxCacheLength, headDim};
    for (int layer = 0; layer < decoderLayers; ++layer) {
        keys_.push_back(std::make_shared<MLMultiArray>(shape, cacheType_));
        values_.push_back(std::make_shared<MLMultiArray>(shape, cacheType_));
        CoherePipeline::zeroFill(*keys_.back());
        CoherePipeline::zeroFill(*values_.back());
        const std::string index = std::to_string(layer);
        // Input and output names differ only by the suffix, as in k_cache_0 and k_cache_0_out.
        // They are built here once so that a step does no string building for them.
        keyNames_.push_back("k_cache_" + index);
        valueNames_.push_back("v_cache_" + index);
        keyOutNames_.push_back("k_cache_" + index + "_out");
        valueOutNames_.push_back("v_cache_" + index + "_out");
    }
    const auto& shapeOfHidden = hiddenStates_->shape();
    // Dimension 1 is read as the encoder length for the mask, so at least two dimensions must
    // exist.
    if (shapeOfHidden.size() < 2) throw CohereAsrError::decodingFailed("Encoder hidden states have fewer than two dimensions");
    crossMask_ = CoherePipeline::makeCrossAttentionMask(static_cast<int>(shapeOfHidden[1]), validLength, cacheType_);
}

std::vector<float> CohereDecoderSession::step(int token, int position) {
    std::map<std::string, platform::MLFeatureValue> inputs{
        {"input_id", platform::MLFeatureValue(scalarInput(token))},
        {"position_id", platform::MLFeatureValue(scalarInput(position))},
        {"encoder_hidden_states", platform::MLFeatureValue(hiddenStates_)},
        {"cross_attention_mask", platform::MLFeatureValue(crossMask_)},
        {"attention_mask",
         platform::MLFeatureValue(CoherePipeline::makeSelfAttentionMask(position, fixedLengthMask_, cacheType_))},
    };
    for (std::size_t layer = 0; layer < keys_.size(); ++layer) {
        inputs.emplace(keyNames_[layer], platform::MLFeatureValue(keys_[layer]));
        inputs.emplace(valueNames_[layer], platform::MLFeatureValue(values_[layer]));
    }
    // The output is kept as a member because handOnCaches() still needs its cache arrays after the
    // scores have been returned.
    lastOutput_ = decoder_.prediction(platform::MLDictionaryFeatureProvider(std::move(inputs)));
    const auto logits = lastOutput_->featureValue("logits");
    if (!logits || !logits->multiArrayValue()) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    return CoherePipeline::toFloatArray(*logits->multiArrayValue());
}

void CohereDecoderSession::handOnCaches() {
    // Nothing is pending before the first step() or after a completed hand-on, so a repeated call
    // changes nothing.
    if (!lastOutput_) return;
    for (std::size_t layer = 0; layer < keys_.size(); ++layer) {
        const auto key = lastOutput_->featureValue(keyOutNames_[layer]);
        const auto value = lastOutput_->featureValue(valueOutNames_[layer]);
        if (!key || !key->multiArrayValue() || !value || !value->multiArrayValue())
            throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(layer));
        // The output arrays themselves become the next inputs: no copy per step.
        keys_[layer] = key->multiArrayValue();
        values_[layer] = value->multiArrayValue();
    }
    // Marks the output as used; the cache arrays live on through the shared pointers taken above.
    lastOutput_.reset();
}

} // namespace sonexa
