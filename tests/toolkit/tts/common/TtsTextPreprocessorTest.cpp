/*
 * Checks how raw text is turned into the words to be spoken, and where pronunciations taken from
 * SSML phoneme elements and inline links end up in that text. Most tests send a string through
 * P::preprocess, then compare the final text and the word index stored with each override. Because
 * rewriting can turn one written word into several spoken ones, the expected indices count words
 * after rewriting. Other tests call assembleResult, mergeOverrides, overridePhonemeTokens and
 * hasNonMarkScalar directly, to pin down a single step. One test repeats the whole path on several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "toolkit/tts/common/TtsTextPreprocessor.h"

using namespace sonexa;
namespace P = sonexa::TtsTextPreprocessor;

namespace {
const std::string tomatoWord = "t\u0259\u02C8me\u026Ato\u028A";

// Keeps the stored order, so one vector comparison checks the number, the positions and the order
// of the overrides together.
std::vector<std::int64_t> indices(const TtsPreprocessingResult& result) {
    std::vector<std::int64_t> out;
    for (const auto& override : result.phoneticOverrides) out.push_back(override.wordIndex);
    return out;
}
} // namespace

TEST(TtsTextPreprocessorTest, RewritesTextIntoSpokenWords) {
    // A link target that is not enclosed in a pair of slashes is an alias: its trimmed text
    // replaces the link, so "[x](  y  )!" gives "y!" and "[x]( )" leaves nothing. A lone "/"
    // counts as an alias too. "Dr." expands before a space, but "Dr.X" stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"Hello there", "Hello there"},
        {"\u201CHi,\u201D she said, \u2018no\u2019", "\"Hi,\" she said, 'no'"},
        {"1,234 people", "one thousand two hundred thirty-four people"},
        {"1,234,567", "one million two hundred thirty-four thousand five hundred sixty-seven"},
        {"1,2;3,4", "twelve;three,four"},
        {"pages 10-20", "pages ten to twenty"},
        {"$5-$10", "five dollars to ten dollars"},
        {"Dr. Smith vs. Jones", "Doctor Smith versus Jones"},
        {"VS", "versus"},
        {"etc.)", "etcetera)"},
        {"Dr.X", "Dr.X"},
        {"e.g..", "e.g.."},
        {"[GPU](G P U) speed", "G P U speed"},
        {"[x](/)", "/"},
        {"[x]( )", ""},
        {"[x](  y  )!", "y!"},
        {"Meet at 3:30 on <say-as interpret-as=\"date\">12/25/2023</say-as>",
         "Meet at three thirty on December twenty-fifth twenty twenty-three"},
        {"2.5.", "two.five."},
        {"-7", "-seven"},
        {"2nd", "2nd"},
    };
    for (const auto& [text, spoken] : cases) {
        const auto result = P::preprocess(text);
        EXPECT_EQ(result.text, spoken) << text;
        // Aliases, abbreviations, numbers and say-as elements change only the text; an entry here
        // would mean one of them was taken for a pronunciation.
        EXPECT_TRUE(result.phoneticOverrides.empty()) << text;
    }
}

TEST(TtsTextPreprocessorTest, InlineOverridesAreIndexedOnTheFinalText) {
    auto result = P::preprocess("I like [tomato](/" + tomatoWord + "/).");
    EXPECT_EQ(result.text, "I like tomato.");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    // "I" is 0 and "like" is 1, so the link is 2. The full stop after the link joins the text but
    // is not part of the override's word.
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 2);
    EXPECT_EQ(result.phoneticOverrides[0].word, "tomato");
    EXPECT_EQ(result.phoneticOverrides[0].raw, tomatoWord);
    EXPECT_EQ(result.phoneticOverrides[0].tokens, std::vector<std::string>{tomatoWord});
    EXPECT_EQ(result.phoneticOverrides[0].scalarTokens, P::phonemeScalars(tomatoWord));

    result = P::preprocess("[New York](/nu j\u0254\u0279k/) is [big](/b\u026A\u0261/) and has 3 [airports](/x/)");
    EXPECT_EQ(result.text, "New York is big and has three airports");
    // "New York" takes up words 0 and 1 and is recorded at its first, so "big" is 3. "3" becomes
    // the single word "three" at 6, which leaves 7 for "airports".
    EXPECT_EQ(indices(result), (std::vector<std::int64_t>{0, 3, 7}));
    // A blank between the slashes separates tokens, so one override can hold a token for each part
    // of a two-word name.
    EXPECT_EQ(result.phoneticOverrides[0].tokens, (std::vector<std::string>{"nu", "j\u0254\u0279k"}));

    result = P::preprocess("a[b](/x/)");
    EXPECT_EQ(result.text, "ab");
    // The "a" before the link already counts as word 0, so the link gets 1 even though the text
    // reads as one run of letters.
    EXPECT_EQ(indices(result), std::vector<std::int64_t>{1});

    // Numbers before an override are rewritten first, and the index follows the words they became.
    result = P::preprocess("Buy 21 [apples](/\u00E6pl/)");
    EXPECT_EQ(result.text, "Buy twenty-one apples");
    // The hyphen is not a word character, so "twenty-one" counts as two words: Buy 0, twenty 1,
    // one 2, apples 3.
    EXPECT_EQ(indices(result), std::vector<std::int64_t>{3});
}

TEST(TtsTextPreprocessorTest, BrokenInlineOverridesStayText) {
    // The faults are, in order: only a blank as pronunciation, no word in the brackets, a missing
    // closing parenthesis, and a space between the two halves.
    for (const char* text : {"[x](/ /)", "[](/ab/)", "[a](b", "[a] (/x/)"}) {
        const auto result = P::preprocess(text);
        EXPECT_TRUE(result.phoneticOverrides.empty()) << text;
    }
    EXPECT_EQ(P::preprocess("[x](/ /)").text, "[x](/ /)");
    EXPECT_EQ(P::preprocess("[](/ab/)").text, "[](/ab/)");
    // A "[" inside the brackets starts over: only the inner link is an override.
    const auto inner = P::preprocess("[a[b](/x/)");
    EXPECT_EQ(inner.text, "[ab");
    // The "a" left in front of the inner link is word 0; the stray "[" stays in the text without
    // adding to the count.
    EXPECT_EQ(indices(inner), std::vector<std::int64_t>{1});
}

TEST(TtsTextPreprocessorTest, WordsContinueAcrossMarksOnly) {
    // After an override the mark that followed its ")" stands alone; it continues the word.
    const auto result = P::assembleResult("[caf](/kaf/)\u0301s x [y](/i/)");
    EXPECT_EQ(result.text, "caf\u0301s x y");
    // The accent and the "s" extend word 0, "x" is 1 and "y" is 2. Had the lone accent or the "s"
    // after it begun a new word, "y" would have moved further on.
    EXPECT_EQ(indices(result), (std::vector<std::int64_t>{0, 2}));
    EXPECT_TRUE(P::hasNonMarkScalar("a\u0301"));
    EXPECT_FALSE(P::hasNonMarkScalar("\u0301"));
    // The word of an override is trimmed and composed.
    const auto composed = P::assembleResult("[ cafe\u0301 ](/kafe/)");
    // The blanks inside the brackets are gone, and "e" plus the combining accent have become the
    // single code point U+00E9.
    EXPECT_EQ(composed.text, "caf\u00E9");
    // at() throws when there is no override, so a regression fails the test instead of reading out
    // of range.
    EXPECT_EQ(composed.phoneticOverrides.at(0).word, "caf\u00E9");
}

TEST(TtsTextPreprocessorTest, SsmlOverridesFollowTheRewrittenText) {
    // The phoneme content is word 5 of the final text: "I paid five dollars for tomato".
    auto result = P::preprocess("I paid $5 for <phoneme ph=\"" + tomatoWord + "\">tomato</phoneme>");
    EXPECT_EQ(result.text, "I paid five dollars for tomato");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    // Counted on the input with "$5" as one word the position would be 4; the rewrite to "five
    // dollars" moves it to 5.
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 5);
    EXPECT_EQ(result.phoneticOverrides[0].word, "tomato");

    result = P::preprocess("On 1,234,567 days, Dr. <phoneme ph=\"x\">Who</phoneme> and [GPU](G P U) <phoneme ph=\"y\">ran</phoneme>");
    EXPECT_EQ(result.text, "On one million two hundred thirty-four thousand five hundred sixty-seven days, Doctor Who and G P U ran");
    // The big number fills words 1 to 11 because both of its hyphens split. "days" is 12, "Doctor"
    // 13 and "Who" 14; the alias then adds three words, 16 to 18, before "ran".
    EXPECT_EQ(indices(result), (std::vector<std::int64_t>{14, 19}));

    // SSML first on equal indices; then the inline one.
    result = P::preprocess("<phoneme ph=\"a\">x</phoneme>[y](/b/) [z](/c/)");
    // No blank separates "x" from "y", yet each counts as a word for the indices: 0 and 1, so "z"
    // gets 2.
    EXPECT_EQ(result.text, "xy z");
    ASSERT_EQ(result.phoneticOverrides.size(), 3u);
    EXPECT_EQ(result.phoneticOverrides[0].raw, "a");
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
    EXPECT_EQ(result.phoneticOverrides[1].raw, "b");
    EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 1);
    EXPECT_EQ(result.phoneticOverrides[2].wordIndex, 2);

    // A phoneme element inside an alias keeps its override on the alias's place.
    result = P::preprocess("go [<phoneme ph=\"n\">New</phoneme> York](N Y) now");
    EXPECT_EQ(result.text, "go N Y now");
    // The alias replaces the content of the phoneme element, so the override can only point at
    // where the alias begins, right after "go".
    EXPECT_EQ(indices(result), std::vector<std::int64_t>{1});
    // The noncharacter that marks them cannot be smuggled in.
    EXPECT_EQ(P::preprocess("a\uFDD0b").text, "ab");
}

TEST(TtsTextPreprocessorTest, MergeTakesSsmlFirstOnEqualIndices) {
    // Sets just the index and raw: the first decides the order, the second tells which list an
    // entry came from.
    auto make = [](std::int64_t index, const char* raw) {
        TtsPhoneticOverride override;
        override.wordIndex = index;
        override.raw = raw;
        return override;
    };
    // Both lists are already in index order. The merge takes s0, then i1; at index 2 the first
    // list wins, so s2 precedes i2, and i5 is the remaining tail. Neither entry of the tie is
    // dropped.
    const auto merged = P::mergeOverrides({make(0, "s0"), make(2, "s2")}, {make(1, "i1"), make(2, "i2"), make(5, "i5")});
    std::vector<std::string> raws;
    for (const auto& override : merged) raws.push_back(override.raw);
    EXPECT_EQ(raws, (std::vector<std::string>{"s0", "i1", "s2", "i2", "i5"}));
    EXPECT_EQ(P::mergeOverrides({}, {make(1, "i")}).size(), 1u);
}

TEST(TtsTextPreprocessorTest, OverridePhonemeTokens) {
    const auto tokens = P::overridePhonemeTokens("  nu j\u0254\u0279k \n");
    EXPECT_EQ(tokens.tokens, (std::vector<std::string>{"nu", "j\u0254\u0279k"}));
    // Outer blanks are trimmed for both forms, but the blank between the two tokens stays as an
    // entry of its own in the scalar list.
    EXPECT_EQ(tokens.scalarTokens, (std::vector<std::string>{"n", "u", " ", "j", "\u0254", "\u0279", "k"}));
    EXPECT_EQ(P::overridePhonemeTokens("a").tokens, std::vector<std::string>{"a"});
    EXPECT_EQ(P::overridePhonemeTokens(" \t\n"), P::PhonemeTokens{});
}

TEST(TtsTextPreprocessorTest, ManyThreadsGetWhatOneThreadGets) {
    const std::string text = "On <say-as interpret-as=\"date\">12/25/2023</say-as> Dr. Who paid $3.50 for 2.5kg and "
                             "[tomato](/" + tomatoWord + "/), 1,234 <phoneme ph=\"x\">times</phoneme> at 3:05.";
    // Computed before any thread starts and only read afterwards, so the workers can share it and
    // the input by reference.
    const TtsPreprocessingResult expected = P::preprocess(text);
    EXPECT_EQ(expected.text, "On December twenty-fifth twenty twenty-three Doctor Who paid three dollars and fifty cents "
                             "for two point five kilograms and tomato, one thousand two hundred thirty-four times at three oh five.");
    // The date fills words 1 to 6, the price 10 to 14 and the weight 16 to 19, which puts "tomato"
    // at 21. "1,234" then spans 22 to 27, so "times" is 28.
    EXPECT_EQ(indices(expected), (std::vector<std::int64_t>{21, 28}));
    // Workers only count mismatches, 4 times 50 comparisons in all. The total is checked after the
    // joins, when no thread can still change it.
    std::atomic<int> different{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (!(P::preprocess(text) == expected)) ++different;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(different, 0);
}

TEST(TtsTextPreprocessorTest, AnchorsInsideACharacterAreStillCounted) {
    // U+0600 is a prepended mark: it joins the next character, here the start of the phoneme content.
    const auto result = P::preprocess("one \u0600<phoneme ph=\"x\">two</phoneme> three");
    EXPECT_EQ(result.text, "one \u0600two three");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    // The phoneme content begins in the middle of a combined character, so a walk that looked only
    // at character boundaries would miss its start. "one" is 0 and the joined word is 1.
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 1);
}
