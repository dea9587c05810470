/*
 * Compares the decode_one operator, which runs one token through all decoder layers, with the same
 * step written out plainly in double precision. Random weights and caches go to both, and the
 * logits, the new keys and values and the cross-attention weights must agree within small
 * tolerances. The caches are filled so that reading a column the step must not use spoils the
 * result. A second test damages one argument at a time and expects an error that says what is
 * wrong.
 */
#include "platform/ml/RowProducts.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using StepResult = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor>;

// Registers the operators and looks this one up on the first call only; the static keeps the
// handle for later calls. The typed signature has to match the registered schema, since the
// dispatcher checks it. Callers get logits, new keys, new values and cross-attention weights, in
// that order.
StepResult decodeOne(int64_t token, int64_t position, const at::Tensor& keys, const at::Tensor& values,
                     const at::Tensor& write, const at::Tensor& bias, const at::Tensor& cross,
                     const std::vector<at::Tensor>& weights, int64_t heads, bool crossWeights) {
    static const auto op =
        c10::Dispatcher::singleton()
            .findSchemaOrThrow((platform::RowProducts::registerOperators() + "::decode_one").c_str(), "")
            .typed<StepResult(int64_t, int64_t, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                              const at::Tensor&, const at::Tensor&, at::TensorList, int64_t, bool)>();
    return op.call(token, position, keys, values, write, bias, cross, weights, heads, crossWeights);
}

// The width D = 8 splits into H = 2 heads of depth 4. V is the number of tokens, P the rows of the
// position table, F the inner width of the feed-forward part, T the cross-attention positions and
// S the cache columns.
constexpr int64_t L = 2, D = 8, H = 2, V = 11, P = 6, F = 12, T = 5, S = 6;

// The weights in the operator's order; matrices float16 (as a converted model keeps them) or float32.
std::vector<at::Tensor> randomWeights(bool halfMatrices) {
    // The fixed seed gives the same weights on every call. By index, 0 and 1 are the token and
    // position tables, 2 to 10 belong to self-attention, 11 to 16 to cross-attention, 17 to 22 to
    // the feed-forward part, and 23 and 24 to the final normalisation. All but the tables and the
    // final pair have the layer as first dimension.
    torch::manual_seed(5);
    const auto matrix = [&](std::vector<int64_t> sizes) {
        const auto values = torch::randn(sizes) * 0.4;
        return halfMatrices ? values.to(at::kHalf) : values;
    };
    // Biases and the position table stay float32 even when the matrices are float16, so the
    // operator has to cope with both types in one call.
    const auto vector = [](std::vector<int64_t> sizes) { return torch::randn(sizes) * 0.3; };
    // Scales near 1, so that normalised values keep their usual size.
    const auto norm = [](std::vector<int64_t> sizes) { return 1.0 + torch::randn(sizes) * 0.1; };
    // clang-format off
    return {matrix({V, D}), vector({P, D}),
            norm({L, D}), vector({L, D}), matrix({L, D, D}), vector({L, D}), matrix({L, D, D}), matrix({L, D, D}),
            vector({L, D}), matrix({L, D, D}), vector({L, D}),
            norm({L, D}), vector({L, D}), matrix({L, D, D}), vector({L, D}), matrix({L, D, D}), vector({L, D}),
            norm({L, D}), vector({L, D}), matrix({L, F, D}), vector({L, F}), matrix({L, D, F}), vector({L, D}),
            norm({D}), vector({D})};
    // clang-format on
}

// Multi-head attention of one query over [D, N] keys and values, plainly.
std::pair<at::Tensor, at::Tensor> attend(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values,
                                         const at::Tensor& bias) {
    // Channels are the leading dimension, so the reshape gives channels 0 to 3 to the first head
    // and 4 to 7 to the second. No scaling happens here: the query must arrive already scaled.
    const int64_t n = keys.size(1), depth = D / H;
    auto scores = torch::bmm(q.reshape({H, 1, depth}), keys.reshape({H, depth, n})).reshape({H, n});
    if (bias.defined()) scores = scores + bias;
    const auto weights = torch::softmax(scores, -1);
    return {torch::bmm(values.reshape({H, depth, n}), weights.reshape({H, n, 1})).reshape({D}), weights};
}

// The step written out with libtorch's operations, in double precision: the caches' first `position`
// columns plus this step's key and value.
StepResult plainStep(int64_t token, int64_t position, const at::Tensor& keyCache, const at::Tensor& valueCache,
                     const at::Tensor& cross, std::vector<at::Tensor> w) {
    // The list was passed by value, so replacing its tensors leaves the caller's weights in their
    // own type.
    for (auto& tensor : w) tensor = tensor.to(at::kDouble);
    const auto linear = [](const at::Tensor& x, const at::Tensor& m, const at::Tensor& b) {
        // An undefined tensor stands for "no bias"; the key projection has none, which is why it
        // passes {}.
        return b.defined() ? torch::mv(m, x) + b : torch::mv(m, x);
    };
    const auto norm = [](const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
        return torch::layer_norm(x, {D}, weight, bias, 1e-5);
    };
    // For a depth of 4 this is 0.5. Scaling the query before the product gives the same scores as
    // dividing them afterwards.
    const double scale = 1.0 / std::sqrt(static_cast<double>(D / H));
    auto x = w[0][token] + w[1][position];
    std::vector<at::Tensor> keys, values, weights;
    for (int64_t i = 0; i < L; ++i) {
        // Each of the three parts normalises its input first and then adds its result to the
        // unnormalised x.
        auto h = norm(x, w[2][i], w[3][i]);
        const auto q = linear(h, w[4][i], w[5][i]) * scale;
        const auto k = linear(h, w[6][i], {});
        const auto v = linear(h, w[7][i], w[8][i]);
        keys.push_back(k);
        values.push_back(v);
        // Takes only the columns before `position` and appends this step's key, so the stale
        // column and the NaN ones stay out. At position 0 the past is empty and the step attends
        // to itself alone.
        const auto pastKeys = torch::cat({keyCache[i].narrow(1, 0, position).to(at::kDouble), k.reshape({D, 1})}, 1);
        const auto pastValues =
            torch::cat({valueCache[i].narrow(1, 0, position).to(at::kDouble), v.reshape({D, 1})}, 1);
        x = x + linear(attend(q, pastKeys, pastValues, {}).first, w[9][i], w[10][i]);
        h = norm(x, w[11][i], w[12][i]);
        // cross[0] holds the keys and cross[1] the values, both ready for use, so only the query
        // is computed here.
        const auto [out, crossWeights] =
            attend(linear(h, w[13][i], w[14][i]) * scale, cross[0][i].to(at::kDouble), cross[1][i].to(at::kDouble), {});
        weights.push_back(crossWeights);
        x = x + linear(out, w[15][i], w[16][i]);
        h = norm(x, w[17][i], w[18][i]);
        x = x + linear(torch::gelu(linear(h, w[19][i], w[20][i])), w[21][i], w[22][i]);
    }
    x = norm(x, w[23], w[24]);
    // The token table serves again as the output matrix: [V, D] times [D] gives one logit for each
    // token. Keys and values are joined flat over the layers, which is enough because the
    // comparison flattens both sides.
    return {torch::mv(w[0], x), torch::cat(keys), torch::cat(values), torch::stack(weights)};
}

// The tensors a step reads besides the weights. They are kept together so that a refusal case can
// damage any of them.
struct Inputs {
    at::Tensor keys, values, write, bias, cross;
};

// Caches holding `position` earlier columns; the column this step writes holds a stale value far off
// (a step must use its new key and value instead), every one after it NaN, which a step that read
// them would spread to every output.
Inputs inputsAt(int64_t position, at::ScalarType type) {
    // The seed depends on the position, so each position gets other numbers, but the same ones on
    // every run.
    torch::manual_seed(9 + position);
    Inputs in;
    in.keys = torch::full({L, D, S}, NAN);
    in.values = torch::full({L, D, S}, NAN);
    in.keys.narrow(2, 0, position).copy_(torch::randn({L, D, position}));
    in.values.narrow(2, 0, position).copy_(torch::randn({L, D, position}));
    // Both stale values fit in float16, so they survive the conversion below as finite numbers.
    in.keys.select(2, position).fill_(300.0);
    in.values.select(2, position).fill_(-300.0);
    in.keys = in.keys.to(type);
    in.values = in.values.to(type);
    // Marks the column to write with a single 1: for position 3 this is 0 0 0 1 0 0.
    in.write = torch::zeros({S}, at::kInt);
    in.write[position] = 1;
    // Added to the scores: 0 for the columns up to and including `position`, -10000 for later
    // ones, which softmax turns into practically no weight. A NaN score would stay NaN despite it,
    // so the mask cannot hide a read of a later column.
    in.bias = torch::full({S}, -10000.0);
    in.bias.narrow(0, 0, position + 1).zero_();
    in.bias = in.bias.to(at::kHalf);
    in.cross = torch::randn({2, L, D, T}).to(type);
    return in;
}

double largestDifference(const at::Tensor& a, const at::Tensor& b) {
    // A NaN on either side carries through to the maximum, and the callers' less-than checks then
    // fail.
    return (a.to(at::kDouble).reshape({-1}) - b.to(at::kDouble).reshape({-1})).abs().max().item<double>();
}

TEST(DecoderStep, MatchesTheLayersWrittenOutForEveryPositionAndType) {
    for (const bool halfMatrices : {false, true}) {
        for (const at::ScalarType cacheType : {at::kFloat, at::kHalf}) {
            const auto weights = randomWeights(halfMatrices);
            // The first position has no past, the last one fills the cache, and 3 lies between
            // with both earlier and later columns.
            for (const int64_t position : {int64_t{0}, int64_t{3}, S - 1}) {
                SCOPED_TRACE(std::string(halfMatrices ? "float16" : "float32") + " matrices, " +
                             (cacheType == at::kHalf ? "float16" : "float32") + " caches, position " +
                             std::to_string(position));
                const Inputs in = inputsAt(position, cacheType);
                // Picks a different token for each position: 3, 2 and 5 for positions 0, 3 and 5.
                const int64_t token = (position * 7 + 3) % V;
                const auto [logits, keys, values, crossWeights] =
                    decodeOne(token, position, in.keys, in.values, in.write, in.bias, in.cross, weights, H, true);
                const auto expected = plainStep(token, position, in.keys, in.values, in.cross, weights);
                ASSERT_EQ(logits.sizes(), (at::IntArrayRef{V}));
                // Logits gather the rounding of all layers and the final product, so their
                // tolerance is wider than that of the other results.
                EXPECT_LT(largestDifference(logits, std::get<0>(expected)), 1e-4);
                EXPECT_LT(largestDifference(keys, std::get<1>(expected)), 1e-5);
                EXPECT_LT(largestDifference(values, std::get<2>(expected)), 1e-5);
                ASSERT_EQ(crossWeights.sizes(), (at::IntArrayRef{L, H, T}));
                EXPECT_LT(largestDifference(crossWeights, std::get<3>(expected)), 1e-6);
            }
        }
    }
    // Not asked for, the cross-attention weights are not handed out.
    const Inputs in = inputsAt(2, at::kHalf);
    // The result still has its fourth member, but as a tensor without elements.
    EXPECT_EQ(
        std::get<3>(decodeOne(1, 2, in.keys, in.values, in.write, in.bias, in.cross, randomWeights(true), H, false))
            .numel(),
        0);
}

// What a damaged model or a caller's mistake hands over is refused with what is wrong, not read
// out of bounds.
TEST(DecoderStep, RefusesInputsThatDoNotFitTheWeights) {
    struct Case {
        std::string name;
        // Changes one thing in a set of arguments that would otherwise fit, so the refusal can
        // only come from that change.
        std::function<void(int64_t& token, int64_t& position, Inputs&, std::vector<at::Tensor>&, int64_t& heads)>
            damage;
        std::string message;
    };
    // Indices start at 0, so V = 11 and P = 6 are the first values out of range. Three heads fail
    // because 8 is not divisible by 3. Shortening only the values leaves them with 5 columns
    // against the keys' 6.
    const Case cases[] = {
        {"a token past the vocabulary", [](auto& token, auto&, auto&, auto&, auto&) { token = V; }, "vocabulary"},
        {"a position past the table", [](auto&, auto& position, auto&, auto&, auto&) { position = P; }, "position"},
        {"a weight missing", [](auto&, auto&, auto&, auto& w, auto&) { w.pop_back(); }, "weights expected"},
        {"a layer's matrix of another width",
         [](auto&, auto&, auto&, auto& w, auto&) {
             w[4] = torch::zeros({L, D, D + 1});
         },
         "weight 4"},
        {"caches of different sizes",
         [](auto&, auto&, auto& in, auto&, auto&) { in.values = in.values.narrow(2, 0, S - 1); }, "value_cache"},
        {"heads that do not split the width", [](auto&, auto&, auto&, auto&, auto& heads) { heads = 3; }, "heads"},
        {"cross keys of another layer count",
         [](auto&, auto&, auto& in, auto&, auto&) {
             in.cross = torch::zeros({2, L + 1, D, T});
         },
         "cross"},
        {"an integer weight",
         [](auto&, auto&, auto&, auto& w, auto&) {
             w[3] = torch::zeros({L, D}, at::kInt);
         },
         "float32 or float16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t token = 1, position = 2, heads = H;
        // Built anew for each case, because the damage writes into these objects.
        Inputs in = inputsAt(position, at::kHalf);
        auto weights = randomWeights(true);
        c.damage(token, position, in, weights, heads);
        try {
            decodeOne(token, position, in.keys, in.values, in.write, in.bias, in.cross, weights, heads, false);
            ADD_FAILURE() << "accepted";
        } catch (const c10::Error& error) {
            // The message must mention the part at fault; a refusal for some other reason fails
            // the case.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
