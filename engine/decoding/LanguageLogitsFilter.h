#pragma once

#include "engine/decoding/LogitsFiltering.h"

#include <set>

namespace auralex {

// Lets only language tokens compete (used while detecting the language): once the decode holds
// `sampleBegin` tokens, every id in 0 ..< logitsDim that is no language token is suppressed.
class LanguageLogitsFilter : public LogitsFiltering {
public:
    LanguageLogitsFilter(std::set<int64_t> allLanguageTokens, int64_t logitsDim, int64_t sampleBegin);
    std::shared_ptr<platform::MLMultiArray> filterLogits(std::shared_ptr<platform::MLMultiArray> logits,
                                                         const std::vector<int64_t>& tokens) override;

    const std::set<int64_t> allLanguageTokens;
    const int64_t logitsDim;
    const int64_t sampleBegin;
    // Ascending ids below logitsDim that are not language tokens, computed once.
    const std::vector<int64_t> nonLanguageTokenIndexes;
};

} // namespace auralex
