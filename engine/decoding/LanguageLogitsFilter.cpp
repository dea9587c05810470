/*
 * Lists the ids outside the language set once, at construction, and forbids them in each step that
 * has reached sampleBegin tokens; earlier steps pass through unchanged.
 */
#include "engine/decoding/LanguageLogitsFilter.h"

namespace auralex {

namespace {

std::vector<int64_t> nonLanguageIds(const std::set<int64_t>& languages, int64_t logitsDim) {
    std::vector<int64_t> ids;
    ids.reserve(static_cast<std::size_t>(std::max<int64_t>(logitsDim, 0)));
    for (int64_t id = 0; id < logitsDim; ++id)
        if (!languages.count(id)) ids.push_back(id);
    return ids;
}

} // namespace

// The list is built from the member set, through this->, because the parameter of the same name
// has already been moved from. This relies on the set being declared before the list.
LanguageLogitsFilter::LanguageLogitsFilter(std::set<int64_t> allLanguageTokens, int64_t logitsDim, int64_t sampleBegin)
    : allLanguageTokens(std::move(allLanguageTokens)),
      logitsDim(logitsDim),
      sampleBegin(sampleBegin),
      nonLanguageTokenIndexes(nonLanguageIds(this->allLanguageTokens, logitsDim)) {}

std::shared_ptr<platform::MLMultiArray> LanguageLogitsFilter::filterLogits(
    std::shared_ptr<platform::MLMultiArray> logits, const std::vector<int64_t>& tokens) {
    if (static_cast<int64_t>(tokens.size()) >= sampleBegin) {
        filters::suppress(filters::lastDimension(*logits), nonLanguageTokenIndexes);
    }
    return logits;
}

} // namespace auralex
