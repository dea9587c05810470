/*
 * Checks the path from text to phoneme chunks: atomize and cleanWord cut and tidy the words,
 * lookupWordPhonemes turns a word into tokens, and chunk packs those tokens under a budget taken
 * from the model's capacity. The tests share one small vocabulary and lexicon, mostly through
 * Fixture, and try the single steps directly before running chunk as a whole. No speech model is
 * needed, since a word that the lexicon, the suffix rules, the number speller and the letter table
 * cannot answer just counts as missing.
 */
#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/tts/kokoro/KokoroChunker.h"

using namespace sonexa;
using namespace sonexa::KokoroChunker;
using Tokens = std::vector<std::string>;

namespace {

// No grapheme-to-phoneme model is reachable here: the empty home folder holds none, and "CI" turns
// the load failure into "no pronunciation".
testsupport::TempDir gChunkerHome;
// Built after gChunkerHome, whose path it reads, so the order of these definitions matters.
const testsupport::ScopedEnv gChunkerHomeVariable("HOME", gChunkerHome.path().string());
const testsupport::ScopedEnv gCi("CI", "1");

// Q and X are left out, which makes the junk entry of lexicon() unusable. "əl" is one token, not
// two, and the name of the letter w needs it.
const Vocabulary kVocabulary = {" ", ",", ".", "!", "a", "b", "d", "e", "f", "i", "k", "l", "m", "n", "o", "p",
                                "r", "s", "t", "u", "v", "w", "z", "æ", "ɔ", "ɡ", "ʌ", "ɪ", "ɾ", "ᵻ", "ŋ", "ɹ",
                                "ə", "ɛ", "ʤ", "ʧ", "ɑ", "j", "əl"};

// Holds stems only: plurals, past tenses and -ing forms must come from the suffix rules. "forty"
// and "two" are there for the number 42.
PhonemeMap lexicon() {
    return {{"cat", {"k", "æ", "t"}},       {"dog", {"d", "ɔ", "ɡ"}},       {"bus", {"b", "ʌ", "s"}},
            {"city", {"s", "ɪ", "ɾ", "i"}}, {"rate", {"ɹ", "e", "ɪ", "t"}}, {"agree", {"ə", "ɡ", "ɹ", "i"}},
            {"run", {"ɹ", "ʌ", "n"}},       {"sit", {"s", "ɪ", "t"}},       {"make", {"m", "e", "ɪ", "k"}},
            {"forty", {"f", "ɔ", "ɹ", "ɾ", "i"}}, {"two", {"t", "u"}},      {"a", {"ə"}},
            {"bad", {"b", "æ", "d"}},       {"fox", {"f", "ɑ", "k", "s"}},  {"junk", {"Q", "X"}}};
}

struct Fixture {
    PhonemeMap lower = lexicon();
    PhonemeMap caseSensitive;
    // Declared last because its initialiser uses the two maps above. One test fills caseSensitive
    // afterwards and expects the lookup to see it, so sources must refer to the maps and not hold
    // copies. For the same reason a Fixture should not be copied.
    LookupSources sources{lower, caseSensitive, nullptr, kVocabulary, std::nullopt};
};

// Drops the set of missing words, so a test that checks it has to call lookupWordPhonemes itself.
std::optional<Tokens> lookUp(Fixture& f, const std::string& word) {
    std::set<std::string> missing;
    return lookupWordPhonemes(word, cleanWord(word), f.sources, missing);
}

TtsPhoneticOverride overrideAt(std::int64_t index, Tokens tokens, std::string word) {
    TtsPhoneticOverride o;
    o.wordIndex = index;
    o.tokens = std::move(tokens);
    o.word = std::move(word);
    return o;
}

} // namespace

TEST(KokoroChunkerTest, BudgetsFollowTheCapacity) {
    // The budget is capacity - 14 but at least 1: 16 gives 2, while 3 would give -11 and is raised
    // to 1. The threshold equals the budget in the cases up to 236 and lies below it at 286.
    const struct {
        std::int64_t capacity, budget, threshold;
    } cases[] = {{16, 2, 2}, {15, 1, 1}, {3, 1, 1}, {300, 286, 242}, {250, 236, 236}};
    for (const auto& c : cases) {
        EXPECT_EQ(segmentBudget(c.capacity, false), c.budget) << c.capacity;
        EXPECT_EQ(mergeThreshold(segmentBudget(c.capacity, false)), c.threshold) << c.capacity;
    }
    // The flag costs one more token: 300 - 14 - 1 = 285.
    EXPECT_EQ(segmentBudget(300, true), 285);
}

TEST(KokoroChunkerTest, SuffixRulesDeriveWordsFromTheirStems) {
    Fixture f;
    // The plural ending follows the stem's last sound: s after t, ᵻ z after s, and z in dogs and
    // cities. "cities" goes back to "city", "running" loses its doubled n, and "making" gets its e
    // back. In rated and sitting the final t of the stem turns into ɾ before the ending.
    const struct {
        const char* word;
        Tokens tokens;
    } cases[] = {
        {"cats", {"k", "æ", "t", "s"}},
        {"buses", {"b", "ʌ", "s", "ᵻ", "z"}},
        {"dogs", {"d", "ɔ", "ɡ", "z"}},
        {"cities", {"s", "ɪ", "ɾ", "i", "z"}},
        {"rated", {"ɹ", "e", "ɪ", "ɾ", "ᵻ", "d"}},
        {"agreed", {"ə", "ɡ", "ɹ", "i", "d"}},
        {"running", {"ɹ", "ʌ", "n", "ɪ", "ŋ"}},
        {"sitting", {"s", "ɪ", "ɾ", "ɪ", "ŋ"}},
        {"making", {"m", "e", "ɪ", "k", "ɪ", "ŋ"}},
    };
    for (const auto& c : cases) EXPECT_EQ(lookUp(f, c.word), c.tokens) << c.word;

    // "eed" tries only the stem without "d"; "ss" never drops only its "s".
    PhonemeMap only{{"agre", {"ə"}}, {"bos", {"b", "ɔ", "s"}}};
    EXPECT_FALSE(lookupPastTense("agreed", only, kVocabulary));
    EXPECT_FALSE(lookupPlural("boss", only, kVocabulary));
    // A stem without vocabulary tokens stops its rule.
    PhonemeMap junk{{"junk", {"Q"}}, {"junke", {"d"}}};
    // "junke" is usable and would supply a d, but "junk" is found first and ends the search.
    EXPECT_FALSE(lookupIng("junking", junk, kVocabulary));
}

TEST(KokoroChunkerTest, NumbersAreSpelledAndLettersNamed) {
    Fixture f;
    EXPECT_EQ(spellNumber("42"), (Tokens{"forty", "two"}));
    EXPECT_FALSE(spellNumber("4a"));
    // Twenty nines do not fit in 64 bits, so the number is refused rather than wrapped around.
    EXPECT_FALSE(spellNumber("99999999999999999999"));
    // The words of the number are looked up one by one and joined by a space token.
    EXPECT_EQ(lookUp(f, "42"), (Tokens{"f", "ɔ", "ɹ", "ɾ", "i", " ", "t", "u"}));
    EXPECT_EQ(lookUp(f, "w"), (Tokens{"d", "ʌ", "b", "əl", "j", "u"}));
    EXPECT_EQ(lookUp(f, "h"), (Tokens{"e", "ɪ", "ʧ"}));
    // The lexicon wins over the letter table.
    EXPECT_EQ(lookUp(f, "a"), (Tokens{"ə"}));
    // A lexicon hit without vocabulary tokens is missing, however the later steps would answer.
    std::set<std::string> missing;
    EXPECT_FALSE(lookupWordPhonemes("junk", "junk", f.sources, missing));
    EXPECT_FALSE(lookupWordPhonemes("zzyzx", "zzyzx", f.sources, missing));
    EXPECT_EQ(missing, (std::set<std::string>{"junk", "zzyzx"}));
    // The case-sensitive map wins with the word as written.
    f.caseSensitive = {{"Dog", {"d", "o", "ɡ"}}};
    // The lower-case entry for dog has ɔ, so the o shows which map answered.
    EXPECT_EQ(lookUp(f, "Dog"), (Tokens{"d", "o", "ɡ"}));
}

TEST(KokoroChunkerTest, AtomsWordsAndJoins) {
    // The curly apostrophe becomes a plain one, so both spellings give the same word. The # stays
    // in the atom and is dropped only by cleanWord.
    const auto atoms = atomize("it\u2019s #1, ok");
    ASSERT_EQ(atoms.size(), 4u);
    EXPECT_EQ(atoms[0], (AtomToken{"it's", AtomKind::word}));
    EXPECT_EQ(atoms[1], (AtomToken{"#1", AtomKind::word}));
    EXPECT_EQ(atoms[2], (AtomToken{",", AtomKind::punctuation}));
    EXPECT_EQ(cleanWord("#1"), "1");
    EXPECT_EQ(cleanWord("\U0001F600"), "");
    EXPECT_EQ(cleanWord("It's"), "it's");
    // Pieces are trimmed and joined by one space, except before punctuation. A blank piece adds
    // nothing, and an empty start gets no leading space.
    EXPECT_EQ(joinPiece("a", ", b"), "a, b");
    EXPECT_EQ(joinPiece("a", " b "), "a b");
    EXPECT_EQ(joinPiece("", " b "), "b");
    EXPECT_EQ(joinPiece("a", "  "), "a");
    EXPECT_EQ(normalizeNewlines("cat\n\ndog"), "cat dog");
    EXPECT_EQ(normalizeNewlines("cat dog"), "cat dog");
}

TEST(KokoroChunkerTest, ClausesSplitAfterTheirMarks) {
    EXPECT_EQ(splitClauses("cat, dog; bus: fox"), (std::vector<std::string>{"cat,", "dog;", "bus:", "fox"}));
    EXPECT_EQ(splitClauses("cat dog"), (std::vector<std::string>{"cat dog"}));
    // A doubled mark moves the split past the next token; no piece may end before it starts.
    const auto pieces = splitClauses("cat,, dog, bus");
    // Only the joined text is compared, so the exact place of the split stays open. Pieces come
    // back trimmed, hence no spaces in the result.
    std::string joined;
    for (const auto& piece : pieces) {
        EXPECT_FALSE(piece.empty());
        joined += piece;
    }
    EXPECT_EQ(joined, "cat,,dog,bus");
    EXPECT_TRUE(splitClauses("").empty());
}

TEST(KokoroChunkerTest, ChunksSeparateWordsAndCloseAtTheBudget) {
    Fixture f;
    // Capacity 22: a budget of 8 tokens.
    auto chunks = chunk("cat, dog cat dog", f.lower, f.caseSensitive, nullptr, 22, false, kVocabulary, {}, std::nullopt);
    // "cat, dog" takes 3 + 1 + 3 = 7 tokens, with no space token after the comma. The next cat
    // would need a space and 3 more, 11 in all and over the budget of 8, so a new chunk starts.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].phonemes, (Tokens{"k", "æ", "t", ",", "d", "ɔ", "ɡ"}));
    EXPECT_EQ(chunks[0].text, "cat, dog");
    EXPECT_EQ(chunks[1].phonemes, (Tokens{"k", "æ", "t", " ", "d", "ɔ", "ɡ"}));
    EXPECT_EQ(chunks[1].words, (std::vector<std::string>{"cat", "dog"}));
    for (const auto& c : chunks) {
        EXPECT_EQ(c.pauseAfterMs, 0);
        EXPECT_EQ(c.totalFrames, 0);
    }
    // A word longer than the budget stands alone.
    chunks = chunk("cat running cat", f.lower, f.caseSensitive, nullptr, 18, false, kVocabulary, {}, std::nullopt);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].phonemes.size(), 5u);
    EXPECT_TRUE(chunk(" \n\t ", f.lower, f.caseSensitive, nullptr, 124, false, kVocabulary, {}, std::nullopt).empty());
}

TEST(KokoroChunkerTest, OverridesAreMetInWordOrder) {
    Fixture f;
    testsupport::ScopedLogSink sink;
    // Words: 0 cat, 1 dog, 2 bus, 3 fox, 4 cat, 5 dog.
    const std::vector<TtsPhoneticOverride> overrides = {overrideAt(5, {"z", "u"}, "five"),
                                                        overrideAt(2, {"b", "i"}, "first-two"),
                                                        overrideAt(2, {"p", "i"}, "second-two")};
    const auto chunks = chunk("cat dog bus fox cat dog", f.lower, f.caseSensitive, nullptr, 124, false, kVocabulary,
                              overrides, std::nullopt);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].phonemes,
              (Tokens{"k", "æ", "t", " ", "d", "ɔ", "ɡ", " ", "b", "i", " ", "f", "ɑ", "k", "s", " ", "k", "æ", "t",
                      " ", "z", "u"}));
    EXPECT_TRUE(sink->contains("Skipping stale phonetic override for word: second-two (index 2)"));
    EXPECT_FALSE(sink->contains("Unused phonetic overrides"));
}

TEST(KokoroChunkerTest, UnusedOverridesNameAtMostFiveWords) {
    Fixture f;
    testsupport::ScopedLogSink sink;
    std::vector<TtsPhoneticOverride> overrides;
    // Indices 10 to 16 lie past the two words of the text, so none of the seven is used.
    for (int i = 0; i < 7; ++i) overrides.push_back(overrideAt(10 + i, {"a"}, "w" + std::to_string(i)));
    chunk("cat dog", f.lower, f.caseSensitive, nullptr, 124, false, kVocabulary, overrides, std::nullopt);
    EXPECT_TRUE(sink->contains("Unused phonetic overrides for words: w0, w1, w2, w3, w4"));
    // The check above would also pass with more names after w4, so this one proves the cut.
    EXPECT_FALSE(sink->contains("w5"));
}

TEST(KokoroChunkerTest, MissingWordsAndUnusableCustomEntriesAreReported) {
    Fixture f;
    testsupport::ScopedLogSink sink;
    // Neither token is in the vocabulary, so the custom entry is given up and the ordinary lexicon
    // answers.
    const TtsCustomLexicon custom(TtsCustomLexicon::Entries{{"dog", {"Q", "X"}}});
    const auto chunks = chunk("dog qqq dog!", f.lower, f.caseSensitive, &custom, 124, false, kVocabulary, {},
                              std::nullopt);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].phonemes, (Tokens{"d", "ɔ", "ɡ", " ", "d", "ɔ", "ɡ", "!"}));
    // The word without phonemes disappears from the text as well, so text and tokens still match.
    EXPECT_EQ(chunks[0].text, "dog dog!");
    // "dog" occurs twice in the text but is reported once.
    EXPECT_EQ(sink->count("Custom lexicon entry for 'dog' has no tokens in Kokoro vocabulary (first invalid: Q X)."),
              1u);
    EXPECT_TRUE(sink->contains("Missing phoneme entries for: qqq"));
}
