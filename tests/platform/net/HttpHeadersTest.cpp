/*
 * Checks that header names match whatever their case, that add() keeps the earlier value, and that
 * set() leaves one.
 */
#include "platform/net/HttpHeaders.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpHeadersTest, NamesIgnoreCaseAndSetReplacesEveryValue) {
    platform::HttpHeaders headers{{"Content-Type", "application/json"}, {"X-Multi", "1"}};
    headers.add("x-multi", "2");
    EXPECT_EQ(headers.get("content-type"), "application/json");
    EXPECT_EQ(headers.get("X-MULTI"), "1");
    EXPECT_EQ(headers.fields().size(), 3u);
    headers.set("X-Multi", "3");
    // Both X-Multi values gave way to one, so three fields became two.
    EXPECT_EQ(headers.fields().size(), 2u);
    EXPECT_EQ(headers.get("x-multi"), "3");
    headers.remove("CONTENT-TYPE");
    EXPECT_FALSE(headers.contains("Content-Type"));
    EXPECT_FALSE(headers.get("Content-Typ"));
}

} // namespace
