/*
 * Finds the vocabulary terms that a heard word, alone or together with the words after it, may
 * stand for. Terms are scored by edit distance relative to length, either by scanning the whole
 * vocabulary or by querying a BK-tree with a radius derived from the minimum similarity. Both ways
 * pass through one filter, so they obey the same minimum and end in one sorted list. Spans are
 * tried with words run together and with words joined by spaces, which catches wrongly split words
 * as well as real phrases.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "toolkit/asr/vocabulary/VocabularyRescorer.h"
#include "toolkit/asr/vocabulary/VocabularyText.h"
#include "toolkit/shared/text/StringUtils.h"

namespace sonexa {

namespace {

using Characters = std::vector<std::string>;

// 1 - d / m over lower-cased character sequences; 1 when both are empty.
float ratioSimilarity(const Characters& a, const Characters& b) {
    // Dividing by the longer length keeps the result within 0 to 1: "key" against "keyboard" needs
    // 5 insertions over 8 characters, so 1 - 5/8 = 0.375.
    const std::size_t longest = std::max(a.size(), b.size());
    if (longest == 0) return 1.0f;
    return 1.0f - static_cast<float>(StringUtils::levenshteinDistance(a, b)) / static_cast<float>(longest);
}

// Joined words are compared against whole terms, so a length mismatch costs extra.
float lengthPenalty(std::size_t a, std::size_t b) {
    // Lengths 4 and 9 give sqrt(4/9), about 0.67; equal lengths give 1 and cost nothing.
    const std::size_t longest = std::max(a, b);
    if (longest == 0) return 1.0f;
    return std::sqrt(static_cast<float>(std::min(a, b)) / static_cast<float>(longest));
}

Characters lowerCharacters(const std::string& text) {
    return StringUtils::characters(VocabularyText::lowercased(text));
}

// `count` must not exceed the size of `following`, which is indexed without a check.
std::string phrase(const std::string& word, const std::vector<std::string>& following, std::size_t count) {
    std::string out = word;
    for (std::size_t i = 0; i < count; ++i) out += " " + following[i];
    return out;
}

// Truncation toward zero of (1 - s) x length, capped; a similarity far outside [0, 1] must not
// overflow the conversion, so the product is clamped first (a negative radius finds nothing).
std::int64_t searchRadius(float minSimilarity, std::size_t length, std::int64_t cap) {
    // With a minimum of 0.5, five characters give 2.5 and a radius of 2; ten give 5, which a cap
    // of 3 cuts to 3.
    const double product = (1.0 - static_cast<double>(minSimilarity)) * static_cast<double>(length);
    if (std::isnan(product)) return -1;
    if (product >= static_cast<double>(cap)) return cap;
    // A product between -1 and 0 is not caught here: it truncates to 0 and still allows an exact
    // match.
    if (product <= -1.0) return -1;
    return std::min(cap, static_cast<std::int64_t>(std::trunc(product)));
}

} // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findVocabularyCandidates(
    const std::string& word, const std::vector<std::string>& followingWords, float minSimilarity) const {
    std::vector<CandidateMatch> out;
    if (word.empty()) return out;
    // A term may be added several times with different spans; nothing is merged here. A NaN
    // minimum fails the comparison, so it lets nothing through.
    auto add = [&](const CustomVocabularyTerm& term, float similarity, std::int64_t span) {
        if (similarity >= minSimilarity) out.push_back({term, similarity, span});
    };
    const bool hasFirst = !followingWords.empty() && !followingWords[0].empty();
    const bool hasSecond = followingWords.size() >= 2 && hasFirst && !followingWords[1].empty();
    // Run together without a space, "key" and "board" become "keyboard" and match that term with
    // similarity 1, where "key" alone reaches only 0.375.
    const std::string joinedTwo = hasFirst ? word + followingWords[0] : std::string();
    const std::string joinedThree = hasSecond ? joinedTwo + followingWords[1] : std::string();
    const Characters wordChars = lowerCharacters(word);
    const Characters twoChars = lowerCharacters(joinedTwo);
    const Characters threeChars = lowerCharacters(joinedThree);
    // Three joined words must give at least 6 characters, otherwise three tiny words could
    // resemble a short term by chance.
    const bool threeLongEnough = hasSecond && threeChars.size() > 5;
    // At most three following words are used, so a phrase covers at most four words.
    const std::size_t phraseSpans = std::min<std::size_t>(followingWords.size(), 3);

    // The flag alone is not enough: without a tree the full scan is used.
    if (!(fields_.useBKTree && fields_.bkTree)) {
        for (const CustomVocabularyTerm& term : fields_.vocabulary.terms) {
            const std::string normalized = normalize(term.text());
            if (normalized.empty()) continue;
            const Characters termChars = lowerCharacters(normalized);
            // normalize leaves single inner spaces and none at the ends, so a space here means a
            // term of several words.
            if (std::count(normalized.begin(), normalized.end(), ' ') == 0) {
                add(term, ratioSimilarity(wordChars, termChars), 1);
                if (hasFirst)
                    add(term, ratioSimilarity(twoChars, termChars) * lengthPenalty(twoChars.size(), termChars.size()), 2);
                if (threeLongEnough)
                    add(term, ratioSimilarity(threeChars, termChars) * lengthPenalty(threeChars.size(), termChars.size()), 3);
            } else {
                // `l` counts the words of the span including the first. Without following words
                // the loop does not run, so this scan never matches a lone word to a phrase.
                for (std::size_t l = 2; l <= phraseSpans + 1; ++l)
                    add(term, ratioSimilarity(lowerCharacters(phrase(word, followingWords, l - 1)), termChars),
                        static_cast<std::int64_t>(l));
            }
        }
    } else {
        const BKTree& tree = *fields_.bkTree;
        const std::int64_t cap = fields_.bkTreeMaxDistance;
        // The radius only preselects. Similarity is computed again from the returned text, because
        // the same distance weighs differently for a short and a long term, and `add` then applies
        // the real minimum.
        auto search = [&](const Characters& query, const std::string& text, std::int64_t radius, std::int64_t span,
                          bool penalise) {
            for (const BKTree::SearchResult& result : tree.search(text, radius)) {
                const Characters termChars = lowerCharacters(result.normalizedText);
                float similarity = ratioSimilarity(query, termChars);
                if (penalise) similarity *= lengthPenalty(query.size(), termChars.size());
                add(result.term, similarity, span);
            }
        };
        // Counting at least 3 characters gives very short words some tolerance: at a minimum of
        // 0.65, two characters would allow 0 edits, three allow 1.
        search(wordChars, word, searchRadius(minSimilarity, std::max<std::size_t>(wordChars.size(), 3), cap), 1, false);
        if (!followingWords.empty()) {
            if (hasFirst)
                search(twoChars, joinedTwo, searchRadius(minSimilarity, std::max<std::size_t>(twoChars.size(), 3), cap), 2,
                       true);
            if (threeLongEnough)
                search(threeChars, joinedThree, searchRadius(minSimilarity, threeChars.size(), cap), 3, true);
            // A phrase spans several words, each of which may carry an edit: one more is allowed.
            const std::int64_t phraseCap = cap == std::numeric_limits<std::int64_t>::max() ? cap : cap + 1;
            for (std::size_t l = 2; l <= phraseSpans + 1; ++l) {
                const std::string text = phrase(word, followingWords, l - 1);
                const Characters chars = lowerCharacters(text);
                search(chars, text, searchRadius(minSimilarity, std::max<std::size_t>(chars.size(), 3), phraseCap),
                       static_cast<std::int64_t>(l), false);
            }
        }
    }
    // On equal similarity the longer span comes first, and stable sorting keeps the order of
    // discovery for full ties.
    std::stable_sort(out.begin(), out.end(), [](const CandidateMatch& l, const CandidateMatch& r) {
        if (l.similarity != r.similarity) return l.similarity > r.similarity;
        return l.spanLength > r.spanLength;
    });
    return out;
}

} // namespace sonexa
