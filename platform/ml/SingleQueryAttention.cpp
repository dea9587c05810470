#include "platform/ml/SingleQueryAttention.h"

#include "platform/ml/MLMultiArrayDataType.h"
#include "platform/ml/RowKernels.h"
#include "platform/ml/RowWorkers.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

// A chunk handed to one thread reads at least this many bytes of keys or values.
constexpr int64_t attentionBytesPerThread = int64_t{1} << 16;
// The scores are shared out by positions; a chunk covers at least this many, so that each of its
// rows is read in whole cache lines.
constexpr int64_t fewestPositionsPerThread = 64;

void checkMatrix(const at::Tensor& matrix, const char* name, int64_t channels) {
    TORCH_CHECK(matrix.dim() == 2, "attend_one: ", name, " must be [D, N], got ", matrix.sizes());
    TORCH_CHECK(matrix.scalar_type() == at::kFloat || matrix.scalar_type() == at::kHalf, "attend_one: ", name,
                " must be float32 or float16, got ", matrix.scalar_type());
    TORCH_CHECK(matrix.size(0) == channels, "attend_one: ", name, " has ", matrix.size(0), " channels, the query ",
                channels);
}

// Row pointer and row stride of a [D, N] matrix whose positions are contiguous (a copy when they are not).
template <typename Element>
const Element* rowsOf(const at::Tensor& matrix, int64_t& rowStride) {
    rowStride = matrix.stride(0);
    if constexpr (std::is_same_v<Element, Float16>) return reinterpret_cast<const Float16*>(matrix.data_ptr<at::Half>());
    else return matrix.data_ptr<float>();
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

// scores[h][j] = query_h . keys_h[:, j] for every head and the positions begin..end-1. Shared out
// by positions, not heads: a decoder has as few heads as a machine has cores, and the
// cross-attention's keys of one head are too many bytes for one core to read while the others wait.
template <typename Element>
void scorePositions(const float* query, const Element* keys, int64_t rowStride, int64_t heads, int64_t depth,
                    int64_t positions, float* scores, int64_t begin, int64_t end) {
    for (int64_t h = 0; h < heads; ++h) {
        float* row = scores + h * positions + begin;
        std::fill(row, row + (end - begin), 0.0f);
        rowkernels::accumulateRows(row, query + h * depth, keys + h * depth * rowStride + begin, rowStride, end - begin,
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

template <typename Key, typename Value>
std::tuple<at::Tensor, at::Tensor> attendTyped(const at::Tensor& query, const at::Tensor& keys, const at::Tensor& values,
                                               const at::Tensor& bias, int64_t heads, const at::Tensor& newKey,
                                               const at::Tensor& newValue, const std::vector<int64_t>& written) {
    const int64_t channels = query.numel();
    const int64_t positions = keys.size(1);
    const int64_t depth = channels / heads;
    const float* q = query.data_ptr<float>();
    int64_t keyStride = 0, valueStride = 0;
    const Key* keyRows = rowsOf<Key>(keys, keyStride);
    const Value* valueRows = rowsOf<Value>(values, valueStride);

    at::Tensor scores = at::empty({heads, positions}, query.options());
    float* s = scores.data_ptr<float>();
    const int64_t keyColumnBytes = channels * static_cast<int64_t>(sizeof(Key));
    RowWorkers::run(positions, std::max(fewestPositionsPerThread, attentionBytesPerThread / keyColumnBytes),
                    [&](int64_t begin, int64_t end) {
                        scorePositions(q, keyRows, keyStride, heads, depth, positions, s, begin, end);
                    });
    if (!written.empty()) {
        const float* k = newKey.data_ptr<float>();
        for (int64_t h = 0; h < heads; ++h) {
            float sum = 0.0f;
            for (int64_t c = h * depth; c < (h + 1) * depth; ++c) sum += q[c] * k[c];
            for (const int64_t j : written) s[h * positions + j] = sum;
        }
    }
    if (bias.defined()) {
        const float* b = bias.data_ptr<float>();
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t j = 0; j < positions; ++j) s[h * positions + j] += b[j];
    }
    at::Tensor weights = at::softmax(scores, -1);

    at::Tensor out = at::empty({channels}, query.options());
    float* o = out.data_ptr<float>();
    at::Tensor weighed = weights;
    if (!written.empty()) {
        weighed = weights.clone();
        float* w = weighed.data_ptr<float>();
        for (int64_t h = 0; h < heads; ++h)
            for (const int64_t j : written) w[h * positions + j] = 0.0f;
    }
    const float* w = weighed.data_ptr<float>();
    const int64_t valueRowBytes = std::max<int64_t>(1, positions * static_cast<int64_t>(sizeof(Value)));
    RowWorkers::run(channels, std::max<int64_t>(4, attentionBytesPerThread / valueRowBytes),
                    [&](int64_t begin, int64_t end) {
                        weighChannels(w, valueRows, valueStride, depth, positions, o, begin, end);
                    });
    if (!written.empty()) {
        const float* v = newValue.data_ptr<float>();
        const float* full = weights.data_ptr<float>();
        for (int64_t h = 0; h < heads; ++h)
            for (const int64_t j : written)
                for (int64_t c = h * depth; c < (h + 1) * depth; ++c) o[c] += full[h * positions + j] * v[c];
    }
    return {out, weights};
}

template <typename Key>
std::tuple<at::Tensor, at::Tensor> attendWithKeys(const at::Tensor& query, const at::Tensor& keys, const at::Tensor& values,
                                                  const at::Tensor& bias, int64_t heads, const at::Tensor& newKey,
                                                  const at::Tensor& newValue, const std::vector<int64_t>& written) {
    if (values.scalar_type() == at::kHalf)
        return attendTyped<Key, Float16>(query, keys, values, bias, heads, newKey, newValue, written);
    return attendTyped<Key, float>(query, keys, values, bias, heads, newKey, newValue, written);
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
    if (keys.scalar_type() == at::kHalf)
        return attendWithKeys<Float16>(query, keys, values, bias, heads, newKey, newValue, written);
    return attendWithKeys<float>(query, keys, values, bias, heads, newKey, newValue, written);
}

} // namespace platform
