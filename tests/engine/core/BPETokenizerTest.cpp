/*
 * Tests a byte-level BPE tokenizer from definition to text and back. Most tests use one tokenizer
 * built in memory from the fixture's JSON, whose template wraps encoded text in two leading
 * control tokens and one end token. The helper functions strip that frame so that cases can list
 * bare ids. The load tests write definitions to temporary folders instead, to cover the optional
 * configuration file and the errors for malformed input.
 */
#include "engine/core/BPETokenizer.h"

#include "testing/TempDir.h"
#include "TokenizerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace auralex {
namespace {

using testsupport::TokenizerFixture;

// The cut at 50257 takes out the end token, the template's tokens and the other added tokens in
// one go, wherever they stand, and keeps the order of the rest.
std::vector<int64_t> withoutControlTokens(std::vector<int64_t> ids) {
    std::erase_if(ids, [](int64_t id) { return id >= 50257; });
    return ids;
}

// The ids between the template's two leading tokens and its end token.
std::vector<int64_t> withoutFrame(const std::vector<int64_t>& ids) {
    // Works by position, not by value, so a control token inside the text survives, as the "<|en|>
    // Hello" case needs. Fewer than three ids cannot hold the frame and come back unchanged.
    return ids.size() < 3 ? ids : std::vector<int64_t>(ids.begin() + 2, ids.end() - 1);
}

class BPETokenizerTest : public ::testing::Test {
protected:
    BPETokenizer tokenizer{TokenizerFixture::tokenizerJSON()};
};

// Decoding is checked twice: without the control tokens the exact input must return, including
// runs of spaces, newlines and tabs, and with them the frame appears as literal text. Decoding
// therefore does not hide control tokens by itself.
TEST_F(BPETokenizerTest, RoundTripsTextAndFramesItWithTheTemplateTokens) {
    const std::string texts[] = {
        "Hallo Welt, schöne Grüße aus Köln!",
        "日本語のテキストです。こんにちは",
        " Hello world",
        "  several   spaces\n\nand\ttabs ",
        "it's we'll they'd 12345 a1",
        "emoji 👋🏽 and \xEF\xBF\xBD",
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::vector<int64_t> ids = tokenizer.encode(text);
        // An empty text still encodes to the three frame tokens. The check has to be an ASSERT
        // because the lines below index into the ids.
        ASSERT_GE(ids.size(), 3u);
        EXPECT_EQ(ids[0], 50258);
        EXPECT_EQ(ids[1], 50363);
        EXPECT_EQ(ids.back(), 50257);
        EXPECT_EQ(tokenizer.decode(withoutControlTokens(ids)), text);
        EXPECT_EQ(tokenizer.decode(ids), "<|startoftranscript|><|notimestamps|>" + text + "<|endoftext|>");
    }
}

// Each case shows one limit on merging. "  Hello" splits into " " and " Hello", so the first space
// stays a single byte token and the second becomes part of the merged word.
TEST_F(BPETokenizerTest, AppliesMergesWithinPreTokenizedWords) {
    struct Case {
        std::string text;
        std::vector<int64_t> ids;
    };
    const Case cases[] = {
        {" Hello", {TokenizerFixture::hello}},
        // Without the leading space the last merge does not apply.
        {"Hello", {'H', TokenizerFixture::ello}},
        // The whitespace run leaves its last space to the following word.
        {"  Hello", {' ', TokenizerFixture::hello}},
        // Letters and digits are separate words, so "a1" is never merged.
        {"a1", {'a', '1'}},
        {" Hello Hello", {TokenizerFixture::hello, TokenizerFixture::hello}},
        // Added tokens inside the text are matched before anything else.
        {"<|en|> Hello", {50259, TokenizerFixture::hello}},
        {"\xEF\xBF\xBD", {TokenizerFixture::replacement}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(withoutFrame(tokenizer.encode(c.text)), c.ids);
    }
}

// Merges are found by their pair alone where one pair's text begins another's ("a b", "a bc",
// "ab c") and where a symbol's bytes lie above the space ("Ã" and "¶" are the bytes of "ö").
TEST(BPETokenizerMergeTest, FindsEachPairAmongPairsThatShareTheirBeginning) {
    const nlohmann::json vocab = {{"a", 0}, {"b", 1}, {"c", 2}, {"bc", 3}, {"abc", 4}, {"ab", 5},
                                  {"Ã", 6}, {"¶", 7}, {"Ã¶", 8}, {"x", 9}, {"Ã¶x", 10}};
    // The position in this list is the merge's rank, and the lowest rank applies first. For "abc"
    // both "b c" and "a b" are possible; "b c" comes earlier and gives a, bc, which "a bc" then
    // joins to id 4. If "a b" went first, the path would run over "ab c" instead.
    const nlohmann::json merges = {"b c", "a b", "a bc", "ab c", "Ã ¶", "Ã¶ x"};
    // This definition has no post_processor, so encode adds no frame and its result can be
    // compared without stripping.
    const BPETokenizer tokenizer(nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}});
    struct Case {
        std::string text;
        std::vector<int64_t> ids;
    };
    // "cab" stops at c, ab because no merge joins that pair, giving 2, 5. "xö" gives 9, 8, since
    // the only merge with x expects it after "Ã¶", not before.
    const Case cases[] = {
        {"abc", {4}}, // "b c" first, then "a bc"
        {"ab", {5}},
        {"bca", {3, 0}},
        {"cab", {2, 5}},
        {"\xC3\xB6", {8}},
        {"\xC3\xB6x", {10}},
        {"x\xC3\xB6", {9, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text), c.ids);
        EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    }
}

// In the fixture's vocabulary a single byte's id is the byte's own value, so the cases can spell
// out broken UTF-8 directly. A cut-off sequence becomes one replacement character however many of
// its bytes are present: E3 alone and E3 81 both give a single U+FFFD.
TEST_F(BPETokenizerTest, DecodesBrokenUtf8AsReplacementCharacters) {
    struct Case {
        std::vector<int64_t> ids;
        std::string text;
    };
    // "こ" is E3 81 93.
    const Case cases[] = {
        {{0xE3, 0x81}, "\uFFFD"},
        {{0xE3}, "\uFFFD"},
        {{0xE3, 0x81, 0x93}, "こ"},
        {{TokenizerFixture::hello, 0xE3}, " Hello\uFFFD"},
        {{0xE3, 0x81, TokenizerFixture::hello}, "\uFFFD Hello"},
        {{0xFF, 'a'}, "\uFFFDa"},
        // A control token between the bytes of a character breaks it.
        {{0xE3, 0x81, 50259, 0x93}, "\uFFFD<|en|>\uFFFD"},
        // Unknown ids are skipped.
        {{999999, 'a'}, "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text);
}

// Lookups use the vocabulary's own spelling, where "Ġ" stands for a leading space, so " Hello" is
// found as "ĠHello". A token or id the fixture does not have gives nullopt, not an exception or an
// unknown-token id.
TEST_F(BPETokenizerTest, LooksUpTokensBothWays) {
    EXPECT_EQ(tokenizer.convertTokenToId("<|en|>"), 50259);
    EXPECT_EQ(tokenizer.convertTokenToId("ĠHello"), TokenizerFixture::hello);
    EXPECT_EQ(tokenizer.convertTokenToId("<|nospeech|>"), std::nullopt);
    EXPECT_EQ(tokenizer.convertIdToToken(50363), "<|notimestamps|>");
    EXPECT_EQ(tokenizer.convertIdToToken(TokenizerFixture::world), "Ġworld");
    EXPECT_EQ(tokenizer.convertIdToToken(123456), std::nullopt);
}

TEST(BPETokenizerLoadTest, ReadsTheFolderAndHonoursTheConfiguration) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "tokenizer.json", TokenizerFixture::tokenizerJSON().dump());
    // At this point there is no tokenizer_config.json, and loading still works: the file is
    // optional and no space is put before the text.
    EXPECT_EQ(withoutControlTokens(BPETokenizer::load(dir.path())->encode("Hello")),
              (std::vector<int64_t>{'H', TokenizerFixture::ello}));

    // The configuration changes two things. The prefix space turns "Hello" into " Hello", so the
    // last merge applies and one id replaces two, and added_tokens_decoder adds a token at 50400
    // that tokenizer.json lacks.
    testsupport::writeFile(dir / "tokenizer_config.json",
                           R"({"add_prefix_space": true, "added_tokens_decoder": {"50400": {"content": "<|extra|>"}}})");
    const auto configured = BPETokenizer::load(dir.path());
    EXPECT_EQ(withoutControlTokens(configured->encode("Hello")), (std::vector<int64_t>{TokenizerFixture::hello}));
    EXPECT_EQ(configured->convertTokenToId("<|extra|>"), 50400);
    EXPECT_EQ(configured->decode({50400, 'a'}), "<|extra|>a");
}

// Each row spoils one part of an otherwise valid definition, so the error can only come from that
// part. Messages are compared as substrings, which leaves their remaining wording free to change.
TEST(BPETokenizerLoadTest, MalformedDefinitionsGiveErrorsNamingTheProblem) {
    using nlohmann::json;
    // Takes a new copy of the fixture's definition on each call, so one row's change does not leak
    // into another, and returns it as file text.
    auto with = [](const std::function<void(json&)>& change) {
        json data = TokenizerFixture::tokenizerJSON();
        change(data);
        return data.dump();
    };
    struct Case {
        std::string tokenizerJSON;
        // An empty string means that no tokenizer_config.json is written.
        std::string config;
        std::string message;
    };
    const Case cases[] = {
        {"{\"model\": ", "", "tokenizer.json is not valid JSON"},
        {"[]", "", "not an object"},
        {with([](json& d) { d.erase("model"); }), "", "missing \"model\""},
        {with([](json& d) { d["model"].erase("merges"); }), "", "missing \"model.merges\""},
        {with([](json& d) { d["model"]["vocab"] = json::array(); }), "", "\"model.vocab\" must map tokens to ids"},
        {with([](json& d) { d["model"]["vocab"]["x"] = "seven"; }), "", "vocabulary entry \"x\""},
        {with([](json& d) { d["model"]["merges"].push_back("abc"); }), "", "merge 8 is neither"},
        {with([](json& d) { d["model"]["type"] = "WordPiece"; }), "", "unsupported model type \"WordPiece\""},
        {with([](json& d) { d["added_tokens"].push_back({{"content", "<|x|>"}}); }), "", "added token 14 needs"},
        {with([](json& d) { d["pre_tokenizer"] = {{"type", "Whitespace"}}; }), "", "unsupported pre_tokenizer \"Whitespace\""},
        {with([](json& d) { d["normalizer"] = {{"type", "NFKC"}}; }), "", "unsupported normalizer \"NFKC\""},
        {with([](json& d) { d["decoder"] = {{"type", "WordPiece"}}; }), "", "unsupported decoder"},
        {with([](json& d) { d["post_processor"]["single"][0]["SpecialToken"]["id"] = "<|nothing|>";
                            d["post_processor"]["special_tokens"].erase("<|startoftranscript|>"); }),
         "", "unknown token \"<|nothing|>\""},
        {with([](json&) {}), "[1]", "tokenizer_config.json: the document is not an object"},
        {with([](json&) {}), R"({"add_prefix_space": "yes"})", "\"add_prefix_space\" must be true or false"},
        {with([](json&) {}), R"({"added_tokens_decoder": {"x1": {"content": "a"}}})", "key \"x1\" is not an id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testsupport::TempDir dir;
        testsupport::writeFile(dir / "tokenizer.json", c.tokenizerJSON);
        if (!c.config.empty()) testsupport::writeFile(dir / "tokenizer_config.json", c.config);
        try {
            // Only TokenizerError is caught; a raw JSON or library exception would escape and fail
            // the test, so the reader has to translate such errors into its own type.
            BPETokenizer::load(dir.path());
            ADD_FAILURE() << "loaded a malformed tokenizer";
        } catch (const TokenizerError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }

    // Here tokenizer.json itself is missing, which must give the same error type as a malformed
    // one.
    testsupport::TempDir empty;
    EXPECT_THROW(BPETokenizer::load(empty.path()), TokenizerError);
}

// A model folder from a repository is outside input: nesting a hundred thousand deep would overflow
// the stack in the copies the reader makes, so it is refused as the tokenizer's own error.
TEST(BPETokenizerLoadTest, DeeplyNestedDefinitionsAreRefused) {
    // The brackets balance, so the text is valid JSON and only its depth can be the reason for
    // refusal.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string plain = TokenizerFixture::tokenizerJSON().dump();
    // Edits the text instead of a JSON value, so the test itself never builds or copies the deep
    // structure. The member goes in right after the first match, and its trailing comma separates
    // it from the member that follows.
    auto inserted = [&](const std::string& after, const std::string& member) {
        std::string text = plain;
        const auto at = text.find(after);
        text.insert(at + after.size(), member + ",");
        return text;
    };
    // One definition nests at the top level and the other inside the model object, so a depth
    // check on just one of these places would not pass.
    const std::string definitions[] = {
        inserted("{", "\"normalizer\":" + deep),
        inserted("\"model\":{", "\"unk_token\":" + deep),
    };
    for (const std::string& definition : definitions) {
        testsupport::TempDir dir;
        testsupport::writeFile(dir / "tokenizer.json", definition);
        try {
            BPETokenizer::load(dir.path());
            ADD_FAILURE() << "loaded a tokenizer nested 100000 deep";
        } catch (const TokenizerError& error) {
            EXPECT_NE(std::string(error.what()).find("nesting deeper than 256"), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace auralex
