/*
 * Builds the merge tree by joining the two nearest active clusters again and again, without
 * holding a full distance matrix. centroidLinkage checks its arguments, then takes a Linkage
 * through run, finishSizes and write, in that order. Every active cluster but the lowest-numbered
 * remembers one near neighbour with a lower number, and a min-heap over those distances offers the
 * next pair. Distances stay squared until write takes the root. The distance kernel is chosen for
 * the CPU at hand; both kernels do the same fused steps in the same order, so the choice does not
 * change the tree.
 */
#include "toolkit/diarization/offline/CentroidLinkage.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <immintrin.h>

namespace sonexa {

namespace {

// Node coordinates live in blocks of four consecutive node numbers, interleaved by coordinate
// (block b, coordinate c, lane l at (b * d + c) * 4 + l), so one scan computes the distances to
// four nodes per vector instruction while every single sum still runs in coordinate order with
// one fused multiply-add per coordinate.
constexpr std::size_t kLanes = 4;

using BlockKernel = void (*)(const double* a, const double* coords, std::size_t d, const std::int32_t* blocks,
                             std::size_t count, double* out);

// Results are packed by position in the block list, not by block number: lane l of blocks[i] lands
// in out[4 * i + l]. Inactive lanes are computed too, and the caller has to skip them.
void blockDistancesPortable(const double* a, const double* coords, std::size_t d, const std::int32_t* blocks,
                            std::size_t count, double* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const double* base = coords + static_cast<std::size_t>(blocks[i]) * d * kLanes;
        double sums[kLanes] = {0, 0, 0, 0};
        for (std::size_t c = 0; c < d; ++c)
            for (std::size_t l = 0; l < kLanes; ++l) {
                // The subtraction and the single fused step mirror the vector kernel exactly. A
                // separate multiply and add would round differently and could change which of two
                // close neighbours wins.
                const double diff = base[c * kLanes + l] - a[c];
                sums[l] = std::fma(diff, diff, sums[l]);
            }
        std::memcpy(out + i * kLanes, sums, sizeof sums);
    }
}

// Handles G blocks in one pass over the coordinates, with one running sum vector per block, so
// each coordinate of the query is broadcast once for all of them.
template <int G>
__attribute__((target("avx2,fma"))) inline void blockGroupAvx2(const double* a, const double* coords, std::size_t d,
                                                               const std::int32_t* blocks, double* out) {
    __m256d sums[G];
    const double* base[G];
    for (int g = 0; g < G; ++g) {
        sums[g] = _mm256_setzero_pd();
        base[g] = coords + static_cast<std::size_t>(blocks[g]) * d * kLanes;
    }
    for (std::size_t c = 0; c < d; ++c) {
        const __m256d x = _mm256_broadcast_sd(a + c);
        for (int g = 0; g < G; ++g) {
            const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(base[g] + c * kLanes), x);
            sums[g] = _mm256_fmadd_pd(diff, diff, sums[g]);
        }
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_pd(out + g * kLanes, sums[g]);
}

// Eight independent chains keep the fused multiply-adds busy despite their latency.
__attribute__((target("avx2,fma"))) void blockDistancesAvx2(const double* a, const double* coords, std::size_t d,
                                                            const std::int32_t* blocks, std::size_t count,
                                                            double* out) {
    // Takes groups of eight, then four, then single blocks: 13 blocks run as 8 + 4 + 1. Grouping
    // changes only the speed, as each block has its own sums.
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) blockGroupAvx2<8>(a, coords, d, blocks + i, out + i * kLanes);
    for (; i + 4 <= count; i += 4) blockGroupAvx2<4>(a, coords, d, blocks + i, out + i * kLanes);
    for (; i < count; ++i) blockGroupAvx2<1>(a, coords, d, blocks + i, out + i * kLanes);
}

// The vector kernel is compiled for AVX2 and FMA whatever the rest of the build targets, so it may
// be called only after both checks pass; on another CPU it would hit an illegal instruction.
BlockKernel chooseKernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &blockDistancesAvx2;
    return &blockDistancesPortable;
}

// Thrown by nearestBelow to abandon the whole run, and turned into status 5 by centroidLinkage. A
// NaN compares false with everything, so it would spoil both the search and the heap order.
struct NaNDistance {};

// Needs n >= 2 and d >= 1. Each pair of active nodes is the concern of its higher-numbered member,
// whose candidate_ and bound_ hold the nearest lower node found at its last search. Merged
// clusters get ever higher numbers, so the nodes below a given one can only disappear: an outdated
// bound is never above the true distance. Hence a heap top whose candidate is still active is the
// nearest pair overall.
class Linkage {
public:
    Linkage(const double* points, std::int32_t n, std::int32_t d)
        : n_(n), d_(d), nodes_(2 * static_cast<std::int64_t>(n) - 1),
          blocksCount_(static_cast<std::size_t>((nodes_ + kLanes - 1) / kLanes)),
          coords_(blocksCount_ * kLanes * static_cast<std::size_t>(d), 0.0), activeMask_(blocksCount_, 0),
          size_(static_cast<std::size_t>(nodes_), 1), candidate_(static_cast<std::size_t>(nodes_), -1),
          bound_(static_cast<std::size_t>(nodes_), 0.0), succ_(static_cast<std::size_t>(nodes_), 0),
          pred_(static_cast<std::size_t>(nodes_), 0), active_(static_cast<std::size_t>(nodes_), 0),
          heap_(static_cast<std::size_t>(n) - 1), heapPos_(static_cast<std::size_t>(nodes_), -1),
          merges_(static_cast<std::size_t>(n) - 1), scratchA_(static_cast<std::size_t>(d)),
          scratchBlocks_(blocksCount_), scratchDistances_(blocksCount_ * kLanes), kernel_(chooseKernel()) {
        // Only the points are filled in here; the slots from n on wait for the centroids of later
        // merges. Consecutive coordinates of one node lie kLanes apart.
        for (std::int32_t k = 0; k < n; ++k) {
            const double* row = points + static_cast<std::size_t>(k) * static_cast<std::size_t>(d);
            double* base = blockBase(k);
            for (std::int32_t c = 0; c < d; ++c) base[static_cast<std::size_t>(c) * kLanes] = row[c];
        }
    }

    struct Merge {
        std::int32_t a, b;
        double squared;
    };

    void run() {
        const std::int32_t n = n_;
        // Active list over all node numbers, in ascending order.
        for (std::int32_t k = 0; k < n; ++k) {
            setActive(k, true);
            succ_[static_cast<std::size_t>(k)] = k + 1 < n ? k + 1 : -1;
            pred_[static_cast<std::size_t>(k)] = k - 1;
        }
        start_ = 0;
        last_ = n - 1;

        // Node 0 has no lower neighbour, so it gets no candidate and stays out of the heap. All
        // points must already be active, because the search goes by the activity masks.
        for (std::int32_t k = 1; k < n; ++k) {
            const auto [best, distance] = nearestBelow(k, k);
            candidate_[static_cast<std::size_t>(k)] = best;
            bound_[static_cast<std::size_t>(k)] = distance;
        }
        heapSize_ = static_cast<std::size_t>(n) - 1;
        for (std::int32_t k = 1; k < n; ++k) {
            heap_[static_cast<std::size_t>(k) - 1] = k;
            heapPos_[static_cast<std::size_t>(k)] = k - 1;
        }
        // Builds the heap bottom-up from the last parent. The index is signed because a heap of
        // one entry starts the loop at -1.
        for (std::int64_t i = static_cast<std::int64_t>(heapSize_ / 2) - 1; i >= 0; --i)
            siftDown(static_cast<std::size_t>(i));

        for (std::int32_t s = 0; s < n - 1; ++s) {
            const std::int32_t j = n + s;
            std::int32_t a = heap_[0];
            // The candidate was merged away, so the bound is only a lower limit. Searching again
            // can raise it or leave it equal, never lower it, which is why sifting down is enough.
            // Nodes that do not reach the top are spared the search.
            while (!active_[static_cast<std::size_t>(candidate_[static_cast<std::size_t>(a)])]) {
                const auto [best, distance] = nearestBelow(a, a);
                candidate_[static_cast<std::size_t>(a)] = best;
                bound_[static_cast<std::size_t>(a)] = distance;
                siftDown(static_cast<std::size_t>(heapPos_[static_cast<std::size_t>(a)]));
                a = heap_[0];
            }
            const std::int32_t b = candidate_[static_cast<std::size_t>(a)];
            // Here b is always below a, since a candidate is a lower-numbered node; write puts the
            // pair in output order.
            merges_[static_cast<std::size_t>(s)] = {a, b, bound_[static_cast<std::size_t>(a)]};
            unlink(a);
            unlink(b);
            // After the final merge no cluster is left to search against, so its centroid is not
            // needed. Its size is left to finishSizes.
            if (s == n - 2) break;

            // The new centroid is the mean weighted by point counts: one point at 0 and a cluster
            // of two at 3 give (0 * 1 + 3 * 2) / 3 = 2.
            const double na = size_[static_cast<std::size_t>(a)];
            const double nb = size_[static_cast<std::size_t>(b)];
            const double total = na + nb;
            const double* pa = blockBase(a);
            const double* pb = blockBase(b);
            double* pj = blockBase(j);
            for (std::size_t c = 0; c < static_cast<std::size_t>(d_); ++c)
                pj[c * kLanes] = std::fma(pa[c * kLanes], na, pb[c * kLanes] * nb) / total;
            size_[static_cast<std::size_t>(j)] = size_[static_cast<std::size_t>(a)] + size_[static_cast<std::size_t>(b)];

            // The search runs before append, while a and b are already unlinked, so j can match
            // neither itself nor its own parts.
            const auto [best, distance] = nearestBelow(j, j);
            candidate_[static_cast<std::size_t>(j)] = best;
            bound_[static_cast<std::size_t>(j)] = distance;
            append(j);

            // The heap must hold every active node except the lowest. If b was not the lowest, b
            // itself leaves. If it was, it had no heap entry, and the node that is now lowest
            // leaves instead, having no lower neighbour any more. Then j takes over the entry of
            // a, so each merge shrinks the heap by one.
            heapRemove(b > start_ ? b : start_);
            heapReplace(a, j, distance);
        }
    }

    // Requires finishSizes to have run, or the last row would report a size of 1. Comparing
    // squared distances gives the same order as comparing distances, so one root per row is
    // enough.
    void write(double* output) const {
        for (std::size_t s = 0; s < merges_.size(); ++s) {
            const Merge& m = merges_[s];
            const std::int32_t low = m.a < m.b ? m.a : m.b;
            const std::int32_t high = m.a < m.b ? m.b : m.a;
            output[4 * s] = low;
            output[4 * s + 1] = high;
            output[4 * s + 2] = std::sqrt(m.squared);
            output[4 * s + 3] = size_[static_cast<std::size_t>(n_) + s];
        }
    }

    // The last merge makes node 2n - 2, whose size is never stored by the loop.
    void finishSizes() {
        const Merge& m = merges_.back();
        size_.back() = size_[static_cast<std::size_t>(m.a)] + size_[static_cast<std::size_t>(m.b)];
    }

private:
    // Address of a node's first coordinate. Node 6 with d = 3 is lane 2 of block 1, so it starts
    // at 1 * 4 * 3 + 2 = 14 and goes on at 18 and 22.
    double* blockBase(std::int32_t node) {
        return coords_.data() + (static_cast<std::size_t>(node) / kLanes) * kLanes * static_cast<std::size_t>(d_) +
               static_cast<std::size_t>(node) % kLanes;
    }

    // Activity is held twice and must change in both places: a byte per node for testing one
    // candidate, and a bit per lane so that a scan can drop a whole block. Node 6 is bit 2 of mask
    // 1.
    void setActive(std::int32_t node, bool on) {
        active_[static_cast<std::size_t>(node)] = on ? 1 : 0;
        const auto bit = static_cast<std::uint8_t>(1u << (static_cast<std::size_t>(node) % kLanes));
        auto& mask = activeMask_[static_cast<std::size_t>(node) / kLanes];
        mask = on ? static_cast<std::uint8_t>(mask | bit) : static_cast<std::uint8_t>(mask & ~bit);
    }

    // Keeps start_ and last_ at the ends of the list, or at -1 once it is empty. The node's own
    // links stay as they were, which does no harm because node numbers are not reused.
    void unlink(std::int32_t node) {
        const std::int32_t p = pred_[static_cast<std::size_t>(node)];
        const std::int32_t q = succ_[static_cast<std::size_t>(node)];
        if (p >= 0) succ_[static_cast<std::size_t>(p)] = q; else start_ = q;
        if (q >= 0) pred_[static_cast<std::size_t>(q)] = p; else last_ = p;
        setActive(node, false);
    }

    // The node must have a higher number than all listed ones. That keeps the list ascending and
    // start_ the lowest active node, on which run relies when it shrinks the heap.
    void append(std::int32_t node) {
        pred_[static_cast<std::size_t>(node)] = last_;
        succ_[static_cast<std::size_t>(node)] = -1;
        if (last_ >= 0) succ_[static_cast<std::size_t>(last_)] = node; else start_ = node;
        last_ = node;
        setActive(node, true);
    }

    // The active node below `limit` nearest to `node`, scanning in ascending order: the first one
    // starts the search, a later one wins only when strictly nearer. Throws NaNDistance.
    std::pair<std::int32_t, double> nearestBelow(std::int32_t node, std::int32_t limit) {
        const double* base = blockBase(node);
        // The kernels read the query as consecutive values, while a node's coordinates are spread
        // over its block.
        for (std::size_t c = 0; c < static_cast<std::size_t>(d_); ++c) scratchA_[c] = base[c * kLanes];
        std::size_t count = 0;
        // Needs limit >= 1, as the subtraction would wrap round at 0. The last block may reach
        // past the limit: with limit 6, block 1 also holds nodes 6 and 7, which the loop below
        // passes over.
        const std::size_t lastBlock = static_cast<std::size_t>(limit - 1) / kLanes;
        for (std::size_t b = 0; b <= lastBlock; ++b)
            if (activeMask_[b]) scratchBlocks_[count++] = static_cast<std::int32_t>(b);
        kernel_(scratchA_.data(), coords_.data(), static_cast<std::size_t>(d_), scratchBlocks_.data(), count,
                scratchDistances_.data());
        // Stays -1 if no active node lies below the limit. The first node found is taken whatever
        // its distance, even infinity.
        std::int32_t best = -1;
        double bestDistance = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto b = static_cast<std::size_t>(scratchBlocks_[i]);
            const std::uint8_t mask = activeMask_[b];
            for (std::size_t l = 0; l < kLanes; ++l) {
                const auto candidate = static_cast<std::int32_t>(b * kLanes + l);
                if (candidate >= limit || !(mask & (1u << l))) continue;
                const double distance = scratchDistances_[i * kLanes + l];
                if (std::isnan(distance)) throw NaNDistance{};
                if (best < 0 || distance < bestDistance) {
                    best = candidate;
                    bestDistance = distance;
                }
            }
        }
        return {best, bestDistance};
    }

    double value(std::size_t position) const { return bound_[static_cast<std::size_t>(heap_[position])]; }

    void swapHeap(std::size_t i, std::size_t j) {
        std::swap(heap_[i], heap_[j]);
        heapPos_[static_cast<std::size_t>(heap_[i])] = static_cast<std::int32_t>(i);
        heapPos_[static_cast<std::size_t>(heap_[j])] = static_cast<std::int32_t>(j);
    }

    void siftUp(std::size_t i) {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(value(i) < value(parent))) break;
            swapHeap(i, parent);
            i = parent;
        }
    }

    // Follows the smaller child, the left one on a tie, and stops when neither child is strictly
    // smaller. Equal entries never change places, and this decides which of several equally near
    // pairs merges first.
    void siftDown(std::size_t i) {
        for (;;) {
            const std::size_t l = 2 * i + 1;
            if (l >= heapSize_) return;
            const std::size_t r = l + 1;
            std::size_t child;
            if (value(l) >= value(i)) {
                if (r >= heapSize_ || value(r) >= value(i)) return;
                child = r;
            } else {
                child = (r < heapSize_ && value(r) < value(l)) ? r : l;
            }
            swapHeap(i, child);
            i = child;
        }
    }

    // Moves the last entry into the gap. It may come from another branch, so it can be smaller
    // than the gap's parent as well as larger than its children; comparing it with the removed
    // value tells which way it has to go.
    void heapRemove(std::int32_t node) {
        const auto position = static_cast<std::size_t>(heapPos_[static_cast<std::size_t>(node)]);
        const double removedValue = bound_[static_cast<std::size_t>(node)];
        --heapSize_;
        heapPos_[static_cast<std::size_t>(node)] = -1;
        if (position == heapSize_) return;
        const std::int32_t moved = heap_[heapSize_];
        heap_[position] = moved;
        heapPos_[static_cast<std::size_t>(moved)] = static_cast<std::int32_t>(position);
        if (bound_[static_cast<std::size_t>(moved)] <= removedValue)
            siftUp(position);
        else
            siftDown(position);
    }

    // Swaps one node for another without changing the heap's size. The position is looked up
    // afresh, because heap entries move with every sift.
    void heapReplace(std::int32_t old, std::int32_t node, double newValue) {
        const auto position = static_cast<std::size_t>(heapPos_[static_cast<std::size_t>(old)]);
        const double oldValue = bound_[static_cast<std::size_t>(old)];
        heapPos_[static_cast<std::size_t>(old)] = -1;
        heap_[position] = node;
        heapPos_[static_cast<std::size_t>(node)] = static_cast<std::int32_t>(position);
        bound_[static_cast<std::size_t>(node)] = newValue;
        if (newValue <= oldValue)
            siftUp(position);
        else
            siftDown(position);
    }

    std::int32_t n_, d_;
    // Members are initialised in the order declared here, and the vectors below are sized from
    // blocksCount_, which in turn needs nodes_. Keep these two ahead of them.
    std::int64_t nodes_;
    std::size_t blocksCount_;
    std::vector<double> coords_;
    std::vector<std::uint8_t> activeMask_;
    std::vector<std::int32_t> size_;
    std::vector<std::int32_t> candidate_;
    std::vector<double> bound_;
    std::vector<std::int32_t> succ_, pred_;
    std::vector<std::uint8_t> active_;
    // heap_ lists nodes by position and heapPos_ is its inverse, with -1 for a node outside the
    // heap. Entries of heap_ from heapSize_ on are leftovers.
    std::vector<std::int32_t> heap_, heapPos_;
    std::size_t heapSize_ = 0;
    std::vector<Merge> merges_;
    // Buffers reused by every search, so merging allocates nothing; each call of nearestBelow
    // overwrites them.
    std::vector<double> scratchA_;
    std::vector<std::int32_t> scratchBlocks_;
    std::vector<double> scratchDistances_;
    std::int32_t start_ = 0, last_ = -1;
    BlockKernel kernel_;
};

} // namespace

std::uint32_t centroidLinkage(const double* points, std::uint64_t n, std::uint64_t d, double* output,
                              std::uint64_t capacity) {
    if (points == nullptr || output == nullptr) return 1;
    if (n == 0) return 0;
    if (d == 0) return 1;
    // Below this limit neither 4 * (n - 1) nor 2 * n - 1 can overflow 64 bits in the checks that
    // follow.
    constexpr std::uint64_t limit = std::uint64_t(1) << 31;
    if (n >= limit || d >= limit) return 2;
    if (n >= 2 && capacity < 4 * (n - 1)) return 3;
    if (n == 1) return 0;
    // Node numbers up to 2n - 2 are 32-bit: a larger run cannot be represented.
    if (2 * n - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return 5;
    // The output is written last, after every step that can throw, so a failed run leaves the
    // caller's buffer untouched. The handler for bad_alloc must precede the one for
    // std::exception, its base class, or lack of memory would be reported as 5.
    try {
        Linkage linkage(points, static_cast<std::int32_t>(n), static_cast<std::int32_t>(d));
        linkage.run();
        linkage.finishSizes();
        linkage.write(output);
        return 0;
    } catch (const NaNDistance&) {
        return 5;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}

} // namespace sonexa
