#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A TorchScript operator of this layer for models that keep their weight matrices in float16 and
// multiply them in float32, as a whole window's products need (libtorch has no fast float16 product
// on the CPU). Scripts call it as torch.ops.parlora.widened_mm:
//   widened_mm(Tensor a [M, K], Tensor b [K, N]) -> Tensor [M, N] float32
//     a @ b, each operand float32 or float16 (a weight or its transpose); a float16 operand is widened
//     into a buffer of the calling thread that later products reuse, instead of a new float32 tensor
//     per product: those were fresh pages on every use, a tenth of a base-sized encoder's time.
//     The thread keeps the last two operands widened, and one that comes again is not widened again:
//     a float16 operand is taken to be a weight, unchanged until the buffers are released.
// The buffers, and the operands they were widened from, stay with their thread until releaseScratch(),
// which MLModel calls after each prediction.
// Thread rule: the operator may run concurrently from any number of threads; each has its own buffers.
struct WidenedProducts {
    // Makes sure the operator is registered with libtorch and returns its namespace, "parlora".
    static const std::string& registerOperators();
    // Gives back the calling thread's buffers.
    static void releaseScratch();
    // Bytes held in the calling thread's buffers.
    static std::size_t scratchBytes();
};

} // namespace platform
