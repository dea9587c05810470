#include "platform/ml/MLArrayBatchProvider.h"
#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLShapedArray.h"
#include "platform/ml/TensorBlockCache.h"
#include "platform/ml/ThreadPools.h"

#include "tests/platform/ml/MLTestSupport.h"
#include "tests/support/ProcessCpu.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

using namespace platform;
using testsupport::denseArray;
using testsupport::elements;
using testsupport::features;
using testsupport::testModel;

namespace {

float half(double value) { return static_cast<float>(static_cast<Float16>(static_cast<float>(value))); }

std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& result, const std::string& name) {
    auto value = result.featureValue(name);
    if (!value || !value->multiArrayValue()) throw std::runtime_error("no array output " + name);
    return value->multiArrayValue();
}

TEST(MLModel, LoadsTheDescriptionAndConfiguration) {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    auto model = MLModel::load(testModel("MixedTypes"), configuration);
    EXPECT_EQ(model->modelURL(), testModel("MixedTypes"));
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    const auto& description = model->modelDescription();
    ASSERT_EQ(description.inputDescriptionsByName.count("half_in"), 1u);
    const auto& halfIn = description.inputDescriptionsByName.at("half_in");
    EXPECT_EQ(halfIn.type, MLFeatureType::multiArray);
    EXPECT_EQ(halfIn.multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(halfIn.multiArrayConstraint->shape, (std::vector<int64_t>{1, 4}));
    EXPECT_EQ(description.outputDescriptionsByName.at("int_out").multiArrayConstraint->dataType, MLMultiArrayDataType::int32);
    EXPECT_EQ(description.metadata.at("author"), "Parlora tests");
}

TEST(MLModel, Float32GivenToAFloat16InputIsCast) {
    auto model = MLModel::load(testModel("MixedTypes"));
    const std::vector<double> values{0.1, 1.0 / 3.0, -2.5, 1000.7};
    auto result = model->prediction(features({{"half_in", denseArray({1, 4}, MLMultiArrayDataType::float32, values)},
                                              {"int_in", denseArray({1, 3}, MLMultiArrayDataType::int32, {1, 2, 3})}}));

    // The model saw the values rounded to half precision...
    const auto widened = output(*result, "widened");
    EXPECT_EQ(widened->dataType(), MLMultiArrayDataType::float32);
    // ...and its float16 output comes back in float16.
    const auto halfOut = output(*result, "half_out");
    EXPECT_EQ(halfOut->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(halfOut->shape(), (std::vector<int64_t>{1, 4}));
    for (int64_t i = 0; i < 4; ++i) {
        const double value = values[static_cast<std::size_t>(i)];
        EXPECT_EQ(widened->value(i), half(value)) << value;
        EXPECT_EQ(halfOut->value(i), half(half(value) * 2.0f + 0.5f)) << value;
    }
    EXPECT_NE(widened->value(0), static_cast<double>(0.1f)); // the cast really happened
}

TEST(MLModel, Int32InAndOut) {
    auto model = MLModel::load(testModel("MixedTypes"));
    struct Case {
        MLMultiArrayDataType given;
        std::vector<double> values;
        std::vector<double> expected; // 3 x - 1 of the int32 values
    };
    for (const auto& c : std::vector<Case>{{MLMultiArrayDataType::int32, {7, -4, 2147483}, {20, -13, 6442448}},
                                           {MLMultiArrayDataType::float32, {1.9, -2.9, 5}, {2, -7, 14}}}) {
        auto result = model->prediction(features({{"half_in", denseArray({1, 4}, MLMultiArrayDataType::float16, {0, 0, 0, 0})},
                                                  {"int_in", denseArray({1, 3}, c.given, c.values)}}));
        const auto intOut = output(*result, "int_out");
        EXPECT_EQ(intOut->dataType(), MLMultiArrayDataType::int32);
        EXPECT_EQ(elements(*intOut), c.expected);
        const auto sum = output(*result, "int_sum");
        EXPECT_EQ(sum->dataType(), MLMultiArrayDataType::int32);
        EXPECT_EQ(sum->value(0), (c.expected[0] + c.expected[1] + c.expected[2] + 3) / 3);
    }
}

TEST(MLModel, StateCarriesOverAndStartsFreshWithANewState) {
    auto model = MLModel::load(testModel("Accumulator"));
    ASSERT_EQ(model->modelDescription().stateDescriptionsByName.count("running_sum"), 1u);
    const auto input = features({{"x", denseArray({1, 4}, MLMultiArrayDataType::float32, {1, 2, 3, 0.5})}});

    auto state = model->makeState();
    model->prediction(input, *state);
    auto second = model->prediction(input, *state);
    EXPECT_EQ(elements(*output(*second, "sum")), (std::vector<double>{2, 4, 6, 1}));
    EXPECT_EQ(output(*second, "count")->value(0), 2.0);

    auto fresh = model->makeState();
    auto first = model->prediction(input, *fresh);
    EXPECT_EQ(elements(*output(*first, "sum")), (std::vector<double>{1, 2, 3, 0.5}));
    EXPECT_EQ(output(*first, "count")->value(0), 1.0);
    // "sum" is the very tensor the model returned as its new state: the state keeps its own copy.
    model->prediction(input, *fresh);
    EXPECT_EQ(elements(*output(*first, "sum")), (std::vector<double>{1, 2, 3, 0.5}));

    // The buffers are readable and writable by name, in their declared types.
    state->withMultiArray("running_sum", [](MLMultiArray& buffer) {
        EXPECT_EQ(buffer.dataType(), MLMultiArrayDataType::float16);
        EXPECT_EQ(elements(buffer), (std::vector<double>{2, 4, 6, 1}));
    });
    state->withMultiArray("counter", [](MLMultiArray& buffer) { buffer.setValue(0, 10); });
    EXPECT_EQ(output(*model->prediction(input, *state), "count")->value(0), 11.0);
    EXPECT_THROW(state->withMultiArray("missing", [](MLMultiArray&) {}), MLError);
}

// Runs `body` with a copy of the named state buffer's elements and checks its declared type and shape.
std::vector<double> stateElements(MLState& state, const std::string& name, const std::vector<int64_t>& shape) {
    std::vector<double> values;
    state.withMultiArray(name, [&](MLMultiArray& buffer) {
        EXPECT_EQ(buffer.dataType(), MLMultiArrayDataType::float16) << name;
        EXPECT_EQ(buffer.shape(), shape) << name;
        values = elements(buffer);
    });
    return values;
}

TEST(MLModel, Float16StateRoundTripsThroughTheCallerAndTheModel) {
    auto model = MLModel::load(testModel("KeyValueStep"));
    const std::vector<int64_t> cacheShape{1, 2, 4, 3}, windowShape{2, 3};
    auto state = model->makeState();
    EXPECT_EQ(stateElements(*state, "cache", cacheShape), std::vector<double>(24, 0.0));

    // What the caller writes is read back as written, in float16...
    std::vector<double> cache(24);
    state->withMultiArray("cache", [&](MLMultiArray& buffer) {
        for (int64_t i = 0; i < 24; ++i) buffer.setValue(i, 0.1 * static_cast<double>(i + 1));
    });
    for (std::size_t i = 0; i < cache.size(); ++i) cache[i] = half(0.1 * static_cast<double>(i + 1));
    EXPECT_EQ(stateElements(*state, "cache", cacheShape), cache);

    // ...and is what the next prediction reads.
    const std::vector<double> value{1.0 / 3.0, -2.7, 1000.3, 0.001, 5.0, -0.2};
    auto step = [&](int position) {
        return model->prediction(features({{"position", denseArray({1}, MLMultiArrayDataType::int32, {double(position)})},
                                           {"value", denseArray({1, 6}, MLMultiArrayDataType::float32, value)}}),
                                 *state);
    };
    auto first = step(2);
    EXPECT_EQ(elements(*output(*first, "seen_cache")), cache);
    EXPECT_EQ(elements(*output(*first, "seen_window")), std::vector<double>(6, 0.0));
    const auto latest = elements(*output(*first, "latest"));

    // The model's writes (in place into "cache", a new tensor for "window") show in float16.
    for (std::size_t head = 0; head < 2; ++head)
        for (std::size_t k = 0; k < 3; ++k) cache[head * 12 + 2 * 3 + k] = half(value[head * 3 + k]);
    EXPECT_EQ(stateElements(*state, "cache", cacheShape), cache);
    EXPECT_EQ(stateElements(*state, "window", windowShape), std::vector<double>(6, half(1.0 / 3.0)));
    EXPECT_NE(half(1.0 / 3.0), static_cast<float>(1.0 / 3.0)); // the rounding is visible

    const std::vector<double> window{0.5, -1.25, 3.0, 2048.0, -0.0625, 7.5};
    state->withMultiArray("window", [&](MLMultiArray& buffer) {
        for (int64_t i = 0; i < 6; ++i) buffer.setValue(i, window[static_cast<std::size_t>(i)]);
    });
    auto second = step(3);
    EXPECT_EQ(elements(*output(*second, "seen_window")), window);
    EXPECT_EQ(elements(*output(*second, "seen_cache")), cache);
    // An output that was the state's own tensor is the caller's copy: later steps leave it alone.
    EXPECT_EQ(elements(*output(*first, "latest")), latest);
}

TEST(MLModel, StateReturnedInAnotherShapeIsRefusedAndNoneIsKept) {
    auto model = MLModel::load(testModel("KeyValueStep"));
    auto state = model->makeState();
    state->withMultiArray("window", [](MLMultiArray& buffer) { buffer.setValue(4, 1.5); });
    try {
        model->prediction(features({{"position", denseArray({1}, MLMultiArrayDataType::int32, {-1})},
                                    {"value", denseArray({1, 6}, MLMultiArrayDataType::float32, {1, 2, 3, 4, 5, 6})}}),
                          *state);
        ADD_FAILURE() << "a [3, 2] window was kept";
    } catch (const MLError& error) {
        EXPECT_EQ(error.kind(), MLError::Kind::stateInvalid);
        EXPECT_EQ(error.featureName(), "window");
        EXPECT_NE(std::string(error.what()).find("[3, 2]"), std::string::npos) << error.what();
    }
    EXPECT_EQ(stateElements(*state, "window", {2, 3}), (std::vector<double>{0, 0, 0, 0, 1.5, 0}));
}

TEST(MLModel, StateMisuseIsReported) {
    auto accumulator = MLModel::load(testModel("Accumulator"));
    auto other = MLModel::load(testModel("Accumulator"));
    auto stateless = MLModel::load(testModel("FlexibleScaler"));
    const auto input = features({{"x", denseArray({1, 4}, MLMultiArrayDataType::float32, {1, 2, 3, 4})}});
    auto foreign = other->makeState();
    struct Case {
        std::function<void()> call;
        const char* what;
    };
    for (const auto& c : std::vector<Case>{{[&] { accumulator->prediction(input); }, "no state"},
                                           {[&] { accumulator->prediction(input, *foreign); }, "state of another model"},
                                           {[&] { stateless->makeState(); }, "model without state"}}) {
        try {
            c.call();
            ADD_FAILURE() << c.what;
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), MLError::Kind::stateInvalid) << c.what;
        }
    }
}

TEST(MLModel, EightThreadsPredictLikeOne) {
    auto model = MLModel::load(testModel("DenseLayer"));
    constexpr int inputCount = 16;
    std::vector<std::shared_ptr<MLMultiArray>> inputs;
    std::vector<std::vector<double>> expected;
    for (int n = 0; n < inputCount; ++n) {
        auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 64}, MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < 64; ++i) input->setValue(i, std::sin(0.37 * static_cast<double>(n * 64 + i)));
        expected.push_back(elements(*output(*model->prediction(features({{"x", input}})), "y")));
        inputs.push_back(input);
    }
    // Outputs must differ between inputs, or the comparison below would prove nothing.
    ASSERT_NE(expected[0], expected[1]);

    std::vector<int> mismatches(8, 0);
    std::vector<std::string> failures(8);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                try {
                    for (int round = 0; round < 25; ++round) {
                        const int n = (t * 5 + round) % inputCount;
                        if (elements(*output(*model->prediction(features({{"x", inputs[n]}})), "y")) != expected[n])
                            ++mismatches[t];
                    }
                } catch (const std::exception& error) {
                    failures[t] = error.what();
                }
            });
        }
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
}

TEST(MLModel, StridedInputsAreReadThroughTheirStrides) {
    auto model = MLModel::load(testModel("StridedSum"));
    // Logical element (a, b, c) holds a * 100 + b * 10 + c.
    auto value = [](int64_t a, int64_t b, int64_t c) { return static_cast<double>(a * 100 + b * 10 + c); };
    auto fill = [&](MLMultiArray& array) {
        for (int64_t a = 0; a < 2; ++a)
            for (int64_t b = 0; b < 3; ++b)
                for (int64_t c = 0; c < 5; ++c) array.setValue({a, b, c}, value(a, b, c));
    };
    double weighted = 0;
    std::vector<double> rowSums;
    for (int64_t a = 0; a < 2; ++a)
        for (int64_t b = 0; b < 3; ++b) {
            double sum = 0;
            for (int64_t c = 0; c < 5; ++c) {
                sum += value(a, b, c);
                weighted += value(a, b, c) * static_cast<double>(a * 15 + b * 5 + c + 1);
            }
            rowSums.push_back(sum);
        }

    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> layouts;
    layouts.emplace_back("dense", std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 3, 5}, MLMultiArrayDataType::float32));
    layouts.emplace_back("padded", std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 3, 5}, MLMultiArrayDataType::float32,
                                                                  std::vector<int64_t>{48, 16, 1}));
    layouts.emplace_back("float16 padded", std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 3, 5}, MLMultiArrayDataType::float16,
                                                                          std::vector<int64_t>{64, 16, 1}));
    layouts.emplace_back("innermost strided", std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 3, 5}, MLMultiArrayDataType::float32,
                                                                             std::vector<int64_t>{1, 2, 6}));
    auto base = std::make_shared<MLMultiArray>(std::vector<int64_t>{200}, MLMultiArrayDataType::float32);
    layouts.emplace_back("offset view", MLMultiArray::view(base, 37, {2, 3, 5}, {40, 10, 2}));

    for (const auto& [name, array] : layouts) {
        fill(*array);
        auto result = model->prediction(features({{"x", array}}));
        EXPECT_EQ(elements(*output(*result, "row_sums")), rowSums) << name;
        EXPECT_EQ(output(*result, "weighted")->value(0), weighted) << name;
        const auto copy = output(*result, "copy");
        EXPECT_EQ(copy->dataType(), MLMultiArrayDataType::float16);
        EXPECT_EQ(copy->value({1, 2, 4}), value(1, 2, 4)) << name;
        EXPECT_EQ(copy->value({0, 1, 3}), value(0, 1, 3)) << name;
    }
}

TEST(MLModel, OutputBackingsReceiveTheOutput) {
    auto model = MLModel::load(testModel("StridedSum"));
    auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 3, 5}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < 30; ++i) input->setValue(i, static_cast<double>(i));
    MLPredictionOptions options;
    auto backing = std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 3}, MLMultiArrayDataType::float64,
                                                  std::vector<int64_t>{16, 1});
    options.outputBackings["row_sums"] = backing;
    auto result = model->prediction(features({{"x", input}}), options);
    EXPECT_EQ(output(*result, "row_sums"), backing);
    EXPECT_EQ(elements(*backing), (std::vector<double>{10, 35, 60, 85, 110, 135}));

    options.outputBackings["row_sums"] = std::make_shared<MLMultiArray>(std::vector<int64_t>{3, 2}, MLMultiArrayDataType::float32);
    try {
        model->prediction(features({{"x", input}}), options);
        ADD_FAILURE() << "a backing of the wrong shape was accepted";
    } catch (const MLError& error) {
        EXPECT_EQ(error.kind(), MLError::Kind::outputInvalid);
        EXPECT_EQ(error.featureName(), "row_sums");
    }
}

TEST(MLModel, OutputsNeverAliasTheCallersInputs) {
    auto model = MLModel::load(testModel("StridedSum"));
    std::shared_ptr<MLMultiArray> passthrough;
    std::vector<double> given;
    {
        auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{2, 3, 5}, MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < 30; ++i) input->setValue(i, static_cast<double>(i) + 0.25);
        given = elements(*input);
        passthrough = output(*model->prediction(features({{"x", input}})), "passthrough");
        input->setValue(0, -1.0);
        EXPECT_NE(passthrough->dataPointer(), input->dataPointer());
    }
    EXPECT_EQ(elements(*passthrough), given); // neither the later write nor the release reached the output
}

TEST(MLModel, FlexibleShapesAndOptionalInputs) {
    auto model = MLModel::load(testModel("FlexibleScaler"));
    auto seven = denseArray({1, 7}, MLMultiArrayDataType::float32, {1, 2, 3, 4, 5, 6, 7});
    auto result = model->prediction(features({{"x", seven}}));
    EXPECT_EQ(elements(*output(*result, "y")), (std::vector<double>{10, 20, 30, 40, 50, 60, 70}));

    auto withOffset = model->prediction(
        features({{"x", seven}, {"offset", denseArray({1, 1}, MLMultiArrayDataType::float32, {0.5})}}));
    EXPECT_EQ(output(*withOffset, "y")->value(0), 15.0);

    for (const auto& shape : std::vector<std::vector<int64_t>>{{1, 17}, {2, 4}, {4}}) {
        try {
            model->prediction(features({{"x", std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32)}}));
            ADD_FAILURE() << "shape accepted";
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), MLError::Kind::inputInvalid);
            EXPECT_EQ(error.featureName(), "x");
        }
    }
}

TEST(MLModel, BatchPredictionKeepsTheOrder) {
    auto model = MLModel::load(testModel("Doubler"));
    std::vector<std::shared_ptr<MLFeatureProvider>> batch;
    for (int n = 0; n < 3; ++n)
        batch.push_back(std::make_shared<MLDictionaryFeatureProvider>(
            std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", denseArray({1, 4}, MLMultiArrayDataType::float32, {1.0 * n, 1, 2, 3})}}));
    auto results = model->predictions(MLArrayBatchProvider(batch));
    ASSERT_EQ(results->count(), 3);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(elements(*output(*results->features(n), "y")), (std::vector<double>{2.0 * n, 2, 4, 6}));
}


using testsupport::processCpuSeconds;

// Threads of this process, as the kernel counts them.
int processThreads() { return static_cast<int>(testsupport::processStatus("Threads:")); }

long minorPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Fresh memory for every large tensor costs a page fault per 4 KiB touched, and those faults made the
// time of one prediction vary several-fold from run to run. Repeated predictions reuse the blocks.
TEST(MLModel, RepeatedPredictionsReuseTheirTensorMemory) {
    auto model = MLModel::load(testModel("BenchEncoder"));
    auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 384, 1, 1500}, MLMultiArrayDataType::float16);
    for (int64_t i = 0; i < input->count(); ++i) input->setValue(i, std::sin(0.001 * static_cast<double>(i)));
    const auto provider = features({{"melspectrogram_features", input}});
    for (int round = 0; round < 3; ++round) model->prediction(provider);

    // Every prediction this long lets its team go, and each worker started again faults its thread
    // storage in (about twenty pages, most of them libtorch's): 280 on a machine of 15 cores, which
    // would drown what is measured here. A narrow team keeps that part the same on every machine.
    constexpr int rounds = 10;
    long faultsPerPrediction = 0;
    {
        const ThreadPools::TeamLimit narrow(4);
        model->prediction(provider);
        const long before = minorPageFaults();
        for (int round = 0; round < rounds; ++round) model->prediction(provider);
        faultsPerPrediction = (minorPageFaults() - before) / rounds;
    }
    // Each prediction computes three float32 tensors of 384 x 1500 (2.3 MB, 562 pages each); fresh
    // memory for them faulted about 650 pages in per prediction. What is left is the arrays' own memory.
    // AddressSanitizer's allocator holds freed memory back in quarantine, so under it the arrays' own
    // memory is always fresh and faults in whatever this layer does.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(faultsPerPrediction, 562 / 2);
#else
    (void)faultsPerPrediction;
#endif
    EXPECT_GT(TensorBlockCache::keptBytes(), 0u);

    model.reset();
    EXPECT_EQ(TensorBlockCache::keptBytes(), 0u) << "blocks kept after the last model went away";
}

// Kept blocks are memory the process holds without using it: bounded by the models loaded, and
// a block serves any tensor from half its size up to its size.
TEST(MLModel, KeptTensorBlocksServeSmallerTensorsAndStayWithinTheModelsShare) {
    auto model = MLModel::load(testModel("BenchEncoder"));
    TensorBlockCache::release();
    const std::size_t limit = TensorBlockCache::keptByteLimit();
    EXPECT_EQ(limit, TensorBlockCache::minimumKeptBytes) << "a small model's share is the minimum";

    constexpr int64_t megabyte = int64_t{1} << 18; // floats
    {
        const at::Tensor block = at::empty({4 * megabyte});
    }
    EXPECT_GE(TensorBlockCache::keptBytes(), std::size_t{4} << 20);
    {
        const at::Tensor tooSmall = at::empty({megabyte}); // a quarter: the block stays kept
        EXPECT_GE(TensorBlockCache::keptBytes(), std::size_t{4} << 20);
        const at::Tensor fits = at::empty({3 * megabyte});
        EXPECT_EQ(TensorBlockCache::keptBytes(), 0u) << "a block of 4 MB is not reused for 3 MB";
    }

    TensorBlockCache::release();
    {
        std::vector<at::Tensor> many;
        for (std::size_t bytes = 0; bytes < 3 * limit; bytes += std::size_t{1} << 20) many.push_back(at::empty({megabyte}));
    }
    EXPECT_LE(TensorBlockCache::keptBytes(), limit);
    EXPECT_GE(TensorBlockCache::keptBytes(), limit - (std::size_t{1} << 20));

    // Large models may keep a third of their weights, up to the maximum.
    TensorBlockCache::modelLoaded(std::size_t{300} << 20);
    // The test model's own weights are under three times the minimum, so they add at most that.
    EXPECT_GE(TensorBlockCache::keptByteLimit(), std::size_t{100} << 20);
    EXPECT_LE(TensorBlockCache::keptByteLimit(), (std::size_t{100} << 20) + TensorBlockCache::minimumKeptBytes);
    TensorBlockCache::modelLoaded(std::size_t{10} << 30);
    EXPECT_EQ(TensorBlockCache::keptByteLimit(), TensorBlockCache::maximumKeptBytes);
    TensorBlockCache::modelUnloaded((std::size_t{10} << 30) + (std::size_t{300} << 20));
    EXPECT_EQ(TensorBlockCache::keptByteLimit(), limit);
}

// Stages whose sizes never meet must not each keep their own blocks: a block that fits no kept one
// makes room under the most ever handed out at once, taking the blocks kept longest without use.
TEST(MLModel, KeptAndHandedOutBlocksStayWithinTheMostHandedOutAtOnce) {
    auto model = MLModel::load(testModel("BenchEncoder"));
    TensorBlockCache::release();
    constexpr int64_t megabyte = int64_t{1} << 18; // floats
    const void* keptLast = nullptr;
    {
        std::vector<at::Tensor> early;
        for (int i = 0; i < 3; ++i) early.push_back(at::empty({4 * megabyte}));
        // Given back in order: the last one last.
        for (auto& tensor : early) {
            keptLast = tensor.data_ptr();
            tensor = at::Tensor();
        }
    }
    ASSERT_EQ(TensorBlockCache::keptBytes(), std::size_t{12} << 20);
    {
        // 10 MB handed out leave room for 4 MB kept under the 12 MB of before and the 2 MB of slack.
        const at::Tensor late = at::empty({10 * megabyte});
        EXPECT_EQ(TensorBlockCache::keptBytes(), std::size_t{4} << 20);
        const at::Tensor fits = at::empty({4 * megabyte});
        EXPECT_EQ(fits.data_ptr(), keptLast) << "the block kept last is the one left";
    }
}

long residentKilobytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Blocks handed back leave the process. Through the C library they did not: one large block freed
// raised its threshold for mapping, and the blocks after it came from a heap that kept what they
// freed, a little more after every window.
TEST(MLModel, ReleasedTensorBlocksLeaveTheProcess) {
    TensorBlockCache::install();
    TensorBlockCache::release();
    constexpr int64_t megabyte = int64_t{1} << 18; // floats
    at::full({16 * megabyte}, 1.0f);
    TensorBlockCache::release();
    const long before = residentKilobytes();
    ASSERT_GT(before, 0) << "no /proc/self/statm";
    {
        std::vector<at::Tensor> blocks;
        for (int i = 0; i < 6; ++i) blocks.push_back(at::full({4 * megabyte}, 1.0f));
        EXPECT_GT(residentKilobytes() - before, 20 * 1024);
    }
    TensorBlockCache::release();
    EXPECT_LT(residentKilobytes() - before, 4 * 1024) << "freed tensor memory still resident";
}

// Spinning thread pools keep burning cores after a prediction has returned, and on a shared machine
// they slow every step of a decoder; after a long prediction the workers sleep at once.
TEST(MLModel, IdleThreadPoolsBurnNoCpuAfterAPrediction) {
    auto model = MLModel::load(testModel("BenchEncoder"));
    auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 384, 1, 1500}, MLMultiArrayDataType::float16);
    for (int64_t i = 0; i < input->count(); ++i) input->setValue(i, std::sin(0.001 * static_cast<double>(i)));
    const auto provider = features({{"melspectrogram_features", input}});
    const int threadsBefore = processThreads();
    const bool parkedBefore = ThreadPools::spinsThrottled();
    // Pools that spin burn their CPU after every prediction; on a busy machine a worker put aside
    // before it could sleep burns its rest late, once. The quietest of six rounds counts: pools that
    // spin burn in every one, while a loaded machine's late rest lands in a few.
    double idleCpu = 1e9;
    for (int attempt = 0; attempt < 6 && idleCpu >= 0.008; ++attempt) {
        for (int round = 0; round < 3; ++round) model->prediction(provider);
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        idleCpu = std::min(idleCpu, processCpuSeconds() - before);
    }
    EXPECT_LT(idleCpu, 0.008) << "seconds of CPU spent by idle worker threads in 0.3 s";
    // How much a spinning worker burns depends on how often a busy machine deschedules it; a worker
    // that is gone burns nothing anywhere.
    // A machine that turned busy meanwhile parks a sleeping team of two threads (see spinsThrottled).
    const int parked = !parkedBefore && ThreadPools::spinsThrottled() ? 2 : 0;
    EXPECT_LE(processThreads(), threadsBefore + parked) << "workers of the prediction's team are still there";
}

// Models predicting at once on several threads (a live chunk, the diarizer, a file) take turns at the
// cores. Each calling thread's team was as wide as the machine: on two cores, three callers kept five
// threads runnable and took half as long again as in turns. Counted where the predictions compute, not
// by the threads the kernel finds runnable: on cores that other programs share, a thread waiting for
// its turn at a core looks just like one that computes.
TEST(MLModel, ConcurrentPredictionsTakeTurnsAtTheCores) {
    auto model = MLModel::load(testModel("BenchEncoder"));
    auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 384, 1, 1500}, MLMultiArrayDataType::float16);
    for (int64_t i = 0; i < input->count(); ++i) input->setValue(i, std::sin(0.001 * static_cast<double>(i)));
    const auto provider = features({{"melspectrogram_features", input}});
    model->prediction(provider);
    if (at::get_num_threads() < 2) GTEST_SKIP() << "teams of one thread: nothing to share";

    const long begunBefore = ThreadPools::WideComputing::begun();
    constexpr int callerCount = 3, rounds = 8;
    // All callers start together, so that without turns their predictions would overlap.
    std::latch started(callerCount);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < callerCount; ++caller)
        callers.emplace_back([&] {
            started.arrive_and_wait();
            for (int round = 0; round < rounds; ++round) model->prediction(provider);
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(ThreadPools::WideComputing::begun() - begunBefore, callerCount * rounds) << "wide predictions counted";
    EXPECT_EQ(ThreadPools::WideComputing::mostAtOnce(), 1) << "wide predictions computing at once";
}

struct ElfSection {
    std::string name;
    uint64_t size = 0;
};

// Reads the section table of an ELF64 file: names and sizes.
std::vector<ElfSection> elfSections(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto read = [&bytes](std::size_t offset, auto& value) {
        if (offset + sizeof value > bytes.size()) throw std::runtime_error("ELF file too short");
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    };
    uint64_t sectionTable = 0;
    uint16_t entrySize = 0, entries = 0, namesIndex = 0;
    read(0x28, sectionTable);
    read(0x3A, entrySize);
    read(0x3C, entries);
    read(0x3E, namesIndex);
    uint64_t namesOffset = 0;
    read(sectionTable + std::size_t{namesIndex} * entrySize + 0x18, namesOffset);
    std::vector<ElfSection> sections;
    for (uint16_t i = 0; i < entries; ++i) {
        const std::size_t entry = sectionTable + std::size_t{i} * entrySize;
        uint32_t nameOffset = 0;
        read(entry, nameOffset);
        const std::size_t at = namesOffset + nameOffset;
        if (at >= bytes.size()) throw std::runtime_error("ELF section name outside the file");
        ElfSection section{bytes.data() + at};
        read(entry + 0x20, section.size);
        sections.push_back(section);
    }
    return sections;
}

// Thread pools are settled inside the process: nothing of this layer runs before main to restart
// the program with other settings, which loaded libtorch twice and depended on /proc.
TEST(MLModel, ProgramsThatLoadModelsRunNothingBeforeMain) {
    const auto sections = elfSections("/proc/self/exe");
    const auto named = [&](const char* name) {
        return std::find_if(sections.begin(), sections.end(), [&](const ElfSection& s) { return s.name == name; });
    };
    ASSERT_NE(named(".text"), sections.end()) << "the section table was not read";
    // AddressSanitizer's runtime starts itself from one entry of its own.
#ifdef __SANITIZE_ADDRESS__
    constexpr uint64_t allowedEntries = 1;
#else
    constexpr uint64_t allowedEntries = 0;
#endif
    const auto preinit = named(".preinit_array");
    EXPECT_EQ(preinit == sections.end() ? 0 : preinit->size / sizeof(void*), allowedEntries);
}

} // namespace
