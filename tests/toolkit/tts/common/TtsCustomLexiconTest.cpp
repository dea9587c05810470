/*
 * Checks a pronunciation dictionary read from lines of the form word=phonemes. Text is parsed into
 * entries, and phonemes then looks a word up in steps, from the exact spelling to looser keys. The
 * cases cover the line syntax and its error messages, the order of those steps, merging two
 * dictionaries and reading from disk. A failed lookup gives no value, whereas malformed text
 * throws.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "testing/TempDir.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsCustomLexicon.h"

using namespace sonexa;
using Tokens = std::vector<std::string>;

namespace {
// Returns the message of the parse error, after checking its kind and the prefix that what() adds.
// "no error" stands for text that parsed.
std::string errorOf(const std::string& text) {
    try {
        TtsCustomLexicon::parse(text);
    } catch (const TTSError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
        EXPECT_EQ(std::string(error.what()), "Processing failed: " + error.message());
        return error.message();
    }
    return "no error";
}
} // namespace

TEST(TtsCustomLexiconTest, ParsesEntriesCommentsAndBlankLines) {
    EXPECT_TRUE(TtsCustomLexicon::parse("").isEmpty());
    EXPECT_TRUE(TtsCustomLexicon::parse("# hello=x\n\n   # indented\n \t \n").isEmpty());
    const auto lexicon = TtsCustomLexicon::parse(
        "hello=h\u0259\u02C8lo\u028A\na=b=c\n  New York = nu j\u0254\u0279k  \nword=x#y\nword=z\n");
    EXPECT_EQ(lexicon.phonemes("hello"), (Tokens{"h", "\u0259", "\u02C8", "l", "o", "\u028A"}));
    // The first equals sign separates; later ones belong to the phonemes.
    EXPECT_EQ(lexicon.phonemes("a"), (Tokens{"b", "=", "c"}));
    // Spaces round the word and the phonemes are trimmed, but the one between the two spoken words
    // stays as a token of its own.
    EXPECT_EQ(lexicon.phonemes("New York"), (Tokens{"n", "u", " ", "j", "\u0254", "\u0279", "k"}));
    EXPECT_EQ(lexicon.phonemes("word"), Tokens{"z"}); // the later line wins
    // Three spaces in a row collapse into a single space token.
    EXPECT_EQ(TtsCustomLexicon::splitPhonemes("h\u0259\u02C8lo\u028A   w\u025Dld"),
              (Tokens{"h", "\u0259", "\u02C8", "l", "o", "\u028A", " ", "w", "\u025D", "l", "d"}));
    // Splitting goes by visible character, not by code point: e with its combining accent stays
    // one token.
    EXPECT_EQ(TtsCustomLexicon::splitPhonemes("e\u0301"), Tokens{"e\u0301"});
    EXPECT_EQ(lexicon.phonemes("absent"), std::nullopt);
}

TEST(TtsCustomLexiconTest, ErrorsNameTheLine) {
    // Blank lines are skipped but still counted, so the number matches what an editor shows.
    EXPECT_EQ(errorOf("a=b\n\nhello\n"), "Invalid lexicon format at line 3: missing '=' separator");
    EXPECT_EQ(errorOf("=abc"), "Invalid lexicon format at line 1: empty word");
    EXPECT_EQ(errorOf("a=b\nhello=\n"), "Invalid lexicon format at line 2: empty phonemes for 'hello'");
    EXPECT_EQ(errorOf("a=b\nhello=   \n"), "Invalid lexicon format at line 2: empty phonemes for 'hello'");
    // Every newline character ends a line; CR LF ends one line, not two.
    EXPECT_EQ(errorOf("a=b\r\nhello\r\n"), "Invalid lexicon format at line 2: missing '=' separator");
    EXPECT_EQ(errorOf("a=b\rc=d\u2028hello"), "Invalid lexicon format at line 3: missing '=' separator");
    // In this order the two characters are two line ends with an empty line between them; only CR
    // followed by LF counts as one.
    EXPECT_EQ(errorOf("a=b\n\rhello"), "Invalid lexicon format at line 3: missing '=' separator");
}

TEST(TtsCustomLexiconTest, LooksUpExactlyThenLowerCaseThenNormalised) {
    const auto lexicon = TtsCustomLexicon::parse("Polish=p\npolish=q\ndon't=d\nrock-n-roll=r\n--=x\n\u00C9COLE=e\n");
    EXPECT_EQ(lexicon.phonemes("Polish"), Tokens{"p"});
    // There is no exact entry, so the lower-case key "polish" answers with q. The entry "Polish"
    // has the same lower-case form but gives way to the one already spelled so.
    EXPECT_EQ(lexicon.phonemes("POLISH"), Tokens{"q"});
    EXPECT_EQ(lexicon.phonemes("Don\u2019t"), Tokens{"d"});
    // A typographic apostrophe equals the plain one, but leaving it out does not: normalising
    // keeps apostrophes.
    EXPECT_EQ(lexicon.phonemes("dont"), std::nullopt);
    // Hyphens and spaces both vanish from the normalised key, so the two spellings meet at
    // "rocknroll".
    EXPECT_EQ(lexicon.phonemes("Rock N Roll"), Tokens{"r"});
    EXPECT_EQ(lexicon.phonemes("--"), Tokens{"x"});
    // "-" and "--" both normalise to an empty key. Such a key must match nothing, or any
    // punctuation would find the entry for "--".
    EXPECT_EQ(lexicon.phonemes("-"), std::nullopt);
    EXPECT_EQ(lexicon.phonemes("\u00E9cole"), Tokens{"e"});
    EXPECT_EQ(lexicon.phonemes("E\u0301COLE"), Tokens{"e"}); // canonically equivalent to the entry
    EXPECT_EQ(TtsCustomLexicon::normalizedKey("U.S.A."), "usa");
    EXPECT_EQ(TtsCustomLexicon::normalizedKey("\u00C9COLE"), "\u00E9cole");
    EXPECT_EQ(TtsCustomLexicon::normalizedKey("--"), "");

    // Neither spelling is the lower-case key: the one that sorts first answers.
    const auto upper = TtsCustomLexicon::parse("POLISH=u\nPolish=p\n");
    // "POLISH" sorts before "Polish" because capital O comes before small o, so the winner does
    // not depend on the order of the lines.
    EXPECT_EQ(upper.phonemes("polish"), Tokens{"u"});
    EXPECT_EQ(upper.lowercaseEntries().at("polish"), Tokens{"u"});
}

TEST(TtsCustomLexiconTest, MergedLetsTheOtherLexiconWin) {
    const auto base = TtsCustomLexicon::initEntries({{"a", {"1"}}, {"b", {"2"}}});
    const auto other = TtsCustomLexicon::initEntries({{"b", {"3"}}, {"C", {"4"}}});
    const auto merged = base.merged(other);
    EXPECT_EQ(merged.phonemes("a"), Tokens{"1"});
    EXPECT_EQ(merged.phonemes("b"), Tokens{"3"});
    // The entry is spelled "C"; the lower-case step still finds it after merging.
    EXPECT_EQ(merged.phonemes("c"), Tokens{"4"});
    // Three and not four, since the shared word "b" is replaced rather than added.
    EXPECT_EQ(merged.entries().size(), 3u);
    EXPECT_TRUE(TtsCustomLexicon::initEmpty().isEmpty());
}

TEST(TtsCustomLexiconTest, ReadsFiles) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "lexicon.txt", "# mine\r\ntomato=t\u0259\r\n");
    EXPECT_EQ(TtsCustomLexicon::initContentsOf(dir / "lexicon.txt").phonemes("Tomato"), (Tokens{"t", "\u0259"}));
    // A lone E9 byte is é in Latin-1 but malformed in UTF-8. The file is refused with the same
    // exception type as one that does not exist.
    testsupport::writeFile(dir / "latin1.txt", "caf\xE9=k\n");
    EXPECT_THROW(TtsCustomLexicon::initContentsOf(dir / "latin1.txt"), std::filesystem::filesystem_error);
    EXPECT_THROW(TtsCustomLexicon::initContentsOf(dir / "absent.txt"), std::filesystem::filesystem_error);
}
