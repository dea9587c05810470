#pragma once

#include "engine/core/SpecialTokens.h"
#include "engine/decoding/LogitsFiltering.h"

#include <optional>

namespace auralex {

// Keeps timestamp tokens well formed: no "no timestamps" token, timestamps in pairs around text,
// never going backwards, and a timestamp forced whenever all timestamps together outweigh the best
// text token. For a multilingual model the sampled part starts after the task token that follows
// the start-of-transcript token (a previous-text prompt may stand in front of it).
class TimestampRulesFilter : public LogitsFiltering {
public:
    TimestampRulesFilter(SpecialTokens specialTokens, int64_t sampleBegin, std::optional<int64_t> maxInitialTimestampIndex,
                         bool isModelMultilingual);
    std::shared_ptr<platform::MLMultiArray> filterLogits(std::shared_ptr<platform::MLMultiArray> logits,
                                                         const std::vector<int64_t>& tokens) override;

    // True when the timestamps' total probability exceeds the best single text token's (strictly).
    // Ids below `timeTokenBegin`, special ones included, count as text.
    static bool timestampMassExceedsText(const filters::HalfVector& logits, int64_t timeTokenBegin);

    // Where sampled tokens start, or absent when the rules do not apply to this token list.
    std::optional<int64_t> effectiveSampleBegin(const std::vector<int64_t>& tokens) const;

    const SpecialTokens specialTokens;
    const int64_t sampleBegin;
    // Kept for callers; no rule limits the first timestamp with it.
    const std::optional<int64_t> maxInitialTimestampIndex;
    const bool isModelMultilingual;
};

} // namespace auralex
