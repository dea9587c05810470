#include "platform/foundation/BoundedJson.h"

#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(BoundedJson, NestingIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::optional<std::size_t> passedAt;
    };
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
    EXPECT_EQ(platform::boundedjson::parse(nested(256)).dump().size(), 513u);
    EXPECT_TRUE(platform::boundedjson::parseOrDiscarded(nested(100000)).is_discarded());
    try {
        platform::boundedjson::parse("{\"error\":" + nested(100000) + "}");
        FAIL() << "a document nested 100000 deep was accepted";
    } catch (const nlohmann::json::parse_error& error) {
        EXPECT_NE(std::string(error.what()).find("nesting deeper than 256"), std::string::npos) << error.what();
        EXPECT_EQ(error.byte, 9u + 256u) << "the brace is the first level, the 256th bracket passes the limit";
    }
    EXPECT_TRUE(platform::boundedjson::parseOrDiscarded("{").is_discarded());
    EXPECT_THROW(platform::boundedjson::parse("nope"), nlohmann::json::parse_error);
}

} // namespace
