/*
 * Checks how text is cut into chunks that the speech model can handle, measured by an estimate of
 * audio codes instead of plain length. Text is split into sentences, oversized ones are divided at
 * punctuation, connectors or words, and short neighbours are merged again. The streaming variant
 * also shortens the first chunk so that playback can begin early. Several tests join the pieces
 * again to show that no text was lost.
 */
#include <cctype>
#include <gtest/gtest.h>

#include "toolkit/tts/magpie/MagpieChunker.h"

using namespace sonexa;

namespace {
// A sentence of exactly `length` characters ending in a full stop.
std::string sentence(int length, char letter = 'a') {
    // Every sixth character is a space, giving words of five letters: a length of 10 produces
    // "Aaaaa aaa.". The length must be at least 2, because the first letter is written below.
    std::string s;
    while (int(s.size()) < length - 1) s += (s.size() % 6 == 5) ? ' ' : letter;
    // A space at the end would separate the full stop from its word, so it becomes a letter and
    // the length stays the same.
    if (!s.empty() && s.back() == ' ') s.back() = letter;
    s[0] = char(std::toupper(s[0])); // a lower-case start would not begin a new sentence
    return s + ".";
}

std::string repeatCharacter(const std::string& character, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += character;
    return s;
}
} // namespace

TEST(MagpieChunkerTest, BlankTextGivesNoChunks) {
    EXPECT_TRUE(MagpieChunker::chunk("", MagpieLanguage::english).empty());
    EXPECT_TRUE(MagpieChunker::chunk("  \n\t ", MagpieLanguage::english).empty());
    EXPECT_TRUE(MagpieChunker::chunkForStreaming(" \n", MagpieLanguage::english, 50).empty());
}

TEST(MagpieChunkerTest, SizeLimitIsTheEstimateNotTheLength) {
    const std::string fits = sentence(95); // ceil(2.3 * 95) = 219
    const auto one = MagpieChunker::chunk(fits, MagpieLanguage::english);
    ASSERT_EQ(one.size(), 1u);
    // The last value is the pause in milliseconds, 250 after a full stop.
    EXPECT_EQ(one[0], (MagpieTextChunk{fits, 219, 250}));

    // The limit is 220 codes. One character more than above gives 2.3 x 96 = 220.8, rounded up to
    // 221, so the text has to be divided at its comma.
    const std::string tooLong = sentence(47) + ", " + sentence(47, 'b'); // 96 characters, 221
    EXPECT_EQ(MagpieChunker::chunk(tooLong, MagpieLanguage::english).size(), 2u);

    // Mandarin: 7 codes per character, so 31 characters (217) fit and 32 (224) do not.
    const std::string comma = "\uFF0C";
    // Length is counted in characters, not bytes. These 31 characters take 93 bytes in UTF-8,
    // which at 7 codes each would be far over the limit.
    EXPECT_EQ(MagpieChunker::chunk(repeatCharacter("\u4E2D", 15) + comma + repeatCharacter("\u6587", 15),
                                   MagpieLanguage::mandarin).size(), 1u);
    EXPECT_EQ(MagpieChunker::chunk(repeatCharacter("\u4E2D", 15) + comma + repeatCharacter("\u6587", 16),
                                   MagpieLanguage::mandarin).size(), 2u);
}

TEST(MagpieChunkerTest, MergesSentencesByTheirEstimates) {
    struct Case {
        int length;
        int count;
        std::size_t chunks;
    };
    // 10-character sentences merge freely; 35 + 35 (81 + 81 = 162 <= 165) merge; 36 + 36 (166) and
    // 60 + 60 (276 > 220) do not.
    for (const Case& c : {Case{10, 3, 1}, Case{35, 2, 1}, Case{36, 2, 2}, Case{60, 2, 2}}) {
        std::vector<std::string> parts;
        // Each sentence uses its own letter, so the text comparison below would notice a lost or
        // swapped sentence.
        for (int i = 0; i < c.count; ++i) parts.push_back(sentence(c.length, char('a' + i)));
        std::string text;
        for (const auto& p : parts) text += (text.empty() ? "" : " ") + p;
        const auto chunks = MagpieChunker::chunk(text, MagpieLanguage::english);
        EXPECT_EQ(chunks.size(), c.chunks) << c.length << " x " << c.count;
        if (c.chunks == 1) {
            EXPECT_EQ(chunks[0].text, text);
        }
    }
}

TEST(MagpieChunkerTest, PauseFollowsTheLastCharacter) {
    const std::pair<std::string, int> cases[] = {
        {"Why?", 250}, {"\u597D\u3002", 250}, {"one\uFF1B", 80}, {"a, b,", 80}, {"dash\u2014", 100}, {"word", 100}};
    // The last character decides, and it may take several bytes: the Chinese full stop pauses like
    // "?", and the full-width semicolon like a comma. A dash gets the same 100 ms as text without
    // closing punctuation.
    for (const auto& [text, pause] : cases) EXPECT_EQ(MagpieChunker::pauseAfterMs(text), pause) << text;
}

TEST(MagpieChunkerTest, LongClausesSplitAtConnectorsThenWords) {
    // No punctuation: a connector near the middle wins and keeps its words with the second part.
    const std::string left(60, 'x'), right(60, 'y');
    // The clause has 125 characters, an estimate of 288, and is too long for one chunk. Split at
    // the connector, the parts come to 138 and 148, and both fit.
    const std::string clause = left + " and " + right;
    const auto halves = MagpieChunker::splitAtConnector(clause, MagpieChunker::connectors);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(halves[0], left);
    EXPECT_EQ(halves[1], "and " + right);
    // Without a connector the text comes back whole as the only element, so the caller can go on
    // to split by words.
    EXPECT_EQ(MagpieChunker::splitAtConnector("plain", MagpieChunker::connectors), std::vector<std::string>{"plain"});

    // Words only: groups stay within 220 estimated codes and a short tail joins its neighbour.
    std::string words;
    // Forty words of five letters with their spaces make 239 characters, an estimate of 550.
    // Sixteen words are 95 characters, or 219 codes, and a seventeenth would exceed 220.
    for (int i = 0; i < 40; ++i) words += (i ? " " : "") + std::string("word") + char('a' + i % 26);
    const auto groups = MagpieChunker::splitAtWords(words, 2.3);
    ASSERT_GE(groups.size(), 2u);
    std::string rejoined;
    for (const auto& g : groups) {
        // The extra 30 leaves room for a short tail that was joined to the group before it. The
        // chunks from the full path below have to keep to 220 without this allowance.
        EXPECT_LE(MagpieChunker::estimate(g, 2.3), 220 + 30) << g;
        rejoined += (rejoined.empty() ? "" : " ") + g;
    }
    EXPECT_EQ(rejoined, words) << "no word may be lost";
    const auto chunks = MagpieChunker::chunk(words, MagpieLanguage::english);
    for (const auto& c : chunks) EXPECT_LE(c.estimatedCodes, 220);
}

TEST(MagpieChunkerTest, StreamingCutsAShortFirstChunk) {
    const std::string text = "This opening sentence is rather long, and it keeps going on for a while. Then more.";
    const auto regular = MagpieChunker::chunk(text, MagpieLanguage::english);
    const auto streamed = MagpieChunker::chunkForStreaming(text, MagpieLanguage::english, 50);
    ASSERT_GE(streamed.size(), 2u);
    // The first piece ends at the comma, so it gets the comma's pause of 80 ms instead of the 250
    // ms of a finished sentence.
    EXPECT_EQ(streamed[0].pauseAfterMs, 80);
    EXPECT_EQ(streamed[0].text, "This opening sentence is rather long,");
    std::string joined;
    // Joining the pieces with single spaces has to restore the text, so the early cut may neither
    // drop nor repeat a word.
    for (const auto& c : streamed) joined += (joined.empty() ? "" : " ") + c.text;
    EXPECT_EQ(joined, text);

    // A first sentence within the budget streams exactly like whole-text chunking.
    EXPECT_EQ(MagpieChunker::chunkForStreaming("Short one. Another.", MagpieLanguage::english, 50),
              MagpieChunker::chunk("Short one. Another.", MagpieLanguage::english));
    // One long word cannot be cut.
    const std::string word(40, 'z');
    EXPECT_EQ(MagpieChunker::chunkForStreaming(word, MagpieLanguage::english, 50),
              MagpieChunker::chunk(word, MagpieLanguage::english));
    EXPECT_FALSE(regular.empty());
}
