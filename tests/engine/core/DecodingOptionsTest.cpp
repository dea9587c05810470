/*
 * Builds decoding options, sends them through JSON and back, and checks two things derived from
 * them: the temperature schedule and the fallback decision for a window's scores. Cases go through
 * optionsWith, which edits a default Arguments value before construction, so a case states just
 * its differences from the defaults. The JSON failure checks start from the serialized defaults
 * and damage one key of a copy, so a JSONCodingError can be tied to that key. Full documents are
 * compared with golden files, which have to change together with the options that produce them.
 */
#include "engine/core/DecodingFallback.h"
#include "engine/core/JSONCoding.h"
#include "engine/core/DecodingOptions.h"

#include "testing/TempDir.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace auralex {
namespace {

using Json = nlohmann::ordered_json;

// Trailing newlines are dropped because dump() writes none, so a golden file may end with a
// newline and still compare equal. The empty() test comes first since back() on an empty string is
// undefined.
std::string golden(const std::string& name) {
    std::string text = testsupport::readFile(testsupport::sourceDir() / "tests/engine/core/golden" / name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

using Arguments = DecodingOptions::Arguments;

// The change has to run before construction: the constructed options fill in values left out of
// Arguments, such as detectLanguage, from what the other fields hold.
DecodingOptions optionsWith(const std::function<void(Arguments&)>& change) {
    Arguments arguments;
    change(arguments);
    return DecodingOptions(arguments);
}

// These values mirror decoding_options_custom.json; changing one here needs the same change there.
DecodingOptions customOptions() {
    return optionsWith([](Arguments& a) {
        a.verbose = true;
        a.task = DecodingTask::translate;
        a.language = "de";
        a.temperature = 0.1f;
        a.temperatureIncrementOnFallback = 0.3f;
        a.temperatureFallbackCount = 2;
        a.sampleLength = 100;
        a.topK = 3;
        a.usePrefillPrompt = false; // and detectLanguage left out: true
        a.usePrefillCache = false;
        a.skipSpecialTokens = true;
        a.withoutTimestamps = true;
        a.wordTimestamps = true;
        a.maxInitialTimestamp = 1.5f;
        a.maxWindowSeek = 480000;
        // 0.5 and 12.25 are exact in binary and 30.1 is not, so the list covers both kinds of
        // float in the written text.
        a.clipTimestamps = {0.5f, 12.25f, 30.1f};
        a.windowClipTime = 0.5f;
        a.promptTokens = std::vector<int64_t>{50361, 400};
        a.prefixTokens = std::vector<int64_t>{};
        a.suppressBlank = true;
        a.supressTokens = std::vector<int64_t>{1, 2};
        // The default is 2.4, so this clears a set threshold. Reading the document must leave it
        // absent and not put the default back.
        a.compressionRatioThreshold = std::nullopt;
        a.logProbThreshold = -0.8f;
        a.firstTokenLogProbThreshold = std::nullopt;
        a.noSpeechThreshold = std::nullopt;
        a.concurrentWorkerCount = 4;
        a.chunkingStrategy = ChunkingStrategy::vad;
    });
}

TEST(DecodingOptionsTest, JsonMatchesGoldenFilesAndReadsBack) {
    const std::pair<DecodingOptions, const char*> cases[] = {
        {DecodingOptions(), "decoding_options_default.json"},
        {customOptions(), "decoding_options_custom.json"},
    };
    for (const auto& [options, file] : cases) {
        SCOPED_TRACE(file);
        const Json json = options;
        // ordered_json keeps keys in insertion order, so comparing the text pins the order of the
        // keys as well as their values.
        EXPECT_EQ(json.dump(2), golden(file));
        // Decoding starts from the file's text and not from the value just encoded, so an error
        // shared by writer and reader can't hide itself.
        EXPECT_EQ(Json::parse(golden(file)).get<DecodingOptions>(), options);
        // The plain document kind reads and writes the same form.
        EXPECT_EQ(nlohmann::json(options).get<DecodingOptions>(), options);
    }
}

// Left out, detectLanguage is false under the defaults and true once usePrefillPrompt is off. A
// value given explicitly wins in both directions.
TEST(DecodingOptionsTest, InitialiserFillsTheArgumentsLeftOut) {
    EXPECT_FALSE(DecodingOptions().detectLanguage);
    EXPECT_TRUE(optionsWith([](Arguments& a) { a.usePrefillPrompt = false; }).detectLanguage);
    EXPECT_FALSE(optionsWith([](Arguments& a) { a.usePrefillPrompt = false; a.detectLanguage = false; }).detectLanguage);
    EXPECT_TRUE(optionsWith([](Arguments& a) { a.detectLanguage = true; }).detectLanguage);
    EXPECT_TRUE(DecodingOptions().supressTokens.empty());
    EXPECT_EQ(DecodingOptions().concurrentWorkerCount, 16);
    EXPECT_EQ(optionsWith([](Arguments& a) { a.concurrentWorkerCount = 2; }).concurrentWorkerCount, 2);
}

TEST(DecodingOptionsTest, DecodingIsStrictAboutRequiredKeysOnly) {
    const Json defaults = DecodingOptions();
    for (const char* key : {"verbose", "task", "detectLanguage", "supressTokens", "concurrentWorkerCount", "clipTimestamps"}) {
        // A fresh copy per round keeps the other keys in place, so the error can only concern the
        // one erased.
        Json json = defaults;
        json.erase(key);
        // A try block and not EXPECT_THROW, because the kind and the message are inspected too;
        // the message has to name the missing key.
        try {
            json.get<DecodingOptions>();
            ADD_FAILURE() << "decoded without " << key;
        } catch (const JSONCodingError& error) {
            EXPECT_EQ(error.kind(), JSONCodingError::Kind::keyNotFound);
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }

    // Missing thresholds stay absent; unknown keys, the double-p spelling among them, are ignored.
    Json json = defaults;
    json.erase("noSpeechThreshold");
    json.erase("logProbThreshold");
    json["supressTokens"] = {7};
    json["suppressTokens"] = {8, 9};
    json["somethingElse"] = true;
    const auto decoded = json.get<DecodingOptions>();
    EXPECT_EQ(decoded.noSpeechThreshold, std::nullopt);
    EXPECT_EQ(decoded.logProbThreshold, std::nullopt);
    // This key stayed in the document, and 2.4 must come back as the very same float after passing
    // through JSON.
    EXPECT_EQ(decoded.compressionRatioThreshold, 2.4f);
    // The list under the double-p key is neither merged in nor preferred: 8 and 9 don't show up.
    EXPECT_EQ(decoded.supressTokens, std::vector<int64_t>{7});

    struct Bad {
        const char* key;
        Json value;
    };
    // No value is converted to fit: 1 is not taken as true and 2.5 is not cut to 2. A task given
    // as a bare string fails because a task is stored as an object, such as {"transcribe":{}}.
    const Bad wrongTypes[] = {{"verbose", 1}, {"topK", 2.5}, {"temperature", "hot"}, {"language", 3}, {"task", "transcribe"}};
    for (const Bad& bad : wrongTypes) {
        Json broken = defaults;
        broken[bad.key] = bad.value;
        EXPECT_THROW(broken.get<DecodingOptions>(), JSONCodingError) << bad.key;
    }
}

// Token ids are integers like the scalar fields: 1.5 is no token, and 5e117 fits no 64-bit integer
// (converting it is undefined behaviour).
TEST(DecodingOptionsTest, TokenListsTakeIntegersOnly) {
    const Json defaults = DecodingOptions();
    struct Bad {
        const char* key;
        Json value;
        // A fragment searched for in the message. Elements count from 0, so the 1.5 in {1, 1.5} is
        // reported as element 1.
        const char* found;
    };
    // 18446744073709551615 is 2^64 - 1, an integer but above the int64_t maximum; a plain cast
    // would turn it into -1, so the range counts as well as the type. A lone 7 is not read as a
    // list of one.
    const Bad cases[] = {
        {"promptTokens", Json::array({1, 1.5}), "key \"promptTokens\" element 1: expected an integer"},
        {"prefixTokens", Json::array({5e117}), "key \"prefixTokens\" element 0: expected an integer"},
        {"supressTokens", Json::array({"7"}), "key \"supressTokens\" element 0: expected an integer"},
        {"supressTokens", Json::array({18446744073709551615ULL}), "element 0: expected an integer"},
        {"supressTokens", 7, "key \"supressTokens\": expected an array"},
        {"topK", 1.5, "key \"topK\": expected an integer"},
        {"topK", 18446744073709551615ULL, "key \"topK\": expected an integer"},
    };
    for (const Bad& bad : cases) {
        Json broken = defaults;
        broken[bad.key] = bad.value;
        try {
            broken.get<DecodingOptions>();
            ADD_FAILURE() << bad.key << " = " << bad.value.dump() << " was taken";
        } catch (const JSONCodingError& error) {
            EXPECT_EQ(error.kind(), JSONCodingError::Kind::typeMismatch);
            EXPECT_NE(std::string(error.what()).find(bad.found), std::string::npos) << error.what();
        }
    }
    // Zero and negative integers are accepted: decoding checks that an id is a 64-bit integer, not
    // that it is a plausible token.
    Json fine = defaults;
    fine["promptTokens"] = {50258, 0, -1};
    EXPECT_EQ(fine.get<DecodingOptions>().promptTokens, (std::vector<int64_t>{50258, 0, -1}));
}

// A task is an object whose single known key names the case and whose value is an object, while a
// chunking strategy is a plain string.
TEST(DecodingOptionsTest, TaskAndChunkingStrategyForms) {
    EXPECT_EQ(Json(DecodingTask::translate).dump(), R"({"translate":{}})");
    EXPECT_EQ(Json::parse(R"({"translate":{}})").get<DecodingTask>(), DecodingTask::translate);
    EXPECT_EQ(Json::parse(R"({"transcribe":{},"other":1})").get<DecodingTask>(), DecodingTask::transcribe);
    // Unknown keys don't count: "other" beside "transcribe" was fine above, but alone it leaves
    // zero known keys and fails just as {} does. Two known keys fail with the same message.
    for (const char* text : {R"({"transcribe":{},"translate":{}})", R"({})", R"({"other":{}})"}) {
        try {
            Json::parse(text).get<DecodingTask>();
            ADD_FAILURE() << text;
        } catch (const JSONCodingError& error) {
            EXPECT_EQ(error.kind(), JSONCodingError::Kind::typeMismatch);
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    EXPECT_THROW(Json::parse(R"({"translate":1})").get<DecodingTask>(), JSONCodingError);

    for (ChunkingStrategy strategy : allChunkingStrategies) {
        EXPECT_EQ(Json(Json(strategy).dump()).get<std::string>(), Json(strategy).dump());
        EXPECT_EQ(Json::parse(Json(strategy).dump()).get<ChunkingStrategy>(), strategy);
    }
    EXPECT_EQ(Json(ChunkingStrategy::vad).dump(), "\"vad\"");
    // Matching is case-sensitive, and neither an empty string nor a number falls back to some
    // strategy.
    for (const char* text : {"\"VAD\"", "\"Vad\"", "\"\"", "1"}) {
        EXPECT_THROW(Json::parse(text).get<ChunkingStrategy>(), JSONCodingError) << text;
    }
}

// Entry i is the start temperature plus i increments, for i from 0 to the fallback count, so a
// count of 5 gives six entries. A count of zero or below still gives the start temperature.
TEST(DecodingOptionsTest, TemperatureScheduleIsComputedInHalfPrecision) {
    struct Case {
        float temperature;
        float increment;
        int64_t fallbackCount;
        std::vector<double> expected;
    };
    // In the last case 0.0999755859375 + 0.300048828125 = 0.4000244140625 lies midway between the
    // halves 0.39990234375 and 0.400146484375, and the tie goes to the even one, 0.39990234375.
    const Case cases[] = {
        // half(0.2) = 0.199951171875; 3 * that = 0.599853515625 lies halfway between two halves
        // and rounds to the even one, 0.599609375; 5 * that rounds up to 1.
        {0.0f, 0.2f, 5, {0.0, 0.199951171875, 0.39990234375, 0.599609375, 0.7998046875, 1.0}},
        {0.0f, 0.2f, 0, {0.0}},
        {0.0f, 0.2f, -3, {0.0}},
        // The sum is rounded again: half(0.1) + half(0.3).
        {0.1f, 0.3f, 1, {0.0999755859375, 0.39990234375}},
    };
    for (const Case& c : cases) {
        const auto schedule = optionsWith([&](Arguments& a) {
                                  a.temperature = c.temperature;
                                  a.temperatureIncrementOnFallback = c.increment;
                                  a.temperatureFallbackCount = c.fallbackCount;
                              }).temperatureSchedule();
        // ASSERT stops the test on a length mismatch; the loop below would otherwise index past
        // the end of the expected list.
        ASSERT_EQ(schedule.size(), c.expected.size());
        // A double holds any half-precision value exactly, so the comparison needs no tolerance.
        for (size_t i = 0; i < schedule.size(); ++i) EXPECT_EQ(static_cast<double>(schedule[i]), c.expected[i]) << i;
    }
}

// The rules run in a fixed order and the first that applies decides: first token, silence,
// compression ratio, average log probability. Several cases break more than one rule to pin that
// order.
TEST(DecodingFallbackTest, RuleTestsInOrder) {
    const DecodingOptions defaults;
    const DecodingOptions noThresholds = optionsWith([](Arguments& a) {
        a.compressionRatioThreshold = a.logProbThreshold = a.firstTokenLogProbThreshold = a.noSpeechThreshold = std::nullopt;
    });
    // Ordered comparisons with NaN are false, so a score that couldn't be computed triggers no
    // rule. Rewriting a check in negated form would reverse that.
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        // Refers to the two locals above, which outlive the table.
        const DecodingOptions& options;
        // Already decided by the caller, so it leads to a fallback even when the options hold no
        // thresholds at all.
        bool firstTokenTooLow;
        float noSpeech, compression, avgLogProb;
        std::optional<DecodingFallback> expected;
    };
    // The comparisons are strict. With the defaults, 0.7 counts as silence but 0.6 doesn't, 2.41
    // is too repetitive but 2.4 isn't, and -1.01 is too unlikely but -1.0 isn't. Silence is the
    // one result that carries false.
    const Case cases[] = {
        {"a good window", defaults, false, 0.1f, 1.5f, -0.5f, std::nullopt},
        {"first token too low", defaults, true, 0.9f, 3.0f, -2.0f, DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {"first token too low without thresholds", noThresholds, true, 0, 0, 0, DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {"silence wins over compression", defaults, false, 0.7f, 3.0f, -2.0f, DecodingFallback{false, "silence"}},
        {"repetitive text", defaults, false, 0.6f, 2.41f, -2.0f, DecodingFallback{true, "compressionRatioThreshold"}},
        {"unlikely text", defaults, false, 0.1f, 2.4f, -1.01f, DecodingFallback{true, "logProbThreshold"}},
        {"equal to the thresholds", defaults, false, 0.6f, 2.4f, -1.0f, std::nullopt},
        {"nothing set", noThresholds, false, 0.99f, 99.0f, -99.0f, std::nullopt},
        {"NaN never triggers", defaults, false, nan, nan, nan, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodingFallback::make(c.options, c.firstTokenTooLow, c.noSpeech, c.compression, c.avgLogProb), c.expected)
            << c.name;
    }
}

} // namespace
} // namespace auralex
