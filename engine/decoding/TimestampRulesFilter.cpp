/*
 * Edits one step's logits in place so that the next token fits the timestamp rules. filterLogits
 * asks effectiveSampleBegin where the sampled tokens start, then rules out ids from the last two
 * tokens and the latest timestamp. The mass comparison comes last, so it weighs what the earlier
 * rules left open. Nothing is remembered between calls; the token list passed in decides.
 */
#include "engine/decoding/TimestampRulesFilter.h"

#include "engine/decoding/HalfMath.h"

#include <algorithm>

namespace auralex {

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, int64_t sampleBegin,
                                           std::optional<int64_t> maxInitialTimestampIndex, bool isModelMultilingual)
    : specialTokens(specialTokens),
      sampleBegin(sampleBegin),
      maxInitialTimestampIndex(maxInitialTimestampIndex),
      isModelMultilingual(isModelMultilingual) {}

std::optional<int64_t> TimestampRulesFilter::effectiveSampleBegin(const std::vector<int64_t>& tokens) const {
    if (!isModelMultilingual) return sampleBegin;
    // The task token sits among the three tokens from the start of transcript on; a prompt of
    // earlier text in front of it must not switch the rules off.
    const auto start = std::find(tokens.begin(), tokens.end(), specialTokens.startOfTranscriptToken);
    const std::size_t first = start == tokens.end() ? 0 : static_cast<std::size_t>(start - tokens.begin());
    for (std::size_t i = first; i < std::min(tokens.size(), first + 3); ++i) {
        // With the start of transcript at index 3, a language at 4 and the task at 5, sampling
        // begins at 6 unless sampleBegin is larger.
        if (tokens[i] == specialTokens.transcribeToken || tokens[i] == specialTokens.translateToken) {
            return std::max<int64_t>(sampleBegin, static_cast<int64_t>(i) + 1);
        }
    }
    return std::nullopt;
}

std::shared_ptr<platform::MLMultiArray> TimestampRulesFilter::filterLogits(
    std::shared_ptr<platform::MLMultiArray> logits, const std::vector<int64_t>& tokens) {
    const auto begin = effectiveSampleBegin(tokens);
    const auto count = static_cast<int64_t>(tokens.size());
    // A shorter list is still inside the prompt, so the logits go back untouched.
    if (!begin || count < *begin) return logits;

    const filters::HalfVector vector = filters::lastDimension(*logits);
    const int64_t timeToken = specialTokens.timeTokenBegin;
    filters::suppress(vector, {specialTokens.noTimestampsToken});

    if (count > *begin) {
        const auto sampledBegin = tokens.begin() + *begin;
        const int64_t sampledCount = count - *begin;
        const bool lastWasTimestamp = tokens.back() >= timeToken;
        // A lone sampled timestamp counts as a finished pair, so text must follow it, and the
        // prompt's last token stays out of the decision.
        const bool penultimateWasTimestamp = sampledCount < 2 || tokens[tokens.size() - 2] >= timeToken;
        if (lastWasTimestamp) {
            if (penultimateWasTimestamp) {
                filters::suppressRange(vector, timeToken, vector.size);
            } else {
                // After text and one timestamp, the ids from endToken up stay open: a second
                // timestamp or the end.
                filters::suppressRange(vector, 0, specialTokens.endToken);
            }
        }
        const auto lastTimestamp = std::find_if(std::make_reverse_iterator(tokens.end()),
                                                std::make_reverse_iterator(sampledBegin),
                                                [timeToken](int64_t token) { return token >= timeToken; });
        if (lastTimestamp != std::make_reverse_iterator(sampledBegin)) {
            // A closing timestamp may be repeated as the next opening one; otherwise time must
            // advance. With 50464 as the latest, ids up to 50463 are ruled out in the first case
            // and up to 50464 in the second.
            const int64_t bound = lastWasTimestamp && !penultimateWasTimestamp ? *lastTimestamp : *lastTimestamp + 1;
            filters::suppressRange(vector, timeToken, bound);
        }
    }

    if (timestampMassExceedsText(vector, timeToken)) filters::suppressRange(vector, 0, timeToken);
    return logits;
}

bool TimestampRulesFilter::timestampMassExceedsText(const filters::HalfVector& logits, int64_t timeTokenBegin) {
    const int64_t split = std::clamp<int64_t>(timeTokenBegin, 0, logits.size);
    // Both sides of the comparison carry the same log-softmax normaliser, so it cancels: the best
    // text logit against the log-sum-exp of the timestamp logits.
    const float bestText = half::maxValue(logits.data, split, logits.stride);
    // Three timestamps at 1.0 give about 2.10 and beat a text logit of 2.0, though none of them
    // does so alone.
    const float timestampMass = half::logSumExp(logits.data + split * logits.stride, logits.size - split, logits.stride);
    return bestText < timestampMass;
}

} // namespace auralex
