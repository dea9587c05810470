/*
 * Feeds hand-made model descriptions to the layer-key and Mimi-key discovery and checks which
 * feature names come back, in what order, and with which error text. No model file is loaded: the
 * helpers turn name and shape pairs into descriptions, so a test controls what discovery can see.
 * Names are deliberately listed out of order and mixed with unrelated features, because the
 * results must follow numbers and shapes rather than the order of insertion.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/pocket/PocketTtsLayerKeys.h"
#include "toolkit/tts/pocket/PocketTtsMimiKeys.h"

namespace sonexa {
namespace {

using Shape = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;
// 512 positions of 16 × 64 values in two halves, the shape by which the cache outputs below are
// described.
const Shape cache{2, 1, 512, 16, 64};

// Sets the name and the shape constraint and leaves the other fields at their defaults. The shape
// is taken by value so that it can be moved in.
platform::MLFeatureDescription array(const std::string& name, Shape shape) {
    platform::MLFeatureDescription feature;
    feature.name = name;
    platform::MLMultiArrayConstraint constraint;
    constraint.shape = std::move(shape);
    feature.multiArrayConstraint = constraint;
    return feature;
}

// Features are keyed by name, so a repeated name would overwrite the earlier one and lower the
// count that discovery sees.
platform::MLModelDescription outputs(const std::vector<std::pair<std::string, Shape>>& features) {
    platform::MLModelDescription description;
    for (const auto& [name, shape] : features) description.outputDescriptionsByName[name] = array(name, shape);
    return description;
}

// Six caches and six one-element outputs are hidden among other features. Plain text order would
// put new_cache_11_out before new_cache_3_out and var_100 before var_12, which would tie a layer
// to another layer's state.
TEST(PocketTtsKeyDiscoveryTest, OrdersCachesAndPositionsByTheirNumbers) {
    auto description = outputs({{"new_cache_11_out", cache}, {"new_cache_9_out", cache}, {"new_cache_3_out", cache},
                                {"new_cache_1_out", cache}, {"new_cache_5_out", cache}, {"new_cache_7", cache},
                                {"var_12", {1}}, {"var_3", {1}}, {"pos", {1}}, {"var_100", {1}}, {"var_7", {1}},
                                {"x9", {1}}, {"hidden", {1, 1, 1024}}, {"eos", {1, 1, 1}}, {"other", {3}}});
    // A feature without an array constraint has no shape to look at; discovery has to pass over
    // it.
    platform::MLFeatureDescription scalar;
    scalar.name = "nonarray";
    scalar.type = platform::MLFeatureType::int64;
    description.outputDescriptionsByName["nonarray"] = scalar;
    const auto keys = PocketTtsLayerKeys::discover(description, true, 6, "flowlm_step");
    // new_cache_7 has no underscore after its number, so it goes last instead of between 5 and 9.
    EXPECT_EQ(keys.cacheKeys, (Strings{"new_cache_1_out", "new_cache_3_out", "new_cache_5_out", "new_cache_9_out",
                                       "new_cache_11_out", "new_cache_7"}));
    // The number at the end decides and the prefix does not: x9 stands between var_7 and var_12. A
    // name without digits, pos, comes last.
    EXPECT_EQ(keys.positionKeys, (Strings{"var_3", "var_7", "x9", "var_12", "var_100", "pos"}));
    EXPECT_EQ(keys.transformerOut, "hidden");
    EXPECT_EQ(keys.eosLogit, "eos");

    // The same description still holds hidden and eos, but with the flag off they are not
    // reported.
    const auto cond = PocketTtsLayerKeys::discover(description, false, 6, "cond_step");
    EXPECT_FALSE(cond.transformerOut);
    EXPECT_FALSE(cond.eosLogit);

    // The expected keys fit (number − 1) / 2 in integer division: 2 gives 0 and −3 gives −2. A
    // missing number, or one too large for 64 bits, gives INT64_MAX and therefore sorts last.
    EXPECT_EQ(PocketTtsLayerKeys::cacheKey("new_cache_2_x"), 0);
    EXPECT_EQ(PocketTtsLayerKeys::cacheKey("new_cache_-3_x"), -2);
    EXPECT_EQ(PocketTtsLayerKeys::cacheKey("new_cache__x"), INT64_MAX);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("v99999999999999999999"), INT64_MAX);
}

// Each case breaks one count and compares the whole message, which carries the step name and the
// numbers found.
TEST(PocketTtsKeyDiscoveryTest, CountMismatchesAreNamed) {
    std::vector<std::pair<std::string, Shape>> features;
    for (int i = 0; i < 6; ++i) features.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_o", cache});
    for (int i = 0; i < 5; ++i) features.push_back({"var_" + std::to_string(i), {1}});
    try {
        PocketTtsLayerKeys::discover(outputs(features), false, 6, "cond_step");
        FAIL();
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        EXPECT_STREQ(error.what(), "PocketTTS layer-key discovery on cond_step: 6 cache outputs but 5 position outputs");
    }
    // Dropping one cache leaves five caches and five positions. They agree with each other, so the
    // comparison with the expected six has to catch it.
    features.erase(features.begin());
    try {
        PocketTtsLayerKeys::discover(outputs(features), false, 6, "cond_step");
        FAIL();
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        EXPECT_STREQ(error.what(), "PocketTTS layer-key discovery on cond_step: expected 6 cache outputs, found 5");
    }
    // The single layer is complete here; the missing [1, 1, 1] output is the sole cause, and the
    // message tells which of the two was found.
    features = {{"new_cache_1_o", cache}, {"var_1", {1}}, {"hidden", {1, 1, 1024}}};
    try {
        PocketTtsLayerKeys::discover(outputs(features), true, 1, "flowlm_step");
        FAIL();
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        EXPECT_EQ(error.kind(), PocketTtsLayerKeys::DiscoveryError::Kind::missingFlowLMOutputs);
        EXPECT_STREQ(error.what(), "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    }
}

// attn0_cache pairs by name although its shapes differ, [9] against [1, 2, 3]. The _prev inputs
// have no output of their own name and are matched by equal shape.
TEST(PocketTtsKeyDiscoveryTest, PairsMimiStatesByNameThenShape) {
    auto description = outputs({{"audio", {1, 1, 1920}}, {"attn0_cache", {9}}, {"out_17", {1, 512, 6}},
                                {"state_40", {1, 64, 2}}, {"state_8", {1, 64, 2}}});
    description.inputDescriptionsByName = {{"latent", array("latent", {1, 32})},
                                           {"attn0_cache", array("attn0_cache", {1, 2, 3})},
                                           {"conv0_prev", array("conv0_prev", {1, 512, 6})},
                                           {"res1_conv0_prev", array("res1_conv0_prev", {1, 64, 2})},
                                           {"res0_conv0_prev", array("res0_conv0_prev", {1, 64, 2})},
                                           {"extra", array("extra", {4})}};
    const auto keys = PocketTtsMimiKeys::discover(description);
    // res0 and res1 share the shape [1, 64, 2]. Inputs go in name order and outputs in number
    // order, so state_8 goes to res0 and state_40 to res1; text order would swap them.
    EXPECT_EQ(keys.audioOutput, "audio");
    EXPECT_EQ(keys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"attn0_cache", "attn0_cache"},
                                                                            {"conv0_prev", "out_17"},
                                                                            {"res0_conv0_prev", "state_8"},
                                                                            {"res1_conv0_prev", "state_40"}}));
    // The count includes extra, which has a shape but no matching output and so no place in the
    // mapping.
    EXPECT_EQ(keys.stateShapes.size(), 5u);
    EXPECT_FALSE(keys.stateShapes.contains("latent"));

    // One output is left for two inputs of the same shape. res0 takes state_8, and the error names
    // res1.
    description.outputDescriptionsByName.erase("state_40");
    try {
        PocketTtsMimiKeys::discover(description);
        FAIL();
    } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
        EXPECT_STREQ(error.what(), "PocketTTS Mimi decoder: no output of shape [1, 64, 2] for state input 'res1_conv0_prev'");
    }
    // state_40 is still absent, yet the expected message is about the audio output, so that check
    // has to come before the pairing of states.
    description.outputDescriptionsByName.erase("audio");
    try {
        PocketTtsMimiKeys::discover(description);
        FAIL();
    } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
        EXPECT_STREQ(error.what(), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    }
}

} // namespace
} // namespace sonexa
