/*
 * Compares the attend_frames operator, which computes multi-head attention for many frames at
 * once, with a plain double-precision version. The operator writes into a tensor the caller
 * provides, and the tests hand it both whole matrices and slices of wider ones. A further test
 * expects an error for each kind of argument that does not fit.
 */
#include "platform/ml/WidenedProducts.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>

namespace {

// The handle is looked up once and kept. Nothing is returned: the result lands in `out`, which
// must already have the shape of the query.
void attendFrames(const at::Tensor& query, const at::Tensor& keys, const at::Tensor& values, int64_t heads,
                  const at::Tensor& out) {
    static const auto op =
        c10::Dispatcher::singleton()
            .findSchemaOrThrow((platform::WidenedProducts::registerOperators() + "::attend_frames").c_str(), "")
            .typed<void(const at::Tensor&, const at::Tensor&, const at::Tensor&, int64_t, const at::Tensor&)>();
    op.call(query, keys, values, heads, out);
}

// Multi-head attention of every frame, in double precision: query [F, D], keys and values [D, N].
at::Tensor plainAttention(const at::Tensor& query, const at::Tensor& keys, const at::Tensor& values, int64_t heads) {
    // Frames are rows in the query, while keys and values hold one position in each column, so
    // only the query needs its heads moved to the front. The scores are not divided by the root of
    // the depth, so the operator must not scale them either.
    const int64_t frames = query.size(0), channels = query.size(1), depth = channels / heads;
    const auto q = query.to(at::kDouble).reshape({frames, heads, depth}).transpose(0, 1);
    const auto k = keys.to(at::kDouble).reshape({heads, depth, -1});
    const auto v = values.to(at::kDouble).reshape({heads, depth, -1});
    const auto weights = torch::softmax(torch::bmm(q, k), -1);
    return torch::bmm(weights, v.transpose(1, 2)).transpose(0, 1).reshape({frames, channels});
}

// A window's frames and fewer, counts that leave a last block shorter than the others, one head or
// many, and a query and output that are slices of wider matrices (as an encoder's may be).
TEST(FrameAttention, MatchesPlainMultiHeadAttentionForEveryShape) {
    struct Case {
        std::string name;
        int64_t frames, channels, heads, positions;
        bool sliced;
    };
    const Case cases[] = {{"a window of a base-sized encoder", 1500, 512, 8, 1500, false},
                          {"one frame, one head", 1, 8, 1, 5, false},
                          {"a last block of 3 frames", 259, 64, 4, 259, false},
                          {"slices of wider matrices", 300, 64, 2, 200, true}};
    torch::manual_seed(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sliced case with 64 channels makes a matrix of 80 columns and uses columns 8 to 71,
        // which leaves 8 spare ones on each side.
        const auto wideQuery = torch::randn({c.frames, c.channels + (c.sliced ? 16 : 0)}) * 0.3;
        const auto query = wideQuery.narrow(1, c.sliced ? 8 : 0, c.channels);
        const auto keys = torch::randn({c.channels, c.positions});
        const auto values = torch::randn({c.channels, c.positions});
        // Filled with a known value, so that a write outside the slice can be seen.
        auto wideOut = torch::full({c.frames, c.channels + (c.sliced ? 16 : 0)}, 7.0f);
        auto out = wideOut.narrow(1, c.sliced ? 8 : 0, c.channels);
        // Makes sure the sliced case really has gaps between its rows; otherwise it would test
        // nothing new.
        ASSERT_EQ(query.is_contiguous(), !c.sliced);
        attendFrames(query, keys, values, c.heads, out);
        const auto expected = plainAttention(query, keys, values, c.heads);
        EXPECT_LT((out.to(at::kDouble) - expected).abs().max().item<double>(), 1e-5);
        if (c.sliced) {
            // Columns beside the output's slice are left as they were.
            EXPECT_TRUE(wideOut.narrow(1, 0, 8).eq(7.0f).all().item<bool>());
            EXPECT_TRUE(wideOut.narrow(1, c.channels + 8, 8).eq(7.0f).all().item<bool>());
        }
    }
}

TEST(FrameAttention, RefusesShapesThatDoNotFit) {
    // These four fit together with 4 heads, and each call below breaks one thing: 16 channels do
    // not split into 3 heads, keys get 8 channels, values 6 positions instead of 12, the output 9
    // rows instead of 10, and the query becomes float16.
    const auto query = torch::randn({10, 16});
    const auto keys = torch::randn({16, 12});
    const auto values = torch::randn({16, 12});
    const auto out = torch::empty({10, 16});
    EXPECT_THROW(attendFrames(query, keys, values, 3, out), c10::Error);                   // heads
    EXPECT_THROW(attendFrames(query, keys.narrow(0, 0, 8), values, 4, out), c10::Error);   // channels
    EXPECT_THROW(attendFrames(query, keys, values.narrow(1, 0, 6), 4, out), c10::Error);   // positions
    EXPECT_THROW(attendFrames(query, keys, values, 4, torch::empty({9, 16})), c10::Error); // out
    EXPECT_THROW(attendFrames(query.to(at::kHalf), keys, values, 4, out), c10::Error);     // type
}

} // namespace
