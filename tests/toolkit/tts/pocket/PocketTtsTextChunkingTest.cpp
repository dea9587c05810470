/*
 * Checks how text is readied for speech synthesis: a frame budget from the word count, clean-up of
 * one chunk, and splitting under a token limit by sentence, then clause, then word. The chunking
 * test measures length with a tokenizer that spends one token per character, so its expected
 * splits can be checked by counting.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/pocket/PocketTtsTextChunking.h"
#include "SentencePieceModelBytes.h"

namespace sonexa {
namespace {

using namespace PocketTtsTextChunking;
using Strings = std::vector<std::string>;

// One token per character, so token counts are easy to read: "▁" + each scalar of the text.
SentencePieceTokenizer characterTokenizer() {
    std::vector<std::pair<std::string, float>> pieces = {{"\xE2\x96\x81", -1}};
    // Space needs no piece of its own because the tokenizer turns it into ▁. Every piece is one
    // character, so a text has a single possible split and the scores decide nothing.
    for (char c = '!'; c <= '~'; ++c) pieces.push_back({std::string(1, c), -1});
    return SentencePieceTokenizer(test::sentencePieceModel(pieces));
}

// The values fit 25 frames plus 12.5 per word, rounded down: one word gives 37.5, so 37. In the
// last case the double space adds no empty word.
TEST(PocketTtsTextChunkingTest, FrameBudgetCountsRawWords) {
    EXPECT_EQ(maxFrames(""), 25);
    EXPECT_EQ(maxFrames("one"), 37);
    EXPECT_EQ(maxFrames("one two three four"), 75);
    EXPECT_EQ(maxFrames("a b c d e f g h i j"), 150);
    EXPECT_EQ(maxFrames("one\ntwo  three four five"), 75); // a line break does not separate words
}

// The one- and two-word inputs get eight leading spaces and 3 extra frames, the six-word ones no
// padding and 1. Empty text is padded too but gets no period.
TEST(PocketTtsTextChunkingTest, PreparesChunkText) {
    struct Case {
        std::string raw;
        std::string text;
        int extraFrames;
    } cases[] = {
        {"  hello,  world;; ", "        Hello, world.", 3},
        {"this is a longer sentence here", "This is a longer sentence here.", 1},
        {"Why?", "        Why?", 3},
        {"wow!\n", "        Wow!", 3},
        {"", "        ", 3},
        {"\xC3\xA9t\xC3\xA9 a\n\tb c d e", "\xC3\x89t\xC3\xA9 a b c d e.", 1},
        {"3 apples", "        3 apples.", 3},
    };
    for (const auto& c : cases) {
        const auto prepared = prepareChunkText(c.raw);
        EXPECT_EQ(prepared.text, c.text) << c.raw;
        EXPECT_EQ(prepared.extraFrames, c.extraFrames) << c.raw;
    }
}

TEST(PocketTtsTextChunkingTest, SentencesKeepAbbreviationsInitialsAndDecimals) {
    EXPECT_EQ(splitSentences("Mr. Smith arrived. He came at 3.30 today. A. B. Jones left."),
              (Strings{"Mr. Smith arrived.", "He came at 3.30 today.", "A. B. Jones left."}));
    EXPECT_EQ(splitSentences("Wait! What? ok"), (Strings{"Wait!", "What?", "ok"}));
    EXPECT_EQ(splitSentences("Wait... now"), (Strings{"Wait.", ".", ".", "now"}));
    EXPECT_EQ(splitSentences("  "), Strings{});
}

TEST(PocketTtsTextChunkingTest, ClausesKeepNumbersWhole) {
    EXPECT_EQ(splitClauses("1,000,000 people, then; more: end"),
              (Strings{"1,000,000 people,", "then;", "more:", "end"}));
    EXPECT_EQ(splitClauses(",a,"), (Strings{",", "a,"}));
}

// The leading ▁ counts against the limit: "Aa. Bb. Cc." has 11 characters and so 12 tokens, which
// just fits 12, while adding " Dd." would make 16.
TEST(PocketTtsTextChunkingTest, ChunksStayWithinTheLimit) {
    const auto tokenizer = characterTokenizer();
    // Short text: one chunk, only its ends trimmed.
    EXPECT_EQ(chunkText("  One. Two.\n", tokenizer, 50), Strings{"One. Two."});
    EXPECT_EQ(chunkText(" \n ", tokenizer, 50), Strings{""});

    const auto chunks = chunkText("Mr. Smith arrived. He came at 3.30 today. A. B. Jones left.", tokenizer, 25);
    EXPECT_EQ(chunks, (Strings{"Mr. Smith arrived.", "He came at 3.30 today.", "A. B. Jones left."}));
    // Short sentences are packed together while they fit.
    EXPECT_EQ(chunkText("Aa. Bb. Cc. Dd. Ee.", tokenizer, 12), (Strings{"Aa. Bb. Cc.", "Dd. Ee."}));
    // A long sentence without marks splits at words; its over-long word stays whole.
    EXPECT_EQ(chunkText("aaaa bbbb cccc dddddddddddddddddddd eeee", tokenizer, 12),
              (Strings{"aaaa bbbb", "cccc", "dddddddddddddddddddd", "eeee"}));
    // Clauses come before words.
    EXPECT_EQ(chunkText("one two, three four; five", tokenizer, 14), (Strings{"one two,", "three four;", "five"}));
    // The text needs 44 tokens, so it must be split; a chunk that holds "000" without the whole
    // number fails.
    for (const auto& chunk : chunkText("1,000,000 people came here today and stayed", tokenizer, 20))
        EXPECT_EQ(chunk.find("1,000,000") == std::string::npos && chunk.find("000") != std::string::npos, false) << chunk;
}

} // namespace
} // namespace sonexa
