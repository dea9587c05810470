#pragma once

#include <cstddef>

namespace platform {

// libtorch's CPU allocator for the models loaded here: it keeps the large blocks that tensors free and
// hands them to the next tensor of (nearly) the same size. Without it every large intermediate tensor
// is a fresh mapping whose pages fault in one by one, and a prediction spends most of its time, and
// almost all of its run-to-run variation, in the kernel: a 30 s window through a six-layer encoder
// took 3.6 s instead of 1.1 s. Small blocks go to the C library as before; at most keptByteLimit bytes
// are kept, and release() hands them all back (a model going away changes the sizes worth keeping).
// Thread rule: every function may be called from any thread.
class TensorBlockCache {
public:
    static constexpr std::size_t smallestKeptBlock = std::size_t{128} << 10;
    static constexpr std::size_t keptByteLimit = std::size_t{1} << 30;

    // Makes the cache libtorch's CPU allocator; later calls do nothing. Tensors allocated before keep
    // their own allocator.
    static void install();
    // Frees every kept block.
    static void release();
    // Bytes held in kept blocks, waiting for reuse.
    static std::size_t keptBytes();
};

} // namespace platform
