/*
 * Generates token ids from the encoder's hidden states and turns them into text. greedyDecode
 * feeds the prompt and then its own choices through a CohereDecoderSession; for each step the raw
 * scores pass through the repetition penalty and then the n-gram block before the highest one is
 * picked. The remaining functions build attention masks, convert arrays and join vocabulary
 * pieces, and they keep no state between calls. greedyDecode holds the pipeline's mutex for the
 * entire loop.
 */
#include <algorithm>
#include <cstring>
#include <set>

#include "platform/dispatch/Cancellation.h"
#include "platform/foundation/Utf8.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/families/ctc/CtcText.h"
#include "toolkit/asr/families/encoder_decoder/CohereAsrError.h"
#include "toolkit/asr/families/encoder_decoder/CohereDecoderSession.h"
#include "toolkit/asr/families/encoder_decoder/CoherePipeline.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

constexpr int kPromptLength = 12;
// Stays finite in float16, whose largest magnitude is 65504, so the same value serves masks of
// either float type.
constexpr float kMaskedOut = -10000.0f;
// Far too large for float16, but it is written only into float score vectors. Being finite, it
// still compares normally if every token is banned.
constexpr float kBanned = -1e9f;

// Writes `value` into elements [from, to) of a dense array, in bulk for the two float types.
void fillRange(MLMultiArray& array, int64_t from, int64_t to, float value) {
    if (from >= to) return;
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
        std::fill(array.data<platform::Float16>() + from, array.data<platform::Float16>() + to,
                  static_cast<platform::Float16>(value));
    } else if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        std::fill(array.data<float>() + from, array.data<float>() + to, value);
    } else {
        // Strided arrays and other element types go through setValue, since raw pointer offsets
        // hold only for dense storage of the matching type.
        for (int64_t i = from; i < to; ++i) array.setValue(i, value);
    }
}

} // namespace

// MARK: multi-array helpers

void CoherePipeline::zeroFill(MLMultiArray& array) {
    const auto type = array.dataType();
    if (array.isContiguous() && (type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float32 ||
                                 type == MLMultiArrayDataType::int32)) {
        // Zero is all zero bits in these three types, so clearing the bytes is enough; other types
        // and strided arrays are set element by element below.
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * platform::elementSize(type));
        return;
    }
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

std::shared_ptr<MLMultiArray> CoherePipeline::makeCrossAttentionMask(int frames, int validLength, MLMultiArrayDataType type) {
    auto mask = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1, std::max(frames, 0)}, type);
    zeroFill(*mask);
    // With 5 frames and a valid length of 3 the mask reads 0, 0, 0, -10000, -10000. The clamp
    // keeps a valid length beyond the frame count from writing past the array.
    fillRange(*mask, std::clamp(validLength, 0, std::max(frames, 0)), std::max(frames, 0), kMaskedOut);
    return mask;
}

std::shared_ptr<MLMultiArray> CoherePipeline::makeSelfAttentionMask(int position, bool fixedLength, MLMultiArrayDataType type) {
    const int length = fixedLength ? CohereAsrConfig::maxCacheLength : position + 1;
    auto mask = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1, length}, type);
    zeroFill(*mask);
    // At position 3 elements 0 to 3 stay open and 4 to 107 are masked. A growing mask has just
    // position + 1 elements and needs no masking, as no later slot exists in it.
    if (fixedLength) fillRange(*mask, std::clamp(position + 1, 0, length), length, kMaskedOut);
    return mask;
}

std::vector<float> CoherePipeline::toFloatArray(const MLMultiArray& array) {
    // The array is flattened, so an index equals a token id only while the leading dimensions are
    // 1, as in [1, 1, vocabulary].
    std::vector<float> scores(static_cast<std::size_t>(array.count()));
    array.copyElementsTo(scores.data(), MLMultiArrayDataType::float32);
    return scores;
}

MLMultiArrayDataType CoherePipeline::cacheDataType(const platform::MLModel& decoder) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("k_cache_0");
    if (found == inputs.end() || found->second.type != platform::MLFeatureType::multiArray ||
        !found->second.multiArrayConstraint)
        return MLMultiArrayDataType::float16;
    return found->second.multiArrayConstraint->dataType;
}

// MARK: scores

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    // The set makes a token that occurs five times count once; otherwise the penalty would
    // compound with each occurrence.
    const std::set<int> distinct(history.begin(), history.end());
    for (const int token : distinct) {
        if (token < 0 || token >= static_cast<int>(scores.size())) continue;
        float& score = scores[std::size_t(token)];
        // With a penalty of 1.5 a score of 3 becomes 2 and a score of -2 becomes -3. Dividing the
        // negative one would raise it and favour the repeat.
        score = score >= 0 ? score / penalty : score * penalty;
    }
}

void CoherePipeline::blockRepeatedNgrams(std::vector<float>& scores, const std::vector<int>& history, int n) {
    const auto length = static_cast<long long>(history.size());
    if (n < 1 || length < n - 1) return;
    auto ban = [&](int token) {
        if (token >= 0 && token < static_cast<int>(scores.size())) scores[std::size_t(token)] = kBanned;
    };
    if (n == 1) {
        for (const int token : history) ban(token);
        return;
    }
    // The last n - 1 tokens are compared with each earlier place, and the token that followed a
    // match is banned. For n = 3 and history 5 6 7 5 6 the prefix is 5 6, it matches at index 0,
    // and 7 is banned.
    const auto prefixStart = history.end() - (n - 1);
    for (long long i = 0; i + n <= length; ++i)
        if (std::equal(prefixStart, history.end(), history.begin() + i)) ban(history[std::size_t(i + n - 1)]);
}

// MARK: text

std::optional<std::uint8_t> CoherePipeline::decodeByteToken(std::string_view piece) {
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece.back() != '>') return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = digit(piece[3]), low = digit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::detokenize(const std::vector<int>& ids, const Vocabulary& vocabulary) {
    if (ids.empty()) return "";
    std::string text, bytes;
    // Byte pieces are collected until an ordinary piece or the end arrives, because one character
    // may span several: <0xC3> and <0xA9> make a single é only when decoded together.
    auto flush = [&] {
        text += platform::utf8::decodeLossy(bytes);
        bytes.clear();
    };
    for (const int id : ids) {
        if (id < 5 || vocabulary.empty()) continue;
        const auto found = vocabulary.find(id);
        // Skipped ids do not flush, so bytes on either side of one still join into the same
        // character.
        if (found == vocabulary.end() || found->second.empty() || found->second.starts_with("<|")) continue;
        if (const auto byte = decodeByteToken(found->second)) {
            bytes += static_cast<char>(*byte);
            continue;
        }
        flush();
        text += found->second;
    }
    flush();
    std::string spaced;
    constexpr std::string_view marker = "\xE2\x96\x81"; // U+2581
    for (std::size_t i = 0; i < text.size();) {
        // The marker is three bytes long and becomes one space; any other byte is copied
        // unchanged, which keeps multi-byte characters intact.
        if (text.compare(i, marker.size(), marker) == 0) {
            spaced += ' ';
            i += marker.size();
        } else {
            spaced += text[i++];
        }
    }
    return ctc_text::trimWhitespace(spaced);
}

// MARK: decoding

std::vector<int> CoherePipeline::greedyDecode(const std::shared_ptr<MLMultiArray>& hiddenStates, int validLength,
                                              CohereAsrConfig::Language language, int maxNewTokens,
                                              int noRepeatNgramSize, const platform::MLModel& decoder,
                                              bool fixedLengthMask, float repetitionPenalty, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    CohereDecoderSession session(decoder, hiddenStates, validLength, fixedLengthMask);
    const auto prompt = CohereAsrConfig::promptTokens(language);
    // A negative budget would shrink the prompt itself; it means "nothing beyond the first token".
    const int budget = std::min(kPromptLength + std::max(maxNewTokens, 0), CohereAsrConfig::maxCacheLength);
    std::vector<int> output, history;
    int current = prompt[0];
    // s is both the step number and the position given to the decoder. The budget counts steps,
    // prompt included: 12 prompt steps plus 10 requested tokens make 22, and the cache length of
    // 108 caps it.
    for (int s = 0;; ++s) {
        platform::throwIfCancelled(stop);
        auto scores = session.step(current, s);
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        blockRepeatedNgrams(scores, history, noRepeatNgramSize);
        // Among equal scores the lowest id wins; an empty score vector counts as id 0.
        const int best = scores.empty() ? 0 : static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
        history.push_back(current);
        // For steps 0 to 10 the prediction is dropped and the next prompt token is fed instead.
        // Step 11 feeds the last prompt token, and its prediction is the first generated one.
        if (s < kPromptLength - 1) {
            current = prompt[std::size_t(s + 1)];
        } else {
            if (best == CohereAsrConfig::SpecialTokens::eosTokenId) return output;
            output.push_back(best);
            current = best;
        }
        // Must follow each step that has a successor, because the next step reads the caches this
        // one wrote.
        session.handOnCaches();
        if (s + 1 == budget) return output;
    }
}

} // namespace sonexa
