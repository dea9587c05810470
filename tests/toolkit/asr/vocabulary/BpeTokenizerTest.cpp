/*
 * Checks how tokenizer.json is loaded and how text becomes BPE pieces and ids. Small JSON
 * documents are built in memory, written to a temporary folder and loaded from there, so each test
 * runs the same path as a real model folder. Text is normalised and split into characters, merged
 * by rule rank, then mapped to ids. The last tests cover the CTC wrapper, which forwards encoding
 * to the BPE tokenizer and turns its loading errors into its own error type.
 */
#include "toolkit/asr/vocabulary/BpeTokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/TempDir.h"
#include "toolkit/asr/vocabulary/CtcTokenizer.h"
#include "tests/toolkit/shared/TestHelpers.h"

namespace sonexa {
namespace {

using nlohmann::json;
using Pieces = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;

// The word marker: it stands in front of the text and in place of each space, so "Hello World"
// yields two of them.
const std::string M = "\u2581";

// With added left null the added_tokens key is absent altogether, which is a different input from
// an empty list or a value of the wrong type.
json tokenizerDocument(const json& vocab, const json& merges, const json& added = nullptr) {
    json document = {{"version", "1.0"}, {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    if (!added.is_null()) document["added_tokens"] = added;
    return document;
}

// Overwrites the folder's tokenizer.json on every call, so one TempDir serves many documents as
// long as each is loaded right after it is written.
std::shared_ptr<const BpeTokenizer> loadDocument(const testsupport::TempDir& dir, const json& document) {
    testsupport::writeFile(dir / "tokenizer.json", document.dump());
    return BpeTokenizer::load(dir.path());
}

// Turns the outcome into text. A call that does not throw gives "no error", so a missing exception
// shows up as a failed string comparison.
template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(BpeTokenizerTest, NormalisesLowercasesAndMarksWords) {
    testsupport::TempDir dir;
    const auto tokenizer = loadDocument(dir, tokenizerDocument(json::object(), json::array()));
    // Without merge rules every character stays a piece of its own, and empty text still yields
    // the marker.
    EXPECT_EQ(tokenizer->pieces("Hello World"), (Pieces{M, "h", "e", "l", "l", "o", M, "w", "o", "r", "l", "d"}));
    EXPECT_EQ(tokenizer->pieces(""), (Pieces{M}));
    // A tab is no space: it stays; compatibility forms fold (the "ﬁ" ligature becomes f, i).
    EXPECT_EQ(tokenizer->pieces("a\tb"), (Pieces{M, "a", "\t", "b"}));
    EXPECT_EQ(tokenizer->pieces("\uFB01"), (Pieces{M, "f", "i"}));
    // A letter with a combining accent is one character.
    EXPECT_EQ(tokenizer->pieces("e\u0301"), (Pieces{M, "\u00e9"}));
}

TEST(BpeTokenizerTest, MergesByRankLeftmostFirstAcrossWordMarkers) {
    testsupport::TempDir dir;
    struct Case {
        json merges;
        std::string text;
        Pieces expected;
    };
    // A merge changes which pairs exist next. With "b c" ranked first, "abc" becomes a, bc, and
    // the pair (a, b) is gone. In the last case, letting the later "x y" replace the first would
    // rank "y z" ahead and give x, yz.
    const std::vector<Case> cases = {
        {json::array({"a a"}), "aaa", {M, "aa", "a"}},
        {json::array({"a a"}), "aaaa", {M, "aa", "aa"}},
        // The lower rank wins even when its pair lies further right.
        {json::array({"b c", "a b"}), "abc", {M, "a", "bc"}},
        {json::array({"a b", "b c"}), "abc", {M, "ab", "c"}},
        // Merges run across the word marker once the rule exists.
        {json::array({"o " + M, "o" + M + " w"}), "go west", {M, "g", "o" + M + "w", "e", "s", "t"}},
        // "ab" cannot be split and is skipped; "a b c" gives (a, "b c").
        {json::array({"ab", "a b c", M + " a"}), "ab", {M + "a", "b"}},
        // A duplicated pair keeps its first rank.
        {json::array({"x y", "y z", "x y"}), "xyz", {M, "xy", "z"}},
    };
    for (const Case& c : cases) {
        const auto tokenizer = loadDocument(dir, tokenizerDocument(json::object(), c.merges));
        EXPECT_EQ(tokenizer->pieces(c.text), c.expected) << c.merges.dump() << " " << c.text;
    }
    // A rule is split at its first space only, and "ab", having none, is dropped rather than
    // failing the load.
    const auto spaced = loadDocument(dir, tokenizerDocument(json::object(), json::array({"ab", "a b c", "c d"})));
    EXPECT_EQ(spaced->merges(), (std::vector<std::pair<std::string, std::string>>{{"a", "b c"}, {"c", "d"}}));
}

TEST(BpeTokenizerTest, IdLookupPrefersAddedTokensThenUnknown) {
    testsupport::TempDir dir;
    // "x" is in both tables with different ids, so the lookup order shows. Added entries lacking
    // an id or a content are skipped, and for the repeated "y" the later id wins.
    const json vocab = {{M + "h", 5}, {"i", 6}, {"x", 7}, {"<unk>", 1}};
    const json added = json::array({{{"content", "x"}, {"id", 99}},
                                    {{"content", "bad"}},
                                    {{"id", 3}},
                                    {{"content", "y"}, {"id", 40}},
                                    {{"content", "y"}, {"id", 41}}});
    const auto tokenizer = loadDocument(dir, tokenizerDocument(vocab, json::array({M + " h"}), added));
    // "Hix" is lowercased to marker, h, i, x. The merge joins marker and h into id 5, i is 6, and
    // x takes 99 from the added tokens instead of 7.
    EXPECT_EQ(tokenizer->encode("Hix"), (Ids{5, 6, 99}));
    EXPECT_EQ(tokenizer->tokenId("y"), 41);
    EXPECT_EQ(tokenizer->tokenId("q"), 1);

    const auto addedUnknown = loadDocument(
        dir, tokenizerDocument(vocab, json::array(), json::array({{{"content", "<unk>"}, {"id", 2}}})));
    EXPECT_EQ(addedUnknown->tokenId("q"), 2);
    // An added_tokens value that is no array counts as empty. With no unknown token in either
    // table the id is 0, so the marker and b both map to 0 around a = 4.
    const auto noUnknown = loadDocument(dir, tokenizerDocument({{"a", 4}}, json::array(), "not an array"));
    EXPECT_TRUE(noUnknown->addedTokens().empty());
    EXPECT_EQ(noUnknown->encode("ab"), (Ids{0, 4, 0}));
}

TEST(BpeTokenizerTest, LoadingErrorsNameTheFault) {
    testsupport::TempDir dir;
    auto failure = [&](const json& document) {
        return errorText([&] { loadDocument(dir, document); });
    };
    // Each document starts out valid and has a single fault, so a message can only come from that
    // fault.
    json unigram = tokenizerDocument(json::object(), json::array());
    unigram["model"]["type"] = "Unigram";
    json pairMerges = tokenizerDocument(json::object(), json::array({json::array({"a", "b"})}));
    json noMerges = tokenizerDocument(json::object(), json::array());
    noMerges["model"].erase("merges");
    json badVocab = tokenizerDocument({{"a", "one"}}, json::array());
    json noType = tokenizerDocument(json::object(), json::array());
    noType["model"].erase("type");
    EXPECT_EQ(failure(json::array()), "Invalid JSON: Root is not a dictionary");
    EXPECT_EQ(failure(json::object()), "Missing required field: model");
    EXPECT_EQ(failure(noType), "Missing required field: model.type");
    EXPECT_EQ(failure(unigram), "Unsupported tokenizer type: Unigram. Only 'BPE' is supported.");
    // Wrongly typed content is reported like a missing field: a vocabulary id given as a string,
    // and merges given as two-element arrays instead of "a b" strings.
    EXPECT_EQ(failure(badVocab), "Missing required field: model.vocab");
    EXPECT_EQ(failure(pairMerges), "Missing required field: model.merges");
    EXPECT_EQ(failure(noMerges), "Missing required field: model.merges");

    testsupport::TempDir empty;
    try {
        BpeTokenizer::load(empty.path());
        FAIL() << "loaded without a file";
    } catch (const BpeTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), BpeTokenizer::Error::Kind::fileNotFound);
        EXPECT_EQ(e.errorDescription(), "tokenizer.json not found at " + (empty / "tokenizer.json").string());
    }
    // Broken JSON syntax is not converted to the tokenizer's own error; the parser's exception
    // reaches the caller.
    testsupport::writeFile(dir / "tokenizer.json", "{ not json");
    EXPECT_THROW(BpeTokenizer::load(dir.path()), nlohmann::json::parse_error);
}

// A missing file keeps its message under the wrapper's own kind, while the unsupported type
// becomes initializationFailed with a prefix before the original text.
TEST(CtcTokenizerTest, WrapsLoadingErrorsAndForwardsEncoding) {
    testsupport::TempDir empty;
    try {
        CtcTokenizer::load(empty.path());
        FAIL() << "loaded without a file";
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        EXPECT_EQ(e.errorDescription(), "tokenizer.json not found at " + (empty / "tokenizer.json").string());
    }
    testsupport::TempDir dir;
    json unigram = tokenizerDocument(json::object(), json::array());
    unigram["model"]["type"] = "Unigram";
    testsupport::writeFile(dir / "tokenizer.json", unigram.dump());
    try {
        CtcTokenizer::load(dir.path());
        FAIL() << "loaded a Unigram tokenizer";
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::initializationFailed);
        EXPECT_EQ(e.errorDescription(),
                  "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: Unigram. Only 'BPE' is supported.");
    }
    testsupport::writeFile(dir / "tokenizer.json", tokenizerDocument({{M + "a", 3}, {"b", 4}}, json::array({M + " a"})).dump());
    const CtcTokenizer tokenizer = CtcTokenizer::load(dir.path());
    // "AB" becomes marker, a, b; the merge gives marker + a = 3, and b is 4.
    EXPECT_EQ(tokenizer.encode("AB"), (Ids{3, 4}));
    EXPECT_EQ(tokenizer.encode("AB"), tokenizer.bpeTokenizer().encode("AB"));
}

TEST(CtcTokenizerTest, DefaultFolderIsTheSmallCtcModelFolder) {
    testsupport::ScopedEnv data("XDG_DATA_HOME", "/tmp/parlora-data");
    EXPECT_EQ(CtcTokenizer::defaultModelDirectory(),
              std::filesystem::path("/tmp/parlora-data/Sonexa/Models/parakeet-ctc-110m-coreml"));
}

} // namespace
} // namespace sonexa
