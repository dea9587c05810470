#pragma once

#include <string>

namespace platform {

// TorchScript operators of this layer, for models whose one-token steps multiply a vector by large
// weight matrices. Scripts call them as torch.ops.parlora.<name>:
//   row_linear(Tensor x [K], Tensor weight [N, K] float32 or float16, Tensor? bias [N]) -> Tensor [N]
//     weight @ x + bias in float32. One pass over the weights, read in their own type (float16 weights
//     are widened as they are read); rows are shared with RowWorkers' helpers only when a chunk of
//     them reads enough bytes for that to pay (a 512 x 512 float16 matrix goes in eight chunks).
//   attend_one: one query's multi-head attention, see SingleQueryAttention.h.
//   decode_one: one token through a whole text decoder, see DecoderStep.h.
// A BLAS matrix product with a one-row left side repacks the whole weight matrix on every call and
// splits even small products over every core; for a decoder step that is most of its time.
// Thread rule: the operators may run concurrently from any number of threads.
struct RowProducts {
    // Makes sure the operators are registered with libtorch (a script that names them can only be
    // compiled or loaded afterwards) and returns their namespace, "parlora". MLModel::load calls it.
    static const std::string& registerOperators();
};

} // namespace platform
