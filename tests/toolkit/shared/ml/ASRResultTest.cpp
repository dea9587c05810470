/*
 * Checks how a transcription result goes to JSON and back, how its speed factor is computed and
 * how a copy with new text is made. fullResult() gives values to the optional members, while a
 * default ASRResult leaves them unset, and the tests work between these two extremes. Encoding
 * leaves out an optional that is not set; decoding insists on four base keys and accepts that the
 * others are missing.
 */
#include <nlohmann/json.hpp>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/shared/ml/ASRResult.h"

using namespace sonexa;

namespace {

ASRResult fullResult() {
    ASRResult result;
    result.text = "hello world";
    // The confidences 0.75, 0.5 and 0.25 are exact in binary, so a float widened to double prints
    // short in JSON; 0.1f would come out as 0.10000000149011612.
    result.confidence = 0.75f;
    result.duration = 10;
    result.processingTime = 0.5;
    result.tokenTimings = std::vector<TokenTiming>{{"▁hello", 7, 0.8, 0.88, 0.5f}, {"token_9", 9, 1.0, 1.08, 0.25f}};
    result.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 20, 64, std::nullopt};
    result.ctcDetectedTerms = std::vector<std::string>{"Parlora"};
    // Set but empty is not the same as unset: the key is still written and has to survive the
    // round trip.
    result.ctcAppliedTerms = std::vector<std::string>{};
    return result;
}

} // namespace

TEST(ASRResultTest, JsonKeysAndRoundTrip) {
    ASRResult bare;
    bare.text = "a";
    // ordered_json keeps insertion order, so the key lists compared below fix the order of writing
    // as well; plain nlohmann::json would sort the keys by name.
    auto keysOf = [](const nlohmann::ordered_json& json) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : json.items()) keys.push_back(key);
        return keys;
    };
    std::vector<std::string> keys = keysOf(bare.toJSON());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime"}));

    const ASRResult full = fullResult();
    keys = keysOf(full.toJSON());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime", "tokenTimings",
                                              "performanceMetrics", "ctcDetectedTerms", "ctcAppliedTerms"}));
    const auto timing = full.toJSON()["tokenTimings"][0];
    EXPECT_EQ(timing.dump(), R"({"token":"▁hello","tokenId":7,"startTime":0.8,"endTime":0.88,"confidence":0.5})");
    // Parsing into plain json sorts the keys, so this also shows that decoding goes by key and not
    // by position.
    EXPECT_EQ(ASRResult::fromJSON(nlohmann::json::parse(full.toJSON().dump())), full);
    EXPECT_EQ(ASRResult::fromJSON(nlohmann::json::parse(bare.toJSON().dump())), bare);
}

TEST(ASRResultTest, DecodingRequiresTheFourKeysAndTheirKinds) {
    const auto only = nlohmann::json::parse(R"({"text":"t","confidence":0.5,"duration":2,"processingTime":1})");
    const ASRResult decoded = ASRResult::fromJSON(only);
    EXPECT_EQ(decoded.text, "t");
    EXPECT_FALSE(decoded.tokenTimings || decoded.performanceMetrics || decoded.ctcDetectedTerms ||
                 decoded.ctcAppliedTerms);
    // A tokenId of 1.5 needs an explicit check in the decoder, because the library's own
    // conversion to an integer would quietly cut it to 1.
    const char* broken[] = {
        R"({"text":"t","confidence":0.5,"duration":2})",
        R"({"confidence":0.5,"duration":2,"processingTime":1})",
        R"({"text":1,"confidence":0.5,"duration":2,"processingTime":1})",
        R"({"text":"t","confidence":"high","duration":2,"processingTime":1})",
        R"({"text":"t","confidence":0.5,"duration":2,"processingTime":1,"tokenTimings":[{"token":"a"}]})",
        R"({"text":"t","confidence":0.5,"duration":2,"processingTime":1,"tokenTimings":[{"token":"a","tokenId":1.5,"startTime":0,"endTime":1,"confidence":1}]})",
        R"({"text":"t","confidence":0.5,"duration":2,"processingTime":1,"ctcAppliedTerms":[1]})",
        R"([1,2])",
    };
    // These texts are all valid JSON, so parse() succeeds and the exception has to come from
    // fromJSON.
    for (const char* text : broken)
        EXPECT_THROW(ASRResult::fromJSON(nlohmann::json::parse(text)), nlohmann::json::exception) << text;
}

TEST(ASRResultTest, RealTimeFactorAndReplacingText) {
    ASRResult result = fullResult();
    // The factor is duration over processing time: 10 / 0.5 = 20. A time of zero has to give
    // positive infinity, not an error.
    EXPECT_FLOAT_EQ(result.rtfx(), 20.0f);
    result.processingTime = 0;
    EXPECT_TRUE(std::isinf(result.rtfx()) && result.rtfx() > 0);

    const ASRResult original = fullResult();
    // Both term lists come from the arguments and are not merged with the old ones: the original's
    // applied list is set but empty, and passing nullopt leaves it unset in the copy.
    const ASRResult replaced = original.replacingText("new", std::vector<std::string>{"x"}, std::nullopt);
    EXPECT_EQ(replaced.text, "new");
    EXPECT_EQ(replaced.ctcDetectedTerms, std::vector<std::string>{"x"});
    EXPECT_FALSE(replaced.ctcAppliedTerms);
    EXPECT_EQ(replaced.tokenTimings, original.tokenTimings);
    EXPECT_EQ(replaced.performanceMetrics, original.performanceMetrics);
    EXPECT_EQ(replaced.confidence, original.confidence);
    EXPECT_EQ(replaced.duration, original.duration);
    EXPECT_EQ(replaced.processingTime, original.processingTime);

    ASRResult bare;
    const ASRResult bareReplaced = bare.replacingText("b", std::nullopt, std::nullopt);
    EXPECT_FALSE(bareReplaced.tokenTimings);
    EXPECT_FALSE(bareReplaced.performanceMetrics);
}
