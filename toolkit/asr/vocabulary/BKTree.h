#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/asr/vocabulary/CustomVocabularyTerm.h"

namespace sonexa {

// A metric tree of vocabulary terms by edit distance (in characters) of their lower-cased texts,
// so that all terms near a word are found without comparing the word with every term.
// Thread rule: immutable after construction; search from any number of threads.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::int64_t distance = 0;
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    bool isEmpty() const { return root_ == nullptr; }
    std::int64_t termCount() const { return termCount_; }
    // Every term within maxDistance of the lower-cased query; the order is not part of the contract.
    std::vector<SearchResult> search(const std::string& query, std::int64_t maxDistance) const;

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        // The text's characters, split once so that searches only compare.
        std::vector<std::string> characters;
        // Every node under key k lies exactly k edits from this node's text (k may be 0).
        std::map<std::int64_t, std::unique_ptr<Node>> children;
    };
    using Entry = std::pair<const CustomVocabularyTerm*, std::string>;

    static std::unique_ptr<Node> buildNode(const std::vector<Entry>& entries);

    // Shared so copies of the tree stay cheap; the nodes never change.
    std::shared_ptr<const Node> root_;
    std::int64_t termCount_ = 0;
};

} // namespace sonexa
