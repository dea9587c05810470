#pragma once

// Internal to platform/ml: the attention of one query over keys and values held channels first, as
// a decoder's caches and an encoder's cross-attention projections are. RowProducts registers it as
// the TorchScript operator parlora.attend_one:
//   attend_one(query [D] float32 (projected and scaled), keys [D, N], values [D, N] (float32 or float16;
//              rows may lie apart, positions are contiguous), bias [N] float32 or None, heads,
//              new_key [D]?, new_value [D]?, write [N]?) -> (out [D] float32, weights [heads, N] float32)
//   Head h uses channels h*D/heads .. (h+1)*D/heads - 1: its scores are the query's dot products with
//   the keys plus the bias, its weights their softmax, its output the weighted sum of the values. A
//   position where `write` is not zero takes new_key and new_value instead of its column: the column a
//   decoder step is about to fill in its cache, without copying the cache.
// One pass over the keys and one over the values, read in their own type; positions (for the
// scores) and channels (for the weighted values) are shared with RowWorkers' helpers when they read
// enough bytes for that to pay.
// Thread rule: may run concurrently from any number of threads.

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>

#include <cstdint>
#include <tuple>
#include <vector>

namespace platform {

std::tuple<at::Tensor, at::Tensor> attendOne(const at::Tensor& query, const at::Tensor& keys, const at::Tensor& values,
                                             const c10::optional<at::Tensor>& bias, int64_t heads,
                                             const c10::optional<at::Tensor>& newKey,
                                             const c10::optional<at::Tensor>& newValue,
                                             const c10::optional<at::Tensor>& write);

// Keys or values as attendRows reads them: `data` points at channel 0, position 0; channel c's
// positions are contiguous and start rowStride elements after channel c - 1's.
struct AttentionRows {
    const void* data = nullptr;
    int64_t rowStride = 0;
    bool half = false; // float16 elements, else float32
};

// attend_one over raw rows, for an operator that holds a whole step (and no tensors) in hand: query
// [channels] (projected and scaled), bias [positions] or null, newKey and newValue [channels] for the
// `written` positions (may be null when none are). Writes the output to out[channels] and returns the
// weights [heads, positions].
at::Tensor attendRows(const float* query, int64_t channels, int64_t heads, const AttentionRows& keys,
                      const AttentionRows& values, int64_t positions, const float* bias, const float* newKey,
                      const float* newValue, const std::vector<int64_t>& written, float* out);

} // namespace platform
