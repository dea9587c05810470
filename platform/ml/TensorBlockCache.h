#pragma once

#include <cstddef>

namespace platform {

// libtorch's CPU allocator for the models loaded here: it keeps the large blocks that tensors free and
// hands them to the next tensor that fits. Without it every large intermediate tensor is a fresh
// mapping whose pages fault in one by one, and a prediction spends most of its time, and almost all of
// its run-to-run variation, in the kernel: a 30 s window through a six-layer encoder took 3.6 s
// instead of 1.1 s (5 s on a virtual machine where faults cost more). Large blocks are mappings of
// this cache's own, so that what it frees leaves the process; small blocks go to the C library.
// What is kept is memory the process holds without using it, so it is bounded by the models it serves:
// a third of the weight bytes of the models loaded (at least minimumKeptBytes, at most maximumKeptBytes),
// enough for a window's activations of any of the Whisper sizes. A kept block serves a tensor of up to
// its own size and at least half of it: exact sizes alone kept a block of every size any operation ever
// used, twice a base-sized encoder's live tensors. Kept and handed-out blocks together also stay
// within the most ever handed out at once (since a model last came or went) and a little slack: a new
// block beyond that first hands back the blocks kept longest without use. Without that bound the
// blocks of a window's first stages (spectrum, convolutions) sat idle while its last ones ran, 20 MB
// of a base model's peak; the price is mapping about that much afresh for every window (3 % of an
// encoder pass). release() hands every kept block back (a model going away changes the sizes worth
// keeping).
// Thread rule: every function may be called from any thread.
class TensorBlockCache {
public:
    static constexpr std::size_t smallestKeptBlock = std::size_t{128} << 10;
    static constexpr std::size_t minimumKeptBytes = std::size_t{32} << 20;
    static constexpr std::size_t maximumKeptBytes = std::size_t{1} << 30;

    // Makes the cache libtorch's CPU allocator; later calls do nothing. Tensors allocated before keep
    // their own allocator.
    static void install();
    // Frees every kept block.
    static void release();
    // Bytes held in kept blocks, waiting for reuse.
    static std::size_t keptBytes();
    // The weights of a model coming and going, which set how much may be kept.
    static void modelLoaded(std::size_t weightBytes);
    static void modelUnloaded(std::size_t weightBytes);
    // How many bytes may be kept now.
    static std::size_t keptByteLimit();
};

} // namespace platform
