/*
 * Checks the JSON helpers against hostile shapes: text nested far past the limit, brackets hidden
 * in strings, and malformed input. Bracket runs built by one helper feed the nesting counter, both
 * parsers, the member splitter and the kind lookup. Both parsers refuse deep text, one by throwing
 * and one with a discarded value, while splitting and kind lookup must still work at 200000
 * levels.
 */
#include "platform/foundation/BoundedJson.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(BoundedJson, NestingIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t limit;
        // Zero-based index of the bracket that goes past the limit, or nothing if none does. In
        // nested(4) with limit 3 that is the fourth bracket, index 3.
        std::optional<std::size_t> passedAt;
    };
    // An escaped quote does not end a string, but the quote after an escaped backslash does.
    // Surplus closing brackets do not take the depth below zero: in "]]]][[" the count starts at
    // index 4, so index 5 passes limit 1.
    const Case cases[] = {
        {nested(3), 3, std::nullopt},
        {nested(4), 3, 3},
        {R"({"a":[{"b":1}]})", 3, std::nullopt},
        {R"({"a":[{"b":[1]}]})", 3, 11},
        {R"(["[[[[", "\"[[[["])", 1, std::nullopt},
        {R"(["\\", [[1]]])", 2, 8},
        {"]]]][[", 1, 5},
        {"", 0, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::boundedjson::nestingLimitPassedAt(c.text, c.limit), c.passedAt) << c.text;
}

TEST(BoundedJson, DeepDocumentsAreRefusedAndShallowOnesParse) {
    // Exactly 256 levels are still accepted: 256 opening brackets, one digit and 256 closing ones
    // make 513.
    EXPECT_EQ(platform::boundedjson::parse(nested(256)).dump().size(), 513u);
    EXPECT_TRUE(platform::boundedjson::parseOrDiscarded(nested(100000)).is_discarded());
    try {
        platform::boundedjson::parse("{\"error\":" + nested(100000) + "}");
        FAIL() << "a document nested 100000 deep was accepted";
    } catch (const nlohmann::json::parse_error& error) {
        EXPECT_NE(std::string(error.what()).find("nesting deeper than 256"), std::string::npos) << error.what();
        // The prefix takes 9 characters, so the 256th bracket is character 265, counted from one.
        EXPECT_EQ(error.byte, 9u + 256u) << "the brace is the first level, the 256th bracket passes the limit";
    }
    EXPECT_TRUE(platform::boundedjson::parseOrDiscarded("{").is_discarded());
    EXPECT_THROW(platform::boundedjson::parse("nope"), nlohmann::json::parse_error);
}

// A document taken member by member: each member's text as written, a part nested at any depth
// among them without building it; text that is not JSON, or no object or array, gives nothing.
TEST(BoundedJson, MembersAreTheTextsOfAnObjectsOrAnArraysParts) {
    using platform::boundedjson::members;
    const auto values = [](const std::optional<std::vector<platform::boundedjson::Member>>& found) {
        std::vector<std::string> texts;
        for (const auto& member : found.value()) texts.emplace_back((member.key.empty() ? "" : member.key + "=") + std::string(member.value));
        return texts;
    };
    // Keys come back unescaped, values untouched with their inner spaces and escapes.
    EXPECT_EQ(values(members(R"({"a": 1, "b" :[ "]", {"c": "\"}" } ] , "d\u0065": null})")),
              (std::vector<std::string>{"a=1", R"(b=[ "]", {"c": "\"}" } ])", "de=null"}));
    EXPECT_EQ(values(members("\xEF\xBB\xBF [ -1.5e3,true,\"x\" ,{} ,[]]\n")),
              (std::vector<std::string>{"-1.5e3", "true", "\"x\"", "{}", "[]"}));
    EXPECT_EQ(values(members("[]")), std::vector<std::string>{});
    EXPECT_EQ(values(members("{ }")), std::vector<std::string>{});
    for (const char* refused : {"", "5", "\"text\"", "[1,", "{\"a\" 1}", "[1] 2", "[01]"})
        EXPECT_FALSE(members(refused)) << refused;

    const std::string deep = nested(200000);
    const std::string text = "[" + deep + ", \"after\"]"; // the members' texts lie in it
    const auto found = members(text);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].value.size(), deep.size());
    EXPECT_EQ((*found)[1].value, "\"after\"");
    // Only the outermost closing bracket is missing, yet no members are returned, not even the
    // complete first one.
    EXPECT_FALSE(members("[" + deep + ", \"after\""));
}

TEST(BoundedJson, KindIsTakenFromTheFirstCharacter) {
    using platform::boundedjson::kindOf;
    EXPECT_EQ(kindOf(" {}"), "object");
    EXPECT_EQ(kindOf(nested(200000)), "array");
    EXPECT_EQ(kindOf("\"a\""), "string");
    EXPECT_EQ(kindOf("-0.5"), "number");
    EXPECT_EQ(kindOf("7"), "number");
    EXPECT_EQ(kindOf("false"), "boolean");
    EXPECT_EQ(kindOf("null"), "null");
    EXPECT_EQ(kindOf(""), "");
    EXPECT_EQ(kindOf("x"), "");
}

} // namespace
