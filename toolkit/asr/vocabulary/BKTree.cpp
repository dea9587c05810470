/*
 * Builds a tree in which each child hangs under its edit distance from its parent, then uses those
 * distances to skip whole subtrees in a search. Construction and search both compare lower-cased
 * text split into characters, so the two sides must keep normalizing alike. Nodes hold copies of
 * their terms, so the caller's vector is needed only during construction.
 */
#include "toolkit/asr/vocabulary/BKTree.h"

#include <algorithm>
#include <limits>

#include "toolkit/asr/vocabulary/VocabularyText.h"
#include "toolkit/shared/text/StringUtils.h"

namespace sonexa {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
    std::vector<Entry> entries;
    entries.reserve(terms.size());
    for (const CustomVocabularyTerm& term : terms) entries.emplace_back(&term, term.textLowercased());
    root_ = buildNode(entries);
}

// The first entry becomes the node and the rest are grouped by distance to it, then built
// recursively. With cat, cart, dog, the root cat gets cart under 1 and dog under 3. Equal texts
// land under key 0, so duplicates are kept.
std::unique_ptr<BKTree::Node> BKTree::buildNode(const std::vector<Entry>& entries) {
    if (entries.empty()) return nullptr;
    auto node = std::make_unique<Node>(Node{*entries.front().first, entries.front().second,
                                            StringUtils::characters(entries.front().second), {}});
    const std::vector<std::string>& nodeCharacters = node->characters;
    std::map<std::int64_t, std::vector<Entry>> groups;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const std::int64_t distance =
            StringUtils::levenshteinDistance(nodeCharacters, StringUtils::characters(entries[i].second));
        groups[distance].push_back(entries[i]);
    }
    // A group exists only once an entry is added, so no child is null; search relies on that.
    for (auto& [key, group] : groups) node->children.emplace(key, buildNode(group));
    return node;
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_ || maxDistance < 0) return results;
    const std::vector<std::string> queryCharacters = StringUtils::characters(VocabularyText::lowercased(query));
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const std::int64_t d = StringUtils::levenshteinDistance(queryCharacters, node->characters);
        if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
        // The triangle inequality rules out every child whose key lies further than the radius from d.
        const std::int64_t low = std::max<std::int64_t>(0, d - maxDistance);
        // Clamped because d + maxDistance would overflow for a huge radius.
        const std::int64_t high =
            maxDistance > std::numeric_limits<std::int64_t>::max() - d ? std::numeric_limits<std::int64_t>::max() : d + maxDistance;
        // Searching cap with radius 1 in the cat, cart, dog tree gives d = 1 at cat, so keys 0 to
        // 2 are visited and dog under 3 is skipped.
        for (auto it = node->children.lower_bound(low); it != node->children.end() && it->first <= high; ++it)
            stack.push_back(it->second.get());
    }
    return results;
}

} // namespace sonexa
