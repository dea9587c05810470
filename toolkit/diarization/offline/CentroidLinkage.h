#pragma once

#include <cstdint>

namespace sonexa {

// Hierarchical agglomerative clustering of `n` points of dimension `d` (row-major 64-bit floats)
// with centroid linkage on the Euclidean distance. Writes the n - 1 merge rows of the dendrogram in
// merge order into `output`, four values per row: the smaller and the larger merged node number
// (points are 0 ... n - 1, merge s makes node n + s), the centroid distance at the merge, and the
// number of points in the new cluster. `capacity` counts floats, not rows.
//
// Status, checked in this order: 1 null pointer; 0 for n = 0; 1 for d = 0; 2 for n or d of 2^31 or
// more; 3 for a capacity below 4 (n - 1); 0 for n = 1; 4 no memory; 5 a NaN distance or an
// impossible size; 255 anything else; 0 success. Nothing is written unless the status is 0 and n >= 2.
// Ties are broken exactly as the heap and list rules of the implementation say, so the dendrogram
// is deterministic. No n x n matrix is held; the input is never modified.
// Thread rule: no shared state; concurrent calls on separate buffers are independent.
std::uint32_t centroidLinkage(const double* points, std::uint64_t n, std::uint64_t d, double* output,
                              std::uint64_t capacity);

} // namespace sonexa
