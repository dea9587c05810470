/*
 * Drives the phoneme, character and Mandarin tokenizers directly, then the tokenizer that picks
 * one by language and turns its ids into a padded, masked sequence. Vocabularies are small JSON
 * files written to a temporary directory before a load, with ids chosen so that an expected list
 * can be worked out by hand and shows which lookup path was taken. A loaded tokenizer is then
 * compared by the ids it returns, or a failed load by its error kind or exact message. File writes
 * and loads must stay in the order shown, because several tests change the directory between two
 * loads.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/TempDir.h"
#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/magpie/MagpieCharTokenizer.h"
#include "toolkit/tts/magpie/MagpieMandarinTokenizer.h"
#include "toolkit/tts/magpie/MagpiePhonemeTokenizer.h"
#include "toolkit/tts/magpie/MagpieTokenizer.h"

using namespace sonexa;
using Ids = std::vector<std::int32_t>;
using nlohmann::json;

namespace {

void writeJson(const std::filesystem::path& path, const json& value) { testsupport::writeFile(path, value.dump()); }

// English vocabulary: letters A-Z are 1..26, space 30, comma 31, apostrophe 32, phonemes from 40.
json englishVocabulary() {
    json v = json::object();
    for (char c = 'A'; c <= 'Z'; ++c) v[std::string(1, c)] = c - 'A' + 1;
    v[" "] = 30;
    v[","] = 31;
    v["'"] = 32;
    v["HH"] = 40;
    v["AH"] = 41;
    v["EL"] = 42;
    v["OW"] = 43;
    v["\u0259"] = 50;
    v["o\u028A"] = 51;
    return v;
}

// HELLO is the sole dictionary word, so other English words in these tests have to take the
// letter-by-letter path.
void writeEnglish(const std::filesystem::path& dir) {
    writeJson(dir / "english_phoneme_token2id.json", englishVocabulary());
    writeJson(dir / "english_phoneme_phoneme_dict.json", {{"HELLO", {"HH", "AH", "EL", "OW"}}});
}

MagpieSynthesisOptions withIpa(bool allow) {
    MagpieSynthesisOptions options;
    options.allowIpaOverride = allow;
    return options;
}

} // namespace

TEST(MagpiePhonemeTokenizerTest, SplitsWordsAndSeparators) {
    using Piece = MagpiePhonemeTokenizer::Piece;
    EXPECT_EQ(MagpiePhonemeTokenizer::splitPieces("HELLO, WORLD"),
              (std::vector<Piece>{{true, "HELLO"}, {false, ","}, {false, " "}, {true, "WORLD"}}));
    // The apostrophe ends a word and is a piece of its own, which lets it be looked up under its
    // own id instead of being lost inside a word.
    EXPECT_EQ(MagpiePhonemeTokenizer::splitPieces("DON'T"),
              (std::vector<Piece>{{true, "DON"}, {false, "'"}, {true, "T"}}));
    // Tab and newline each turn into one space piece. Runs are not collapsed, so the count of
    // separators survives.
    EXPECT_EQ(MagpiePhonemeTokenizer::splitPieces("A\t\nB"),
              (std::vector<Piece>{{true, "A"}, {false, " "}, {false, " "}, {true, "B"}}));
}

TEST(MagpiePhonemeTokenizerTest, EnglishUsesTheDictionaryAndSpellsTheRest) {
    testsupport::TempDir dir;
    writeEnglish(dir.path());
    const auto tokenizer = MagpiePhonemeTokenizer::load(MagpieLanguage::english, dir.path());
    // hello -> phonemes, comma and space ids, world spelled in capitals.
    EXPECT_EQ(tokenizer.encode("Hello, world"), (Ids{40, 41, 42, 43, 31, 30, 23, 15, 18, 12, 4}));
    // DON and T are not in the dictionary, so they are spelled: D 4, O 15, N 14, then the
    // apostrophe 32 and T 20.
    EXPECT_EQ(tokenizer.encode("don't"), (Ids{4, 15, 14, 32, 20}));
    EXPECT_EQ(tokenizer.encode("a  b"), (Ids{1, 30, 30, 2}));
    // An empty override still yields one space id, unlike the character tokenizer, which yields
    // nothing.
    EXPECT_EQ(tokenizer.encodeIpa({}), (Ids{30}));
    // The first token is in the vocabulary, so the failure has to come from the second, and the
    // message must name that one.
    try {
        (void)tokenizer.encodeIpa({"\u0259", "zz"});
        FAIL() << "unknown IPA token accepted";
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.kind(), MagpieError::Kind::invalidConstants);
        EXPECT_STREQ(error.what(), "Magpie constants invalid: IPA override token 'zz' is not in en token2id map");
    }
}

TEST(MagpiePhonemeTokenizerTest, GermanSpellsHeteronymsAndKeepsCase) {
    testsupport::TempDir dir;
    // X occurs in neither spelling, so id 9 in a result means that the dictionary was used, while
    // 1 to 4 mean that the word was spelled.
    writeJson(dir / "german_phoneme_token2id.json", {{"M", 1}, {"o", 2}, {"d", 3}, {"e", 4}, {"m", 5}, {"X", 9}});
    writeJson(dir / "german_phoneme_phoneme_dict.json", {{"Mode", {"X"}}, {"mode", {"X", "X"}}});
    const auto plain = MagpiePhonemeTokenizer::load(MagpieLanguage::german, dir.path());
    // The two entries differ only in case and give 9 against 9, 9. Folding case, as English does,
    // would merge them.
    EXPECT_EQ(plain.encode("Mode"), (Ids{9}));
    EXPECT_EQ(plain.encode("mode"), (Ids{9, 9}));
    // The one-element brace list becomes the JSON array ["Mode"]. The first load ran without this
    // file, which shows that it is optional.
    writeJson(dir / "german_phoneme_heteronyms.json", {"Mode"});
    const auto withHeteronyms = MagpiePhonemeTokenizer::load(MagpieLanguage::german, dir.path());
    // A listed heteronym skips its dictionary entry, since one fixed pronunciation could be the
    // wrong one, and is spelled as M 1, o 2, d 3, e 4.
    EXPECT_EQ(withHeteronyms.encode("Mode"), (Ids{1, 2, 3, 4}));
    // A broken heteronym file costs nothing but the list.
    testsupport::writeFile(dir / "german_phoneme_heteronyms.json", "{not json");
    EXPECT_EQ(MagpiePhonemeTokenizer::load(MagpieLanguage::german, dir.path()).encode("Mode"), (Ids{9}));
}

TEST(MagpieCharTokenizerTest, LooksUpUserPerceivedCharactersUnderCanonicalEquivalence) {
    testsupport::TempDir dir;
    // Only the precomposed form is in the table. A lookup by code point would miss the bare e and
    // its combining accent and return 8, 8, 7 for the first string below.
    writeJson(dir / "french_chartokenizer_token2id.json", {{"\u00E9", 7}, {"t", 8}});
    const auto french = MagpieCharTokenizer::load(MagpieLanguage::french, dir.path());
    EXPECT_EQ(french.encode("te\u0301t\u00E9?"), (Ids{8, 7, 8, 7})); // decomposed and precomposed e-acute
    EXPECT_TRUE(french.encode("???").empty());
    EXPECT_TRUE(french.encodeIpa({}).empty());

    // Hindi: consonant and vowel sign form one character; separate code points alone do not match.
    writeJson(dir / "hindi_chartokenizer_token2id.json", {{"\u0915", 1}, {"\u093F", 2}});
    const auto hindi = MagpieCharTokenizer::load(MagpieLanguage::hindi, dir.path());
    // Both code points have ids, yet the pair is looked up as one character, is not found and is
    // dropped without an error.
    EXPECT_TRUE(hindi.encode("\u0915\u093F").empty());
    EXPECT_EQ(hindi.encode("\u0915"), (Ids{1}));
}

TEST(MagpieCharTokenizerTest, RefusesBrokenVocabularies) {
    testsupport::TempDir dir;
    try {
        (void)MagpieCharTokenizer::load(MagpieLanguage::french, dir.path());
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(),
                     "Tokenizer data missing for french_chartokenizer_token2id: french_chartokenizer_token2id.json");
    }
    // 4294967296 is 2 to the power 32. Cut down to 32 bits it would become 0, a plausible id, so
    // the range has to be checked before narrowing.
    writeJson(dir / "french_chartokenizer_token2id.json", {{"a", 4294967296LL}});
    try {
        (void)MagpieCharTokenizer::load(MagpieLanguage::french, dir.path());
        FAIL() << "an id past 32 bits was accepted";
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.kind(), MagpieError::Kind::invalidConstants);
    }
}

TEST(MagpieMandarinTokenizerTest, LongestPhraseMatchTonesAndLetters) {
    testsupport::TempDir dir;
    // The readings differ in tone on purpose: ni2 comes from the three-character phrase and ni3
    // from the two-character one, so the tone id shows which entry matched. The character table's
    // hao4 marks the fallback in the same way.
    writeJson(dir / "mandarin_pypinyin_phrase_dict.json",
              {{"\u4F60\u597D", {"ni3", "hao3"}}, {"\u4F60\u597D\u5417", {"ni2", "hao3", "ma"}}, {"\u4F60", {"xx"}}});
    writeJson(dir / "mandarin_pypinyin_char_dict.json", {{"\u4F60", {"ni3"}}, {"\u597D", {"hao4"}}});
    writeJson(dir / "mandarin_phoneme_pinyin_dict.json", {{"ni", {"n", "i"}}, {"hao", {"h", "ao"}}});
    writeJson(dir / "mandarin_phoneme_tone_dict.json", {{"2", "#2"}, {"3", "#3"}, {"4", "#4"}});
    writeJson(dir / "mandarin_phoneme_ascii_letter_dict.json", {{"a", "A"}, {"b", "B"}});
    // "ma" is a whole entry here and has no pinyin split, and "b" is present while its mapped form
    // "B" is not. These are the two fallbacks tested below.
    writeJson(dir / "mandarin_phoneme_token2id.json",
              {{"n", 1}, {"i", 2}, {"h", 3}, {"ao", 4}, {"#2", 12}, {"#3", 13}, {"#4", 14}, {"ma", 20}, {"A", 30},
               {"b", 31}, {"\u3002", 40}});
    // Trace for the three-character phrase: ni2 gives 1, 2 and tone 12, hao3 gives 3, 4 and tone
    // 13, and ma has no tone digit and gives 20.
    const auto t = MagpieMandarinTokenizer::load(dir.path());
    // The length counts characters, not bytes; the longest phrase takes nine bytes in UTF-8.
    EXPECT_EQ(t.maxPhraseLength, 3);
    // Three characters take the longest phrase; the toneless syllable falls back on the vocabulary.
    EXPECT_EQ(t.encode("\u4F60\u597D\u5417"), (Ids{1, 2, 12, 3, 4, 13, 20}));
    // Two characters take the two-character phrase; a lone character uses the character table.
    EXPECT_EQ(t.encode("\u4F60\u597D"), (Ids{1, 2, 13, 3, 4, 13}));
    EXPECT_EQ(t.encode("\u597D\u3002"), (Ids{3, 4, 14, 40}));
    // Letters map through the table, else the letter itself; others are dropped.
    EXPECT_EQ(t.encode("abc"), (Ids{30, 31}));
    // Override tokens go straight to the id table, with no pinyin or tone step.
    EXPECT_EQ(t.encodeIpa({"n", "i"}), (Ids{1, 2}));
}

TEST(MagpieMandarinTokenizerTest, MissingRequiredTablesAreNamed) {
    testsupport::TempDir dir;
    // The directory is empty, so the message also fixes which required table is reported first.
    try {
        (void)MagpieMandarinTokenizer::load(dir.path());
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Tokenizer data missing for mandarin: mandarin_phoneme_pinyin_dict.json");
    }
}

TEST(MagpieTokenizerTest, AppendsEosPadsAndLimitsTo256) {
    // Neither construction nor appendEos needs the directory to exist; 99 serves as the
    // end-of-sequence id.
    MagpieTokenizer tokenizer("/nonexistent", 99);
    const auto empty = tokenizer.appendEos({});
    EXPECT_EQ(empty.realLength, 1);
    EXPECT_EQ(empty.paddedIds[0], 99);
    EXPECT_EQ(empty.mask[0], 1.0f);
    EXPECT_EQ(empty.mask[1], 0.0f);
    ASSERT_EQ(empty.paddedIds.size(), 256u);

    // 255 ids plus the end id fill the 256 slots exactly, so no padding is left and the whole mask
    // is 1.
    const auto full = tokenizer.appendEos(Ids(255, 7));
    EXPECT_EQ(full.realLength, 256);
    EXPECT_EQ(full.paddedIds.back(), 99);
    EXPECT_EQ(std::count(full.mask.begin(), full.mask.end(), 1.0f), 256);

    // A sequence that already ends in the end id does not get a second one; otherwise this would
    // count 257 and be refused.
    Ids endsWithEos(256, 7);
    endsWithEos.back() = 99;
    EXPECT_EQ(tokenizer.appendEos(endsWithEos).realLength, 256);
    // The same length without the end id needs one more slot. The reported 257 includes it.
    try {
        (void)tokenizer.appendEos(Ids(256, 7));
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Text produced 257 tokens; Magpie accepts at most 256.");
    }
}

TEST(MagpieTokenizerTest, EncodesIpaSectionsBetweenTextSegments) {
    testsupport::TempDir dir;
    writeEnglish(dir.path());
    MagpieTokenizer tokenizer(dir.path(), 99);
    const auto withIpaIds = tokenizer.tokenize("Say |\u0259 o\u028A| now", MagpieLanguage::english, withIpa(true));
    // "Say " gives 19, 1, 25, 30, and the section gives 50 and 51, split at its inner space. The
    // text has one space before the bar, so the other 30 there is inserted. The rest is " now" and
    // the end id.
    const Ids expected{19, 1, 25, 30, 30, 50, 51, 30, 14, 15, 23, 99};
    // Cutting at realLength keeps the padding out of the comparison.
    EXPECT_EQ(Ids(withIpaIds.paddedIds.begin(), withIpaIds.paddedIds.begin() + withIpaIds.realLength), expected);
    // With overrides off the bars are ordinary (unknown) characters and the IPA letters are spelled.
    const auto plain = tokenizer.tokenize("|x|", MagpieLanguage::english, withIpa(false));
    EXPECT_EQ(Ids(plain.paddedIds.begin(), plain.paddedIds.begin() + plain.realLength), (Ids{24, 99}));
}

TEST(MagpieTokenizerTest, AFailedLoadIsRetriedOnceTheFilesArrive) {
    testsupport::TempDir dir;
    MagpieTokenizer tokenizer(dir.path(), 99);
    // This failure must not be remembered for the language, or the load after the files arrive
    // would fail too.
    EXPECT_THROW((void)tokenizer.tokenize("hi", MagpieLanguage::english, withIpa(true)), MagpieError);
    writeEnglish(dir.path());
    const auto first = tokenizer.languageTokenizer(MagpieLanguage::english);
    // With the vocabulary gone a new load could not succeed, so the next call has to return the
    // tokenizer already held.
    std::filesystem::remove(dir / "english_phoneme_token2id.json");
    EXPECT_EQ(tokenizer.languageTokenizer(MagpieLanguage::english), first) << "a loaded language is kept";
}
