#pragma once

// Internal to platform/ml: the multi-head self-attention of a whole window of frames, as an
// encoder's layers need it, registered with WidenedProducts as the TorchScript operator
// parlora.attend_frames:
//   attend_frames(Tensor query [F, D] (projected and scaled), Tensor keys [D, F], Tensor values [D, F],
//                 int heads, Tensor(a!) out [F, D]) -> ()
//   float32 throughout; head h uses channels h*D/heads .. (h+1)*D/heads - 1. Rows of the query and of
//   out may lie apart (a slice of a wider matrix); the positions of keys and values are contiguous.
// One head's scores over a block of frames are one job, computed whole on one thread of the OpenMP
// team: a head's products have an inner size of 64 and an output of 64 columns, too narrow for a
// product shared by the whole team (on eight cores they ran at 60 % of what the cores give), and
// the jobs' score blocks are small (a block of 128 frames over 1500 is 0.75 MB per thread, where the
// whole head's block was 9 MB).
// Thread rule: may run concurrently from any number of threads.

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace platform {

void attendFrames(const at::Tensor& query, const at::Tensor& keys, const at::Tensor& values, int64_t heads,
                  const at::Tensor& out);

} // namespace platform
