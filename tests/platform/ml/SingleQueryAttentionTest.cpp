/*
 * Compares the attend_one operator, called through libtorch's dispatcher, with a plain attention
 * computed in double precision. The main test draws random tensors for a table of shapes, element
 * types and cache widths, gives the same ones to both, and bounds the difference of outputs and
 * weights. The other tests check that a written position hides the cache's old column, and that
 * inputs which do not fit throw. Seeds are fixed where numbers are compared, so a failure repeats.
 */
#include "platform/ml/RowProducts.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace {

using AttendResult = std::tuple<at::Tensor, at::Tensor>;

// Returns the output [channels] and the weights [heads, positions]. The last three arguments
// belong together: write marks the positions whose columns newKey and newValue replace.
AttendResult attendOneOp(const at::Tensor& query, const at::Tensor& keys, const at::Tensor& values,
                         const c10::optional<at::Tensor>& bias, int64_t heads, const c10::optional<at::Tensor>& newKey,
                         const c10::optional<at::Tensor>& newValue, const c10::optional<at::Tensor>& write) {
    // Being static, the operators are registered and the schema looked up on the first call only.
    // The signature given to typed() has to agree with the registered schema, so a change to the
    // operator's arguments must be repeated here.
    static const auto op =
        c10::Dispatcher::singleton()
            .findSchemaOrThrow((platform::RowProducts::registerOperators() + "::attend_one").c_str(), "")
            .typed<AttendResult(const at::Tensor&, const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&,
                                int64_t, const c10::optional<at::Tensor>&, const c10::optional<at::Tensor>&,
                                const c10::optional<at::Tensor>&)>();
    return op.call(query, keys, values, bias, heads, newKey, newValue, write);
}

// Multi-head attention of one query in double precision, written out plainly: keys and values [D, N]
// with the written positions' columns replaced first.
AttendResult referenceAttention(const at::Tensor& query, at::Tensor keys, at::Tensor values, const at::Tensor& bias,
                                int64_t heads, const at::Tensor& newKey, const at::Tensor& newValue,
                                const std::vector<int64_t>& written) {
    // A tensor that is already double comes back from to() as itself, so the clone keeps the
    // column writes below out of the caller's cache.
    keys = keys.to(at::kDouble).clone();
    values = values.to(at::kDouble).clone();
    for (const int64_t j : written) {
        // select() gives a view, so copying into it changes column j of keys itself.
        keys.select(1, j).copy_(newKey.to(at::kDouble));
        values.select(1, j).copy_(newValue.to(at::kDouble));
    }
    const int64_t channels = query.numel(), positions = keys.size(1), depth = channels / heads;
    // Each head takes a consecutive run of channels: with 64 channels and 4 heads depth is 16, and
    // head 1 has channels 16 to 31.
    const at::Tensor q = query.to(at::kDouble).reshape({heads, 1, depth});
    // [heads, 1, depth] times [heads, depth, positions] gives one score per head and position. The
    // scores are not divided by the root of depth, so the operator must not scale them either.
    at::Tensor scores = torch::bmm(q, keys.reshape({heads, depth, positions})).reshape({heads, positions});
    // One bias of length positions is broadcast over the heads; an undefined tensor stands for no
    // bias.
    if (bias.defined()) scores = scores + bias.to(at::kDouble);
    const at::Tensor weights = torch::softmax(scores, -1);
    // The product is [heads, depth, 1], so flattening it puts the channels back in the query's
    // order.
    const at::Tensor out = torch::bmm(values.reshape({heads, depth, positions}), weights.reshape({heads, positions, 1}));
    return {out.reshape({channels}), weights};
}

// Keys and values as a decoder's caches or an encoder's projections hold them: float32 or float16,
// contiguous or the first positions of a wider cache; sizes that leave tails in every loop; masked
// positions, a position being written, and many heads per thread or one.
TEST(SingleQueryAttention, MatchesPlainMultiHeadAttentionForEveryLayoutAndType) {
    struct Case {
        std::string name;
        int64_t channels, heads, positions, cacheWidth;
        bool halfKeys, halfValues, withBias;
        std::vector<int64_t> written;
    };
    // A cacheWidth above positions makes the operands strided: in the 9 of 224 case, neighbouring
    // channels lie 224 elements apart. Written positions must be below positions. In the case that
    // writes 0 and 10, position 10 is also masked, so both rules meet there.
    const Case cases[] = {
        {"one head, one position", 4, 1, 1, 1, false, false, false, {}},
        {"cross attention, float32", 64, 4, 1500, 1500, false, false, false, {}},
        {"cross attention, float16", 48, 8, 37, 37, true, true, false, {}},
        {"mixed types", 24, 2, 13, 13, true, false, true, {}},
        {"cache slice with a written position", 40, 5, 9, 224, true, true, true, {8}},
        {"cache slice, written position inside", 32, 4, 19, 31, false, true, true, {3}},
        {"two written positions", 16, 2, 11, 11, false, false, true, {0, 10}},
        {"wide enough to split over threads", 512, 8, 1500, 1500, false, false, true, {}},
        {"split over threads, chunks across heads, cache slice with a written position", 512, 8, 200, 224, true, true,
         true, {150}},
    };
    torch::manual_seed(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const at::Tensor query = torch::randn({c.channels});
        at::Tensor keyCache = torch::randn({c.channels, c.cacheWidth});
        at::Tensor valueCache = torch::randn({c.channels, c.cacheWidth});
        if (c.halfKeys) keyCache = keyCache.to(at::kHalf);
        if (c.halfValues) valueCache = valueCache.to(at::kHalf);
        // A view with the cache's stride, not a packed copy; copying here would lose the layout
        // under test.
        const at::Tensor keys = keyCache.narrow(1, 0, c.positions);
        const at::Tensor values = valueCache.narrow(1, 0, c.positions);
        at::Tensor bias;
        if (c.withBias) {
            // Zero leaves a score as it is. With 13 positions the loop masks 1, 4, 7 and 10.
            bias = torch::zeros({c.positions});
            // Masked positions, as the padding mask gives them.
            for (int64_t j = 1; j < c.positions; j += 3) bias[j] = -10000.0;
        }
        const at::Tensor newKey = torch::randn({c.channels}), newValue = torch::randn({c.channels});
        at::Tensor write = torch::zeros({c.positions});
        for (const int64_t j : c.written) write[j] = 1.0;
        // The operator gets all three write arguments or none.
        const bool writes = !c.written.empty();

        const auto [out, weights] =
            attendOneOp(query, keys, values, bias.defined() ? c10::optional<at::Tensor>(bias) : c10::nullopt, c.heads,
                        writes ? c10::optional<at::Tensor>(newKey) : c10::nullopt,
                        writes ? c10::optional<at::Tensor>(newValue) : c10::nullopt,
                        writes ? c10::optional<at::Tensor>(write) : c10::nullopt);
        const auto [expectedOut, expectedWeights] =
            referenceAttention(query, keys, values, bias, c.heads, newKey, newValue, c.written);
        // Shapes are settled before the subtractions below, where broadcasting could hide a wrong
        // one.
        ASSERT_EQ(out.sizes(), (std::vector<int64_t>{c.channels}));
        ASSERT_EQ(weights.sizes(), (std::vector<int64_t>{c.heads, c.positions}));
        ASSERT_EQ(out.scalar_type(), at::kFloat);
        // Float32 sums of `depth` products of unit-sized values: errors of a few ulps of the scores.
        const double allowed = 1e-6 * std::sqrt(static_cast<double>(c.channels / c.heads)) * 4;
        // The bound grows with the root of depth: 64 channels in 4 heads give 1e-6 * 4 * 4 =
        // 1.6e-5.
        EXPECT_LT((out.to(at::kDouble) - expectedOut).abs().max().item<double>(), allowed);
        EXPECT_LT((weights.to(at::kDouble) - expectedWeights).abs().max().item<double>(), allowed);
        // Position 1 is the first one masked and exists only from two positions on. Its weight is
        // exactly zero because exp(-10000) underflows in float32.
        if (c.withBias && c.positions > 1) {
            EXPECT_EQ(weights.select(1, 1).abs().max().item<float>(), 0.0f) << "a masked position has weight";
        }
    }
}

// The cache column a step writes is whatever an earlier window left there; only new_key and new_value count.
TEST(SingleQueryAttention, AWrittenPositionIgnoresWhatTheCacheHeldThere) {
    torch::manual_seed(9);
    const at::Tensor query = torch::randn({8});
    const at::Tensor keys = torch::randn({8, 5}), values = torch::randn({8, 5});
    const at::Tensor newKey = torch::randn({8}), newValue = torch::randn({8});
    at::Tensor write = torch::zeros({5});
    write[4] = 1;
    at::Tensor stale = keys.clone(), staleValues = values.clone();
    // Values this far from the random ones would upset the softmax or the output if the old column
    // were read at all.
    stale.select(1, 4).fill_(1000.0);
    staleValues.select(1, 4).fill_(-1000.0);
    const auto [clean, cleanWeights] = attendOneOp(query, keys, values, c10::nullopt, 2, newKey, newValue, write);
    const auto [dirty, dirtyWeights] = attendOneOp(query, stale, staleValues, c10::nullopt, 2, newKey, newValue, write);
    // Exact equality is fair here, as both calls compute from the same numbers once column 4 is
    // replaced.
    EXPECT_TRUE(torch::equal(clean, dirty));
    EXPECT_TRUE(torch::equal(cleanWeights, dirtyWeights));
}

// Each call breaks one rule and keeps the others, so a throw points to that rule.
TEST(SingleQueryAttention, RejectsInputsThatDoNotFit) {
    const auto none = c10::optional<at::Tensor>();
    const at::Tensor keys = torch::randn({8, 5});
    // Channels that do not split into the heads, a query of another width, keys and values of other lengths.
    EXPECT_THROW(attendOneOp(torch::randn({8}), keys, keys, none, 3, none, none, none), c10::Error);
    // 6 still splits into 2 heads, which leaves the mismatch with the keys' 8 channels as the only
    // cause.
    EXPECT_THROW(attendOneOp(torch::randn({6}), keys, keys, none, 2, none, none, none), c10::Error);
    EXPECT_THROW(attendOneOp(torch::randn({8}), keys, torch::randn({8, 4}), none, 2, none, none, none), c10::Error);
    // A bias of another length, keys of another element type, a write without the new column.
    EXPECT_THROW(attendOneOp(torch::randn({8}), keys, keys, torch::zeros({4}), 2, none, none, none), c10::Error);
    EXPECT_THROW(attendOneOp(torch::randn({8}), keys.to(at::kDouble), keys, none, 2, none, none, none), c10::Error);
    EXPECT_THROW(attendOneOp(torch::randn({8}), keys, keys, none, 2, none, none, torch::ones({5})), c10::Error);
    // Keys and values agree here, but with no positions there is nothing for the softmax to share
    // weight among.
    EXPECT_THROW(attendOneOp(torch::randn({8}), torch::randn({8, 0}), torch::randn({8, 0}), none, 2, none, none, none),
                 c10::Error);
}

} // namespace
