#pragma once

// Internal to platform/ml: one token through a pre-norm Transformer text decoder whose layers attend
// to their own cached keys and values and then to an encoder's (as a Whisper decoder does), as one
// operator. RowProducts registers it as the TorchScript operator parlora.decode_one:
//   decode_one(int token, int position, Tensor key_cache [L, D, S], Tensor value_cache [L, D, S],
//              Tensor write [S], Tensor bias [S], Tensor cross [2, L, D, T], Tensor[] weights, int heads,
//              bool cross_weights) -> (logits [V], keys [L*D], values [L*D], cross_weights [L, heads, T])
//   The caches and the encoder's keys (cross[0]) and values (cross[1]) are float32 or float16, channels
//   first, positions contiguous. A cache position whose `write` is not zero is the one this step fills:
//   it takes the step's new key and value. `bias` is added to the self-attention scores (-10000 or
//   less masks a position); positions after the last one that is unmasked or written are not read.
//   `weights`, in this order (matrices [rows, columns] float32 or float16, the rest float32; per-layer
//   tensors stacked along a first dimension of L):
//     embed [V, D], positions [P, D],
//     self-attention: norm weight [L, D], norm bias [L, D], query [L, D, D], query bias [L, D],
//       key [L, D, D], value [L, D, D], value bias [L, D], output [L, D, D], output bias [L, D],
//     cross-attention: norm weight, norm bias, query, query bias, output, output bias (as above),
//     feed-forward: norm weight [L, D], norm bias [L, D], fc1 [L, F, D], fc1 bias [L, F], fc2 [L, D, F],
//       fc2 bias [L, D],
//     final norm weight [D], final norm bias [D].
//   Norms take 1e-5 for their variance's epsilon, the feed-forward block the exact gelu, the logits
//   the embedding matrix. Returns the logits, the keys and values this step adds to the caches (layer
//   after layer) and, when asked, the cross-attention weights of every layer and head (else empty).
// As a script of a few hundred operators, a step spent a third of its time dispatching them and
// computing vectors of 512 values one operator at a time; here the products and attentions are the
// only work that leaves the calling thread, and everything between them is a loop over the vector.
// Thread rule: may run concurrently from any number of threads.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <tuple>

namespace platform {

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> decodeOne(int64_t token, int64_t position,
                                                                     const at::Tensor& keyCache,
                                                                     const at::Tensor& valueCache,
                                                                     const at::Tensor& write, const at::Tensor& bias,
                                                                     const at::Tensor& cross,
                                                                     at::TensorList weights,
                                                                     int64_t heads, bool crossWeights);

} // namespace platform
