/*
 * Checks the wrappers that hand named arrays to a model and read named arrays back. An input holds
 * its arrays as fields and answers for them by exact name; typed arrays given to it are first
 * turned into arrays of the same element type. An output sits on top of a feature provider, either
 * one it is given or one made from its arrays, and looks its results up there by name. The array
 * helper makes small arrays that can be told apart, and expectAnswers runs the common check of
 * names and values.
 */
#include "engine/core/AudioEncoderInput.h"
#include "engine/core/AudioEncoderOutput.h"
#include "engine/core/MelSpectrogramInput.h"
#include "engine/core/MelSpectrogramOutput.h"
#include "engine/core/TextDecoderCachePrefillInput.h"
#include "engine/core/TextDecoderCachePrefillOutput.h"
#include "engine/core/TextDecoderInput.h"
#include "engine/core/TextDecoderOutput.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLError.h"

#include <gtest/gtest.h>

namespace auralex {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Names = std::set<std::string>;

// Holds value and value + 1 in shape {1, 2}, so array(4) reads back as 4 and 5. Small whole
// numbers like these are exact in float16.
std::shared_ptr<MLMultiArray> array(double value, MLMultiArrayDataType type = MLMultiArrayDataType::float16) {
    auto made = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 2}, type);
    made->setValue(int64_t{0}, value);
    made->setValue(int64_t{1}, value + 1);
    return made;
}

// Each name the provider lists answers with the array given for it; near misses answer nothing.
void expectAnswers(const platform::MLFeatureProvider& provider,
                   const std::map<std::string, std::shared_ptr<MLMultiArray>>& expected) {
    Names names;
    for (const auto& [name, array] : expected) {
        names.insert(name);
        const auto value = provider.featureValue(name);
        // ASSERT leaves this helper, not the calling test, and keeps the dereference below from
        // touching an empty value.
        ASSERT_TRUE(value) << name;
        // Shared pointers compare by address: the provider must hand out the very array it was
        // given, not an equal copy.
        EXPECT_EQ(value->multiArrayValue(), array) << name;
        std::string upper = name;
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        // For "audio" the misses are "Audio", "audio ", " audio" and "udio", so lookup may not
        // fold case, trim blanks or match part of a name.
        for (const std::string& miss : {upper, name + " ", " " + name, name.substr(1)}) {
            EXPECT_FALSE(provider.featureValue(miss)) << miss;
        }
    }
    // Comparing whole sets also catches a provider that lists a name beyond the expected ones.
    EXPECT_EQ(provider.featureNames(), names);
}

TEST(FeatureProvidersTest, InputsAnswerExactlyTheirNames) {
    const auto a = array(1), b = array(2), c = array(3), d = array(4), e = array(5), f = array(6), g = array(7);
    expectAnswers(MelSpectrogramInput(a), {{"audio", a}});
    // An input answers for what the model takes, not for what that model returns.
    EXPECT_FALSE(MelSpectrogramInput(a).featureValue("melspectrogram_features"));
    expectAnswers(AudioEncoderInput(a), {{"melspectrogram_features", a}});
    // The seven arguments share one type, so swapping two would still compile; the separate arrays
    // make such a swap fail in expectAnswers.
    const TextDecoderInput decoder(a, b, c, d, e, f, g);
    expectAnswers(decoder, {{"input_ids", a}, {"cache_length", b}, {"key_cache", c}, {"value_cache", d},
                            {"kv_cache_update_mask", e}, {"encoder_output_embeds", f}, {"decoder_key_padding_mask", g}});
    EXPECT_FALSE(decoder.featureValue("logits"));
    expectAnswers(TextDecoderCachePrefillInput(a, b), {{"task", a}, {"language", b}});

    // Replacing a field changes what the provider hands out.
    MelSpectrogramInput mel(a);
    mel.audio = b;
    EXPECT_EQ(mel.featureValue("audio")->multiArrayValue(), b);
}

TEST(FeatureProvidersTest, TypedInputsBecomeArraysOfTheirElementType) {
    // The scalars come first and the shape second: {50261, 7} are two values and {2} says they
    // form one dimension.
    const TextDecoderCachePrefillInput prefill(platform::MLShapedArray<int32_t>({50359}, {1}),
                                               platform::MLShapedArray<int32_t>({50261, 7}, {2}));
    const auto task = prefill.featureValue("task")->multiArrayValue();
    const auto language = prefill.featureValue("language")->multiArrayValue();
    EXPECT_EQ(task->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(language->dataType(), MLMultiArrayDataType::int32);
    // Near this value float16 moves in steps of 32 and would change the id, which is why the
    // element type has to stay int32.
    EXPECT_EQ(task->value(int64_t{0}), 50359);
    EXPECT_EQ(language->shape(), (std::vector<int64_t>{2}));
    EXPECT_EQ(language->value(int64_t{1}), 7);

    const MelSpectrogramInput mel(platform::MLShapedArray<float>({0.5f, -0.25f}, {2}));
    EXPECT_EQ(mel.audio->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(mel.audio->value(int64_t{1}), -0.25);
}

TEST(FeatureProvidersTest, OutputsReadTheirResultByName) {
    const auto logits = array(1), keys = array(2), values = array(3), weights = array(4);
    const TextDecoderOutput full(logits, keys, values, weights);
    EXPECT_EQ(full.logits(), logits);
    EXPECT_EQ(full.key_cache_updates(), keys);
    EXPECT_EQ(full.value_cache_updates(), values);
    EXPECT_EQ(full.alignment_heads_weights(), weights);
    EXPECT_EQ(full.logitsShapedArray().scalars(), (std::vector<platform::Float16>{1, 2}));
    // Guards the dereference on the next line, as the alignment weights may be absent.
    ASSERT_TRUE(full.alignment_heads_weightsShapedArray());
    EXPECT_EQ(full.alignment_heads_weightsShapedArray()->scalars(), (std::vector<platform::Float16>{4, 5}));

    // A model without word-level timing gives no alignment weights; the rest still works.
    const TextDecoderOutput partial(std::make_shared<platform::MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"logits", logits}, {"key_cache_updates", keys},
                                                             {"value_cache_updates", values}}));
    // The weights are optional and read as null when missing, whereas logits are required and
    // throw, as shown further down.
    EXPECT_EQ(partial.alignment_heads_weights(), nullptr);
    EXPECT_FALSE(partial.alignment_heads_weightsShapedArray());
    EXPECT_EQ(partial.logits(), logits);
    // Passing null for the weights leaves their name out of the list altogether, so such an output
    // looks like one from a model that never had them.
    EXPECT_EQ(TextDecoderOutput(logits, keys, values, nullptr).featureNames(),
              (Names{"logits", "key_cache_updates", "value_cache_updates"}));

    // A value that is not an array counts as missing.
    const TextDecoderOutput wrongKind(std::make_shared<platform::MLDictionaryFeatureProvider>(
        std::map<std::string, platform::MLFeatureValue>{{"alignment_heads_weights", platform::MLFeatureValue(int64_t{3})},
                                                        {"logits", platform::MLFeatureValue(std::string("x"))}}));
    EXPECT_EQ(wrongKind.alignment_heads_weights(), nullptr);
    // Here logits exists but holds a string. It has to be reported as outputMissing with the
    // feature's name, so callers handle one error for both situations.
    try {
        wrongKind.logits();
        ADD_FAILURE() << "a missing logits array went unnoticed";
    } catch (const platform::MLError& error) {
        EXPECT_EQ(error.kind(), platform::MLError::Kind::outputMissing);
        EXPECT_EQ(error.featureName(), "logits");
    }

    expectAnswers(MelSpectrogramOutput(logits), {{"melspectrogram_features", logits}});
    expectAnswers(AudioEncoderOutput(keys), {{"encoder_output_embeds", keys}});
    EXPECT_EQ(AudioEncoderOutput(keys).encoder_output_embedsShapedArray().scalars(), (std::vector<platform::Float16>{2, 3}));
    const TextDecoderCachePrefillOutput prefill(keys, values);
    expectAnswers(prefill, {{"key_cache_prefill", keys}, {"value_cache_prefill", values}});
    EXPECT_EQ(prefill.value_cache_prefill(), values);
    EXPECT_EQ(prefill.key_cache_prefillShapedArray().shape(), (std::vector<int64_t>{1, 2}));
}

// Wrapping a ready provider filters nothing: names the wrapper has no accessor for stay listed and
// readable, and provider() returns the same object.
TEST(FeatureProvidersTest, OutputsPassTheProviderThrough) {
    const auto extra = array(9, MLMultiArrayDataType::float32);
    const auto provider = std::make_shared<platform::MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"encoder_output_embeds", array(1)}, {"debug_tap", extra}});
    const AudioEncoderOutput output(provider);
    EXPECT_EQ(output.featureNames(), (Names{"encoder_output_embeds", "debug_tap"}));
    EXPECT_EQ(output.featureValue("debug_tap")->multiArrayValue(), extra);
    EXPECT_FALSE(output.featureValue("nothing"));
    EXPECT_EQ(output.provider(), provider);
    // The wrapped provider has no array under this name, so the required result throws instead of
    // coming back null.
    EXPECT_THROW(MelSpectrogramOutput(provider).melspectrogram_features(), platform::MLError);
}

} // namespace
} // namespace auralex
