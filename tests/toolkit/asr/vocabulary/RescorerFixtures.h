/*
 * Builds small rescorers without model files. letterTokenizer writes a tokenizer with one token
 * per letter, and rescorer combines it with terms and a spotter that has no models, so
 * log-probabilities have to come from the test.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "testing/TempDir.h"
#include "toolkit/asr/vocabulary/VocabularyRescorer.h"

namespace sonexa::testfixtures {

// A letter-level tokenizer: "▁" is 0, a to z are 1 to 26, "<unk>" is 28.
inline CtcTokenizer letterTokenizer(const testsupport::TempDir& dir) {
    // Id 27 is left free between "z" and "<unk>"; rescorer passes it to the spotter as the blank.
    nlohmann::json vocab = {{"\u2581", 0}, {"<unk>", 28}};
    // With no merges, "ab" encodes to 0, 1, 2.
    for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = i + 1;
    const nlohmann::json document = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
    testsupport::writeFile(dir / "tokenizer.json", document.dump());
    return CtcTokenizer::load(dir.path());
}

inline VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, std::optional<CtcTokenizer> tokenizer,
                                   bool debugMode = false, std::optional<BKTree> tree = std::nullopt,
                                   VocabularyRescorer::Config config = {}) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    // Derived from the argument, so flag and tree always agree.
    const bool useTree = tree.has_value();
    return VocabularyRescorer(VocabularyRescorer::Fields{CtcKeywordSpotter(nullptr, 27), std::move(vocabulary),
                                                         std::move(tokenizer), debugMode, useTree, std::move(tree), 3,
                                                         config});
}

} // namespace sonexa::testfixtures
