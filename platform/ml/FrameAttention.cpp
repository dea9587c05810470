#include "platform/ml/FrameAttention.h"

#include "platform/ml/VectorMath.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/ThreadLocalState.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace {

// Frames per job: enough rows for a product to run near the core's speed, few enough that every
// thread of a team gets several jobs of a window's 1500 frames and eight heads.
constexpr int64_t framesPerJob = 128;

void checkFloatMatrix(const at::Tensor& matrix, const char* name) {
    TORCH_CHECK(matrix.dim() == 2 && matrix.scalar_type() == at::kFloat, "attend_frames: ", name,
                " must be a float32 matrix, got ", matrix.scalar_type(), " ", matrix.sizes());
    TORCH_CHECK(matrix.stride(1) == 1, "attend_frames: ", name, "'s columns must be contiguous");
}

} // namespace

void attendFrames(const at::Tensor& query, const at::Tensor& keysInput, const at::Tensor& valuesInput, int64_t heads,
                  const at::Tensor& out) {
    checkFloatMatrix(query, "query");
    checkFloatMatrix(out, "out");
    TORCH_CHECK(keysInput.dim() == 2 && valuesInput.dim() == 2, "attend_frames: keys and values must be matrices");
    const int64_t frames = query.size(0), channels = query.size(1), positions = keysInput.size(1);
    TORCH_CHECK(heads > 0 && channels % heads == 0, "attend_frames: ", channels, " channels do not split into ", heads,
                " heads");
    TORCH_CHECK(keysInput.size(0) == channels && valuesInput.size(0) == channels && valuesInput.size(1) == positions,
                "attend_frames: keys ", keysInput.sizes(), " and values ", valuesInput.sizes(),
                " do not fit a query of ", channels, " channels");
    TORCH_CHECK(out.sizes() == query.sizes(), "attend_frames: out is ", out.sizes(), ", the query ", query.sizes());
    TORCH_CHECK(positions > 0, "attend_frames: no positions to attend to");
    const at::Tensor keys = keysInput.to(at::kFloat).contiguous();
    const at::Tensor values = valuesInput.to(at::kFloat).contiguous();
    const int64_t depth = channels / heads;
    const int64_t blocks = (frames + framesPerJob - 1) / framesPerJob;
    // The team's threads take the caller's settings (inference mode among them), or their products
    // into the caller's tensors would be refused.
    const at::ThreadLocalState callerState;
    at::parallel_for(0, heads * blocks, 1, [&](int64_t begin, int64_t end) {
        const at::ThreadLocalStateGuard asTheCaller(callerState);
        // One thread's scores, reused across its jobs.
        std::vector<float> scores(static_cast<std::size_t>(std::min(framesPerJob, frames) * positions));
        for (int64_t job = begin; job < end; ++job) {
            const int64_t h = job / blocks;
            const int64_t from = (job % blocks) * framesPerJob;
            const int64_t rows = std::min(framesPerJob, frames - from);
            const at::Tensor block =
                at::from_blob(scores.data(), {rows, positions}, at::TensorOptions().dtype(at::kFloat));
            const auto head = at::indexing::Slice(h * depth, (h + 1) * depth);
            const auto frameRows = at::indexing::Slice(from, from + rows);
            at::Tensor scoreBlock = block;
            at::mm_out(scoreBlock, query.index({frameRows, head}), keys.index({head}));
            vectormath::softmaxRows(scores.data(), rows, positions);
            at::Tensor target = out.index({frameRows, head});
            at::mm_out(target, block, values.index({head}).t());
        }
    });
}

} // namespace platform
