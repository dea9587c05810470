/*
 * Covers the small value types around a prediction: feature values, the named provider that holds
 * them, the batch that lines up providers, and the compute-unit settings. The tests fix what each
 * type reports for good input, and that null or out-of-range input is either marked invalid or
 * refused with MLError.
 */
#include "platform/ml/MLArrayBatchProvider.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLError.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModelConfiguration.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(MLFeatureValue, ReportsItsKindAndValue) {
    auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::float32);
    struct Case {
        MLFeatureValue value;
        MLFeatureType type;
        // The number behind the enumerator is checked as well, so reordering the enumeration fails
        // here even though the names still match.
        int32_t raw;
    };
    // A null array pointer does not count as a multi-array without content: the value's type
    // becomes invalid, with raw value 0.
    const std::vector<Case> cases{{MLFeatureValue(array), MLFeatureType::multiArray, 5},
                                  {MLFeatureValue(int64_t{42}), MLFeatureType::int64, 1},
                                  {MLFeatureValue(2.5), MLFeatureType::double_, 2},
                                  {MLFeatureValue(std::string("text")), MLFeatureType::string, 3},
                                  {MLFeatureValue(std::shared_ptr<MLMultiArray>()), MLFeatureType::invalid, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.type(), c.type) << toString(c.type);
        EXPECT_EQ(static_cast<int32_t>(c.value.type()), c.raw);
        // Asking a value of another kind for its array gives null and does not throw.
        EXPECT_EQ(c.value.multiArrayValue() != nullptr, c.type == MLFeatureType::multiArray) << toString(c.type);
    }
    EXPECT_EQ(cases[0].value.multiArrayValue(), array); // shared, not copied
    EXPECT_EQ(cases[1].value.int64Value(), 42);
    EXPECT_EQ(cases[2].value.doubleValue(), 2.5);
    EXPECT_EQ(cases[3].value.stringValue(), "text");
}

TEST(MLDictionaryFeatureProvider, AnswersExactNamesOnly) {
    auto audio = std::make_shared<MLMultiArray>(std::vector<int64_t>{4}, MLMultiArrayDataType::float32);
    const MLDictionaryFeatureProvider provider({{"audio", audio}});
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"audio"}));
    ASSERT_TRUE(provider.featureValue("audio"));
    EXPECT_EQ(provider.featureValue("audio")->multiArrayValue(), audio);
    // Names are compared exactly: another case, a trailing blank or an empty name finds nothing.
    // An unknown name gives an empty result, not an exception.
    for (const char* other : {"Audio", "audio ", "melspectrogram_features", ""}) EXPECT_FALSE(provider.featureValue(other)) << other;
    // The invalid value made from a null array is refused when the provider is built, before
    // anyone can ask for it.
    EXPECT_THROW(MLDictionaryFeatureProvider({{"audio", std::shared_ptr<MLMultiArray>()}}), MLError);
}

TEST(MLArrayBatchProvider, HandsOutItsProvidersInOrder) {
    // Both providers use the name "n", so the order is checked by comparing the pointers.
    auto first = std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{{"n", MLFeatureValue(int64_t{1})}});
    auto second = std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{{"n", MLFeatureValue(int64_t{2})}});
    const MLArrayBatchProvider batch({first, second});
    EXPECT_EQ(batch.count(), 2);
    EXPECT_EQ(batch.features(1), second);
    // With two providers, 0 and 1 are the valid indices; the first one past the end and a negative
    // one both throw.
    EXPECT_THROW(batch.features(2), MLError);
    EXPECT_THROW(batch.features(-1), MLError);
    // A null entry is refused at construction, not when it would be handed out.
    EXPECT_THROW(MLArrayBatchProvider({first, nullptr}), MLError);
}

TEST(MLComputeUnits, RawValuesAndNames) {
    struct Case {
        MLComputeUnits units;
        int32_t raw;
        const char* name;
    };
    // The raw values are not ordered by how much hardware they allow: `all` is 2 and
    // cpuAndNeuralEngine is 3.
    for (const auto& c : std::vector<Case>{{MLComputeUnits::cpuOnly, 0, "cpuOnly"},
                                           {MLComputeUnits::cpuAndGPU, 1, "cpuAndGPU"},
                                           {MLComputeUnits::all, 2, "all"},
                                           {MLComputeUnits::cpuAndNeuralEngine, 3, "cpuAndNeuralEngine"}}) {
        EXPECT_EQ(static_cast<int32_t>(c.units), c.raw);
        EXPECT_EQ(toString(c.units), c.name);
    }
    const MLModelConfiguration defaults;
    EXPECT_EQ(defaults.computeUnits, MLComputeUnits::all);
    EXPECT_FALSE(defaults.allowLowPrecisionAccumulationOnGPU);
}

} // namespace
