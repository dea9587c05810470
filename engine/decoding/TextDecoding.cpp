/*
 * Builds the decoder's input arrays, writes the prompt into them and copies cache entries and
 * alignment weights to their positions. prepareDecoderInputs allocates the arrays, then
 * prefillDecoderInputs assembles the prompt and, when allowed, has prefillKVCache compute the
 * first cache positions. The token loop afterwards calls updateKVCache and updateAlignmentWeights
 * after each step that does not end the decode. All of them work on one DecodingInputs object
 * changed in place, in which cacheLength and both masks must agree on the next position to be
 * written.
 */
#include "engine/decoding/TextDecoding.h"

#include "engine/core/TextDecoderCachePrefillInput.h"
#include "engine/core/WhisperError.h"
#include "engine/support/Logging.h"
#include "engine/support/MLMultiArrayUtilities.h"
#include "platform/dispatch/Cancellation.h"

#include <algorithm>

namespace auralex {

namespace {

using platform::Float16;
using platform::MLMultiArrayDataType;

// With both limits reached the longest prompt is 1 + 111 tokens of previous text, 4 control tokens
// and 112 prefix tokens, 228 in all.
constexpr std::size_t maxPromptTokens = 111;
constexpr std::size_t maxPrefixTokens = 112;

// Turns a dimension the model cannot report into an exception, so that no array is allocated with
// a guessed size.
int64_t requireDimension(std::optional<int64_t> value, const char* message) {
    if (!value) throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, message);
    return *value;
}

// Cuts to the last `limit` tokens first and drops special tokens second, so the result can be
// shorter than the limit even when more text was available. With limit 3 and special tokens from
// 100 on, {5, 6, 101, 7} gives {6, 7}; the 5 is not brought back.
std::vector<int64_t> lastTextTokens(const std::vector<int64_t>& tokens, std::size_t limit, int64_t specialTokenBegin) {
    // The comparison comes first because the sizes are unsigned and a short list would otherwise
    // wrap around.
    const std::size_t from = tokens.size() > limit ? tokens.size() - limit : 0;
    std::vector<int64_t> kept;
    for (std::size_t i = from; i < tokens.size(); ++i)
        if (tokens[i] < specialTokenBegin) kept.push_back(tokens[i]);
    return kept;
}

// Copies element (0, c, 0, i) of `source` to (0, c, 0, at + i) of `destination`.
// Each array is addressed through its own strides.
void copyPositions(platform::MLMultiArray& destination, const platform::MLMultiArray& source, int64_t channels,
                   int64_t positions, int64_t at) {
    const auto& destinationStrides = destination.strides();
    const auto& sourceStrides = source.strides();
    // Direct copying needs the same element type on both sides; other combinations go through the
    // converting accessors.
    const bool raw = destination.dataType() == MLMultiArrayDataType::float16 &&
                     source.dataType() == MLMultiArrayDataType::float16;
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t i = 0; i < positions; ++i) {
            // Strides count elements, not bytes, as the pointers below are typed. The batch and
            // third indices are 0 and add nothing. With destination strides {40, 10, 10, 1}, c =
            // 2, at = 3 and i = 1 give 2 * 10 + 4 * 1 = 24. There is no bounds check here;
            // updateKVCache clamps the counts beforehand.
            const int64_t to = c * destinationStrides[1] + (at + i) * destinationStrides[3];
            const int64_t from = c * sourceStrides[1] + i * sourceStrides[3];
            if (raw) {
                static_cast<Float16*>(destination.dataPointer())[to] = static_cast<const Float16*>(source.dataPointer())[from];
            } else {
                destination.setValue({0, c, 0, at + i}, source.value({0, c, 0, i}));
            }
        }
    }
}

} // namespace

std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(const std::vector<int64_t>& prompt) {
    const int64_t embedDim = requireDimension(kvCacheEmbedDim(), "Unable to determine kvCacheEmbedDim");
    const int64_t sequenceLength = requireDimension(kvCacheMaxSequenceLength(), "Unable to determine kvCacheMaxSequenceLength");
    const int64_t encoderFrames = requireDimension(encoderOutputDim(), "Unable to determine encoderOutputDim");

    const std::vector<int64_t> cacheShape = {1, embedDim, 1, sequenceLength};
    auto inputIds = vantor::makeMultiArray({1}, MLMultiArrayDataType::int32, int32_t{0});
    auto cacheLength = vantor::makeMultiArray({1}, MLMultiArrayDataType::int32, int32_t{0});
    auto keyCache = vantor::makeMultiArray(cacheShape, MLMultiArrayDataType::float16, Float16{0});
    auto valueCache = vantor::makeMultiArray(cacheShape, MLMultiArrayDataType::float16, Float16{0});
    // One row for each token position and one column for each encoder frame.
    auto alignmentWeights = vantor::makeMultiArray({sequenceLength, encoderFrames}, MLMultiArrayDataType::float16, Float16{0});
    auto updateMask = vantor::makeMultiArray({1, sequenceLength}, MLMultiArrayDataType::int32, int32_t{0});
    auto paddingMask = vantor::makeMultiArray({1, sequenceLength}, MLMultiArrayDataType::float16,
                                              static_cast<Float16>(DecodingInputs::maskedPosition));
    // These two get no fill value, so their contents mean nothing until prefillDecoderInputs
    // replaces the pointers with the prefill model's output.
    auto prefillKeyCache = std::make_shared<platform::MLMultiArray>(cacheShape, MLMultiArrayDataType::float16);
    auto prefillValueCache = std::make_shared<platform::MLMultiArray>(cacheShape, MLMultiArrayDataType::float16);

    // Position 0 is the slot the first step writes and the only one it may see; the token loop
    // opens the following ones one at a time.
    updateMask->setValue(int64_t{0}, 1);
    paddingMask->setValue(int64_t{0}, 0);
    return std::make_shared<DecodingInputs>(prompt, inputIds, cacheLength, keyCache, valueCache, alignmentWeights,
                                            updateMask, paddingMask, prefillKeyCache, prefillValueCache);
}

// Changes the given inputs and returns the same pointer. Null inputs fail the cast below and
// throw, just as a foreign type does.
std::shared_ptr<DecodingInputsType> TextDecoding::prefillDecoderInputs(std::shared_ptr<DecodingInputsType> inputs,
                                                                       const std::optional<DecodingOptions>& options,
                                                                       std::stop_token stop) {
    const auto tokenizer = this->tokenizer();
    if (!tokenizer) throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    auto* decodingInputs = dynamic_cast<DecodingInputs*>(inputs.get());
    if (!decodingInputs) {
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Unable to cast decoderInputs to DecodingInputs");
    }
    const SpecialTokens special = tokenizer->specialTokens();

    std::vector<int64_t> prompt = {special.startOfTranscriptToken};
    // These defaults also serve as the prefill model's inputs when the model is not multilingual
    // and the prompt carries neither token.
    int64_t languageToken = special.englishToken;
    int64_t taskToken = special.transcribeToken;
    if (options) {
        if (isModelMultilingual()) {
            // A language the tokenizer has no token for silently becomes English.
            languageToken = tokenizer->convertTokenToId("<|" + options->language.value_or("en") + "|>")
                                .value_or(special.englishToken);
            taskToken = tokenizer->convertTokenToId(options->task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>")
                            .value_or(special.transcribeToken);
            prompt.push_back(languageToken);
            prompt.push_back(taskToken);
        }
        // If this token stays last in the prompt, the token loop may replace timeTokenBegin with a
        // timestamp the model chose. A prefix after it keeps it fixed.
        prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);
        if (options->promptTokens) {
            std::vector<int64_t> previous = {special.startOfPreviousToken};
            const auto text = lastTextTokens(*options->promptTokens, maxPromptTokens, special.specialTokenBegin);
            previous.insert(previous.end(), text.begin(), text.end());
            // Previous text goes in front, which moves the start of transcript away from index 0:
            // with 5 text tokens kept it sits at index 6.
            prompt.insert(prompt.begin(), previous.begin(), previous.end());
        }
        if (options->prefixTokens) {
            const auto text = lastTextTokens(*options->prefixTokens, maxPrefixTokens, special.specialTokenBegin);
            prompt.insert(prompt.end(), text.begin(), text.end());
        }
    }
    decodingInputs->setInitialPrompt(prompt);

    // The prefilled entries belong to a prompt that begins with the start of transcript. Previous
    // text would take those positions, so its presence, even as an empty list, rules prefilling
    // out.
    const bool prefill = options && options->usePrefillCache && prefillData() && !options->promptTokens;
    if (!prefill) {
        decodingInputs->kvCacheUpdateMask->setValue(int64_t{0}, 1);
        decodingInputs->decoderKeyPaddingMask->setValue(int64_t{0}, 0);
        return inputs;
    }

    // The task is passed as 0 for transcribe and 1 otherwise, whereas the language is passed as
    // its token id.
    const auto task = vantor::copyToIntArray(std::vector<int64_t>{taskToken != special.transcribeToken ? 1 : 0});
    const auto language = vantor::copyToIntArray(std::vector<int64_t>{languageToken});
    const auto cache = prefillKVCache(task, language, stop);
    // Reached when the prefill model is not loaded. This is not fatal: the inputs come back with
    // the prompt set and no cache entries added, and the decoder can be fed the prompt step by
    // step.
    if (!cache || !cache->keyCache || !cache->valueCache) {
        vantor::Logging::error({"Unable to prefill cache"});
        return inputs;
    }
    decodingInputs->prefillKeyCache = cache->keyCache;
    decodingInputs->prefillValueCache = cache->valueCache;
    const auto start = std::find(prompt.begin(), prompt.end(), special.startOfTranscriptToken);
    const int64_t insertAt = start == prompt.end() ? 0 : start - prompt.begin();
    updateKVCache(*decodingInputs->keyCache, *cache->keyCache, *decodingInputs->valueCache, *cache->valueCache, insertAt);

    const int64_t prefilled = cache->keyCache->shape().size() == 4 ? cache->keyCache->shape()[3] : 0;
    // The token loop starts at this index, so prompt tokens before it are not fed again.
    decodingInputs->cacheLength()->setValue(int64_t{0}, static_cast<double>(prefilled));
    // Leaves the masks as the token loop would after feeding the same positions. For 3 prefilled
    // positions and masks of length 10, maskEnd is 3: positions 0 to 3 become visible and only 3
    // is marked for writing. The minimum keeps the index inside the masks.
    const int64_t maskEnd = std::min(prefilled, decodingInputs->kvCacheUpdateMask->count() - 1);
    for (int64_t i = 0; i <= maskEnd; ++i) {
        decodingInputs->kvCacheUpdateMask->setValue(i, 0);
        decodingInputs->decoderKeyPaddingMask->setValue(i, 0);
    }
    // Has to follow the loop, which clears this entry too.
    decodingInputs->kvCacheUpdateMask->setValue(maskEnd, 1);
    return inputs;
}

std::optional<DecodingCache> TextDecoding::prefillKVCache(const std::shared_ptr<platform::MLMultiArray>& task,
                                                          const std::shared_ptr<platform::MLMultiArray>& language,
                                                          std::stop_token stop) {
    const auto prefill = prefillData();
    const auto model = prefill ? prefill->model() : nullptr;
    // An absent model is reported as an empty result, while a model whose output lacks an array
    // throws below.
    if (!model) return std::nullopt;
    const TextDecoderCachePrefillInput input(task, language);
    // Cancellation is checked before the costly prediction starts.
    platform::throwIfCancelled(stop);
    const auto output = vantor::asyncPrediction(*model, input);
    auto arrayOf = [&output](const char* name) {
        const auto value = output->featureValue(name);
        if (!value || !value->multiArrayValue()) {
            throw WhisperError(WhisperError::Kind::prefillFailed, std::string("Prefill model output lacks ") + name);
        }
        return value->multiArrayValue();
    };
    return DecodingCache{arrayOf("key_cache_prefill"), arrayOf("value_cache_prefill"), nullptr};
}

// Serves both the prefilled block and a single step's output, since the width is read from the
// slices. Arrays that are not of rank 4 and negative indices are ignored without an error.
void TextDecoding::updateKVCache(platform::MLMultiArray& keyTensor, const platform::MLMultiArray& keySlice,
                                 platform::MLMultiArray& valueTensor, const platform::MLMultiArray& valueSlice,
                                 int64_t insertAtIndex) {
    if (keyTensor.shape().size() != 4 || valueTensor.shape().size() != 4 || keySlice.shape().size() != 4 ||
        valueSlice.shape().size() != 4 || insertAtIndex < 0) {
        return;
    }
    const int64_t channels = std::min({keyTensor.shape()[1], valueTensor.shape()[1], keySlice.shape()[1], valueSlice.shape()[1]});
    // Entries past the end are dropped: at index 9 of 10 a slice of 3 positions copies one, and at
    // index 12 room is -2 and nothing is copied.
    const int64_t room = std::min(keyTensor.shape()[3], valueTensor.shape()[3]) - insertAtIndex;
    const int64_t positions = std::min({keySlice.shape()[3], valueSlice.shape()[3], room});
    if (positions <= 0) return;
    copyPositions(keyTensor, keySlice, channels, positions, insertAtIndex);
    copyPositions(valueTensor, valueSlice, channels, positions, insertAtIndex);
}

void TextDecoding::updateAlignmentWeights(platform::MLMultiArray& alignmentWeights, const platform::MLMultiArray& stepWeights,
                                          int64_t tokenIndex) {
    if (alignmentWeights.shape().size() != 2 || stepWeights.shape().size() != 2) return;
    // Step t predicts the token at position t + 1, so its weights go to that token's row. Row 0 is
    // not written here and keeps its initial zeros.
    const int64_t row = tokenIndex + 1;
    if (row < 0 || row >= alignmentWeights.shape()[0]) return;
    const int64_t columns = std::min(alignmentWeights.shape()[1], stepWeights.shape()[1]);
    const auto& to = alignmentWeights.strides();
    const auto& from = stepWeights.strides();
    const bool raw = alignmentWeights.dataType() == MLMultiArrayDataType::float16 &&
                     stepWeights.dataType() == MLMultiArrayDataType::float16;
    for (int64_t j = 0; j < columns; ++j) {
        if (raw) {
            // Only the first row of stepWeights is read. With destination strides {10, 1},
            // tokenIndex 2 and j = 4 write element 3 * 10 + 4 = 34.
            static_cast<Float16*>(alignmentWeights.dataPointer())[row * to[0] + j * to[1]] =
                static_cast<const Float16*>(stepWeights.dataPointer())[j * from[1]];
        } else {
            alignmentWeights.setValue({row, j}, stepWeights.value({0, j}));
        }
    }
}

} // namespace auralex
