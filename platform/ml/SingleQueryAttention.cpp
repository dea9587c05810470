#include "platform/ml/SingleQueryAttention.h"

#include "platform/ml/MLMultiArrayDataType.h"
#include "platform/ml/RowKernels.h"
#include "platform/ml/RowWorkers.h"
#include "platform/ml/VectorMath.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

// A chunk handed to one thread reads at least this many bytes of keys or values.
constexpr int64_t attentionBytesPerThread = int64_t{1} << 16;
// A block of a head's scores covers at least this many positions, so that each of its rows is read in
// whole cache lines.
constexpr int64_t fewestPositionsPerThread = 64;

void checkMatrix(const at::Tensor& matrix, const char* name, int64_t channels) {
    TORCH_CHECK(matrix.dim() == 2, "attend_one: ", name, " must be [D, N], got ", matrix.sizes());
    TORCH_CHECK(matrix.scalar_type() == at::kFloat || matrix.scalar_type() == at::kHalf, "attend_one: ", name,
                " must be float32 or float16, got ", matrix.scalar_type());
    TORCH_CHECK(matrix.size(0) == channels, "attend_one: ", name, " has ", matrix.size(0), " channels, the query ",
                channels);
}

at::Tensor positionsContiguous(const at::Tensor& matrix) {
    return matrix.size(1) <= 1 || matrix.stride(1) == 1 ? matrix : matrix.contiguous();
}

at::Tensor floatVector(const at::Tensor& tensor, int64_t count, const char* name) {
    TORCH_CHECK(tensor.numel() == count, "attend_one: ", name, " has ", tensor.numel(), " values, ", count, " expected");
    // Float32 and contiguous, as a step's activations are: read in place, without a reshape's or a
    // conversion's dispatch.
    if (tensor.scalar_type() == at::kFloat && tensor.is_contiguous()) return tensor;
    return tensor.reshape({count}).to(at::kFloat).contiguous();
}

// scores[h][j] = query_h . keys_h[:, j] for the positions of the score tiles begin..end-1. A tile is
// one head's keys over a block of positions: a head's rows lie one after another, so a tile is read
// in long runs (a block of a few positions across all heads' rows reads a few hundred bytes here and
// there, and the cross-attention's keys then came at half the speed the memory gives). The blocks
// still split a head: a decoder has as few heads as a machine has cores, and one head's
// cross-attention keys are too many bytes for one core to read while the others wait.
template <typename Element>
void scoreTiles(const float* query, const Element* keys, int64_t rowStride, int64_t depth, int64_t positions,
                int64_t blocks, int64_t blockLength, float* scores, int64_t begin, int64_t end) {
    for (int64_t tile = begin; tile < end; ++tile) {
        const int64_t h = tile / blocks;
        const int64_t from = (tile % blocks) * blockLength;
        const int64_t to = std::min(positions, from + blockLength);
        if (from >= to) continue;
        float* row = scores + h * positions + from;
        std::fill(row, row + (to - from), 0.0f);
        rowkernels::accumulateRows(row, query + h * depth, keys + h * depth * rowStride + from, rowStride, to - from,
                                   depth);
    }
}

// out[c] = weights_h . values[c, :] for the channels begin..end-1, h being channel c's head;
// `weights` has no weight left at written positions (their values come from new_value).
template <typename Element>
void weighChannels(const float* weights, const Element* values, int64_t rowStride, int64_t depth, int64_t positions,
                   float* out, int64_t begin, int64_t end) {
    while (begin < end) {
        const int64_t head = begin / depth;
        const int64_t headEnd = std::min(end, (head + 1) * depth);
        rowkernels::rowDots(weights + head * positions, values, rowStride, positions, begin, headEnd, out);
        begin = headEnd;
    }
}

template <typename Element>
const Element* elements(const AttentionRows& rows) {
    return static_cast<const Element*>(rows.data);
}

template <typename Key, typename Value>
at::Tensor attendTyped(const float* q, int64_t channels, int64_t heads, const AttentionRows& keyRows,
                       const AttentionRows& valueRows, int64_t positions, const float* bias, const float* newKey,
                       const float* newValue, const std::vector<int64_t>& written, float* o) {
    const int64_t depth = channels / heads;
    const Key* keys = elements<Key>(keyRows);
    const Value* values = elements<Value>(valueRows);

    at::Tensor scores = at::empty({heads, positions}, at::TensorOptions().dtype(at::kFloat));
    float* s = scores.data_ptr<float>();
    // A decoder's own cache is read a few hundred bytes per channel, each run a wait on memory rather
    // than a stream: threads that each wait on their own runs finish sooner, so its chunks are smaller.
    const int64_t shortRunBytes = 1024;
    const int64_t bytesPerThread = positions * static_cast<int64_t>(sizeof(Key)) < shortRunBytes
                                       ? attentionBytesPerThread / 4
                                       : attentionBytesPerThread;
    const int64_t headBytes = depth * positions * static_cast<int64_t>(sizeof(Key));
    const int64_t blocks = std::clamp<int64_t>(headBytes / attentionBytesPerThread, 1,
                                               std::max<int64_t>(1, positions / fewestPositionsPerThread));
    const int64_t blockLength = (positions + blocks - 1) / blocks;
    const int64_t tileBytes = std::max<int64_t>(1, depth * blockLength * static_cast<int64_t>(sizeof(Key)));
    RowWorkers::run(heads * blocks, std::max<int64_t>(1, bytesPerThread / tileBytes),
                    [&](int64_t begin, int64_t end) {
                        scoreTiles(q, keys, keyRows.rowStride, depth, positions, blocks, blockLength, s, begin, end);
                    });
    if (!written.empty()) {
        for (int64_t h = 0; h < heads; ++h) {
            float sum = 0.0f;
            for (int64_t c = h * depth; c < (h + 1) * depth; ++c) sum += q[c] * newKey[c];
            for (const int64_t j : written) s[h * positions + j] = sum;
        }
    }
    if (bias) {
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t j = 0; j < positions; ++j) s[h * positions + j] += bias[j];
    }
    vectormath::softmaxRows(s, heads, positions);
    const at::Tensor& weights = scores;

    at::Tensor weighed = weights;
    if (!written.empty()) {
        weighed = weights.clone();
        float* w = weighed.data_ptr<float>();
        for (int64_t h = 0; h < heads; ++h)
            for (const int64_t j : written) w[h * positions + j] = 0.0f;
    }
    const float* w = weighed.data_ptr<float>();
    const int64_t valueRowBytes = std::max<int64_t>(1, positions * static_cast<int64_t>(sizeof(Value)));
    const int64_t valueBytesPerThread = valueRowBytes < shortRunBytes ? attentionBytesPerThread / 4 : attentionBytesPerThread;
    RowWorkers::run(channels, std::max<int64_t>(4, valueBytesPerThread / valueRowBytes),
                    [&](int64_t begin, int64_t end) {
                        weighChannels(w, values, valueRows.rowStride, depth, positions, o, begin, end);
                    });
    if (!written.empty()) {
        const float* full = weights.data_ptr<float>();
        for (int64_t h = 0; h < heads; ++h)
            for (const int64_t j : written)
                for (int64_t c = h * depth; c < (h + 1) * depth; ++c) o[c] += full[h * positions + j] * newValue[c];
    }
    return weights;
}

template <typename Key>
at::Tensor attendWithKeys(const float* query, int64_t channels, int64_t heads, const AttentionRows& keys,
                          const AttentionRows& values, int64_t positions, const float* bias, const float* newKey,
                          const float* newValue, const std::vector<int64_t>& written, float* out) {
    if (values.half)
        return attendTyped<Key, Float16>(query, channels, heads, keys, values, positions, bias, newKey, newValue, written,
                                         out);
    return attendTyped<Key, float>(query, channels, heads, keys, values, positions, bias, newKey, newValue, written, out);
}

AttentionRows rowsOf(const at::Tensor& matrix) {
    return {matrix.data_ptr(), matrix.stride(0), matrix.scalar_type() == at::kHalf};
}

} // namespace

std::tuple<at::Tensor, at::Tensor> attendOne(const at::Tensor& queryInput, const at::Tensor& keysInput,
                                             const at::Tensor& valuesInput, const c10::optional<at::Tensor>& biasInput,
                                             int64_t heads, const c10::optional<at::Tensor>& newKeyInput,
                                             const c10::optional<at::Tensor>& newValueInput,
                                             const c10::optional<at::Tensor>& writeInput) {
    const int64_t channels = queryInput.numel();
    TORCH_CHECK(heads > 0 && channels > 0 && channels % heads == 0, "attend_one: ", channels,
                " query channels do not split into ", heads, " heads");
    checkMatrix(keysInput, "keys", channels);
    checkMatrix(valuesInput, "values", channels);
    const int64_t positions = keysInput.size(1);
    TORCH_CHECK(positions > 0, "attend_one: no positions to attend to");
    TORCH_CHECK(valuesInput.size(1) == positions, "attend_one: ", positions, " keys but ", valuesInput.size(1), " values");
    const at::Tensor query = floatVector(queryInput, channels, "query");
    const at::Tensor keys = positionsContiguous(keysInput);
    const at::Tensor values = positionsContiguous(valuesInput);
    at::Tensor bias;
    if (biasInput && biasInput->defined()) bias = floatVector(*biasInput, positions, "bias");

    std::vector<int64_t> written;
    at::Tensor newKey, newValue;
    if (writeInput && writeInput->defined()) {
        const at::Tensor write = floatVector(*writeInput, positions, "write");
        const float* marks = write.data_ptr<float>();
        for (int64_t j = 0; j < positions; ++j)
            if (marks[j] != 0.0f) written.push_back(j);
    }
    if (!written.empty()) {
        TORCH_CHECK(newKeyInput && newKeyInput->defined() && newValueInput && newValueInput->defined(),
                    "attend_one: positions to write but no new_key and new_value");
        newKey = floatVector(*newKeyInput, channels, "new_key");
        newValue = floatVector(*newValueInput, channels, "new_value");
    }
    at::Tensor out = at::empty({channels}, query.options());
    const at::Tensor weights = attendRows(query.data_ptr<float>(), channels, heads, rowsOf(keys), rowsOf(values), positions,
                                          bias.defined() ? bias.data_ptr<float>() : nullptr,
                                          newKey.defined() ? newKey.data_ptr<float>() : nullptr,
                                          newValue.defined() ? newValue.data_ptr<float>() : nullptr, written,
                                          out.data_ptr<float>());
    return {out, weights};
}

at::Tensor attendRows(const float* query, int64_t channels, int64_t heads, const AttentionRows& keys,
                      const AttentionRows& values, int64_t positions, const float* bias, const float* newKey,
                      const float* newValue, const std::vector<int64_t>& written, float* out) {
    if (keys.half)
        return attendWithKeys<Float16>(query, channels, heads, keys, values, positions, bias, newKey, newValue, written,
                                       out);
    return attendWithKeys<float>(query, channels, heads, keys, values, positions, bias, newKey, newValue, written, out);
}

} // namespace platform
