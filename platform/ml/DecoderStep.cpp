/*
 * Runs one decoder step for a single token on raw float buffers and returns the logits, the step's
 * new self-attention keys and values, and optionally the cross-attention weights. decodeOne checks
 * the shapes, sums the token and position embeddings into a residual vector, then takes it through
 * self-attention, cross-attention and a feed-forward block per layer. Weights checks the weight
 * list and hands out pointers into it, so it must outlive their use. The caches come in as const,
 * and storing the returned keys and values is left to the caller.
 */
#include "platform/ml/DecoderStep.h"

#include "platform/ml/MLMultiArrayDataType.h"
#include "platform/ml/RowLinear.h"
#include "platform/ml/SingleQueryAttention.h"

#include <ATen/ATen.h>

#include <cmath>
#include <cstring>
#include <string>

namespace platform {
namespace {

// Added to the variance under the square root, so a constant input does not divide by zero.
constexpr double normEpsilon = 1e-5;
// A bias at or below this masks a position, as the caller's padding marks one.
constexpr float maskedBias = -10000.0f;

// The weights' places in the operator's list.
enum Weight : std::size_t {
    // The order here, the caller's list and the sizes table in Weights must match entry by entry.
    // A new weight needs a place in each of them.
    embed,
    positionsTable,
    selfNormWeight,
    selfNormBias,
    selfQuery,
    selfQueryBias,
    // Has no bias entry, unlike the query and value projections. Cross-attention has no key or
    // value matrices at all, because those arrive already computed in the cross tensor.
    selfKey,
    selfValue,
    selfValueBias,
    selfOutput,
    selfOutputBias,
    crossNormWeight,
    crossNormBias,
    crossQuery,
    crossQueryBias,
    crossOutput,
    crossOutputBias,
    feedNormWeight,
    feedNormBias,
    feedIn,
    feedInBias,
    feedOut,
    feedOutBias,
    finalNormWeight,
    finalNormBias,
    // Stays last, so that its value is the number of entries above it, 25.
    weightCount
};

// The weights, their sizes checked once per step; the vectors as float32.
class Weights {
public:
    Weights(at::TensorList list, int64_t layers, int64_t width) {
        TORCH_CHECK(list.size() == weightCount, "decode_one: ", weightCount, " weights expected, got ", list.size());
        tensors_.reserve(list.size());
        for (const auto& tensor : list) {
            TORCH_CHECK(tensor.defined(), "decode_one: an undefined weight");
            TORCH_CHECK(tensor.scalar_type() == at::kFloat || tensor.scalar_type() == at::kHalf,
                        "decode_one: weights must be float32 or float16, got ", tensor.scalar_type());
            // Row and layer offsets are computed from the sizes alone, which holds only for
            // contiguous data. The stored tensors also keep any copies alive for the pointers
            // handed out later.
            tensors_.push_back(tensor.contiguous());
        }
        // The number of dimensions is checked before sizes are read from these three, since the
        // expected sizes of the whole list are derived from them.
        TORCH_CHECK(tensors_[embed].dim() == 2 && tensors_[positionsTable].dim() == 2 && tensors_[feedIn].dim() == 3,
                    "decode_one: embed and positions must be matrices, fc1 a stack of them");
        vocabulary = tensors_[embed].size(0);
        positions = tensors_[positionsTable].size(0);
        hidden = tensors_[feedIn].size(1);
        const int64_t L = layers, D = width, F = hidden;
        // clang-format off
        const std::vector<std::vector<int64_t>> sizes = {
            {vocabulary, D}, {positions, D},                                                    // embed, positions
            {L, D}, {L, D}, {L, D, D}, {L, D}, {L, D, D}, {L, D, D}, {L, D}, {L, D, D}, {L, D}, // self-attention
            {L, D}, {L, D}, {L, D, D}, {L, D}, {L, D, D}, {L, D},                               // cross-attention
            {L, D}, {L, D}, {L, F, D}, {L, F}, {L, D, F}, {L, D},                               // feed-forward
            {D}, {D}};                                                                          // final norm
        // clang-format on
        for (std::size_t i = 0; i < weightCount; ++i) {
            TORCH_CHECK(tensors_[i].sizes() == at::IntArrayRef(sizes[i]), "decode_one: weight ", i, " is ",
                        tensors_[i].sizes(), ", expected ", at::IntArrayRef(sizes[i]));
            // vector() reads float32, so the norms, biases and position table are converted here.
            // The embedding and the layer matrices may stay float16, because matrix() passes their
            // type along.
            if (tensors_[i].dim() < 3 && i != embed && tensors_[i].scalar_type() != at::kFloat)
                tensors_[i] = tensors_[i].to(at::kFloat).contiguous();
        }
    }

    // Row `index` of a vector stack (a layer's norm or bias; a position's row of the table); -1 for the
    // one final-norm vector.
    const float* vector(Weight which, int64_t index) const {
        const at::Tensor& tensor = tensors_[which];
        // Row 2 of a stack with width 8 starts 16 floats in.
        return tensor.data_ptr<float>() + (index < 0 ? 0 : index * tensor.size(-1));
    }

    // A layer's matrix (layer -1: the embedding).
    WeightRows matrix(Weight which, int64_t layer) const {
        const at::Tensor& tensor = tensors_[which];
        const int64_t rows = tensor.size(-2), columns = tensor.size(-1);
        const bool half = tensor.scalar_type() == at::kHalf;
        const auto* base = static_cast<const char*>(tensor.data_ptr());
        // Counted in bytes, as base is a char pointer: layer 1 of a stack of 4 x 8 float16
        // matrices starts at 1 * 4 * 8 * 2 = 64.
        const int64_t offset = layer < 0 ? 0 : layer * rows * columns * (half ? 2 : 4);
        // The bias and output pointers stay null for the caller to set. A product without a bias,
        // such as the key projection, leaves that one null.
        return {base + offset, half, rows, columns, nullptr, nullptr};
    }

    int64_t vocabulary = 0, positions = 0, hidden = 0;

private:
    std::vector<at::Tensor> tensors_;
};

// Scales x to zero mean and unit variance, then applies the learned weight and bias. The sums run
// in double to limit rounding error, and the variance divides by width, not width - 1. For {1, 3}
// the mean is 2 and the variance 1, giving about -1 and 1 before weight and bias; a constant x
// yields just the bias.
void layerNorm(const float* x, const float* weight, const float* bias, int64_t width, float* out) {
    double sum = 0;
    for (int64_t i = 0; i < width; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(width);
    double squares = 0;
    for (int64_t i = 0; i < width; ++i) squares += (x[i] - mean) * (x[i] - mean);
    const auto inverse = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(width) + normEpsilon));
    const auto centre = static_cast<float>(mean);
    for (int64_t i = 0; i < width; ++i) out[i] = (x[i] - centre) * inverse * weight[i] + bias[i];
}

void linear(const float* x, WeightRows product, const float* bias, float* out,
            RowActivation activation = RowActivation::none) {
    // product is a by-value copy, so setting its pointers does not affect the caller's WeightRows.
    product.bias = bias;
    product.out = out;
    linearRows(x, std::span(&product, 1), activation);
}

// The [D, N] matrix at `offset` elements into a tensor whose dimension -2 runs over channels and
// whose positions are contiguous.
AttentionRows rows(const at::Tensor& tensor, int64_t offset) {
    const bool half = tensor.scalar_type() == at::kHalf;
    // The offset becomes bytes here, while the stride between channels stays in elements. Using
    // the tensor's own stride lets a view with gaps between channels be read without a copy.
    return {static_cast<const char*>(tensor.data_ptr()) + offset * (half ? 2 : 4), tensor.stride(-2), half};
}

at::Tensor positionsContiguous(const at::Tensor& tensor, const char* name) {
    TORCH_CHECK(tensor.scalar_type() == at::kFloat || tensor.scalar_type() == at::kHalf, "decode_one: ", name,
                " must be float32 or float16, got ", tensor.scalar_type());
    // Copies only if neighbouring positions are not adjacent in memory. The result can still have
    // gaps in its other dimensions, so offsets into it must come from its strides, not its sizes.
    return tensor.stride(-1) == 1 ? tensor : tensor.contiguous();
}

at::Tensor floats(const at::Tensor& tensor, int64_t count, const char* name) {
    TORCH_CHECK(tensor.numel() == count, "decode_one: ", name, " has ", tensor.numel(), " values, ", count,
                " expected");
    if (tensor.scalar_type() == at::kFloat && tensor.is_contiguous()) return tensor;
    // Any shape with the right number of values is accepted, for example [1, 1, 1, S], and
    // flattened to S floats.
    return tensor.reshape({count}).to(at::kFloat).contiguous();
}

} // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor>
decodeOne(int64_t token, int64_t position, const at::Tensor& keyCacheInput, const at::Tensor& valueCacheInput,
          const at::Tensor& writeInput, const at::Tensor& biasInput, const at::Tensor& crossInput,
          at::TensorList weightList, int64_t heads, bool crossWeights) {
    TORCH_CHECK(keyCacheInput.dim() == 3, "decode_one: key_cache must be [L, D, S], got ", keyCacheInput.sizes());
    TORCH_CHECK(valueCacheInput.sizes() == keyCacheInput.sizes(), "decode_one: value_cache is ",
                valueCacheInput.sizes(), ", key_cache ", keyCacheInput.sizes());
    const int64_t layers = keyCacheInput.size(0), width = keyCacheInput.size(1), slots = keyCacheInput.size(2);
    // Rules out zero sizes early, as width is a divisor in layerNorm and in the head split.
    TORCH_CHECK(layers > 0 && width > 0 && slots > 0, "decode_one: empty caches ", keyCacheInput.sizes());
    TORCH_CHECK(heads > 0 && width % heads == 0, "decode_one: ", width, " channels do not split into ", heads,
                " heads");
    TORCH_CHECK(crossInput.dim() == 4 && crossInput.size(0) == 2 && crossInput.size(1) == layers &&
                    crossInput.size(2) == width && crossInput.size(3) > 0,
                "decode_one: cross must be [2, ", layers, ", ", width, ", T], got ", crossInput.sizes());
    const int64_t frames = crossInput.size(3);

    Weights weights(weightList, layers, width);
    const int64_t vocabulary = weights.vocabulary, hidden = weights.hidden;
    // token and position are used as plain row indices below, so an unchecked value would read
    // outside the tables.
    TORCH_CHECK(token >= 0 && token < vocabulary, "decode_one: token ", token, " is outside the vocabulary of ",
                vocabulary);
    TORCH_CHECK(position >= 0 && position < weights.positions, "decode_one: position ", position, " is outside the ",
                weights.positions, " positions");

    // These named tensors own any copies made by the conversions and must stay in scope as long as
    // the raw pointers taken from them.
    const at::Tensor keyCache = positionsContiguous(keyCacheInput, "key_cache");
    const at::Tensor valueCache = positionsContiguous(valueCacheInput, "value_cache");
    const at::Tensor cross = positionsContiguous(crossInput, "cross");
    const at::Tensor write = floats(writeInput, slots, "write");
    const at::Tensor bias = floats(biasInput, slots, "bias");
    const float* writes = write.data_ptr<float>();
    const float* biases = bias.data_ptr<float>();

    // Read up to the last position that is open or being written: the ones after it are masked, and
    // their bias would underflow every softmax term to exactly zero.
    int64_t live = slots;
    for (int64_t j = slots - 1; j >= 0; --j) {
        if (biases[j] > maskedBias || writes[j] > 0.0f) {
            live = j + 1;
            break;
        }
    }
    // The slots this step writes to. They go to self-attention along with the new key and value,
    // since the caches passed in do not hold this token yet.
    std::vector<int64_t> written;
    for (int64_t j = 0; j < live; ++j)
        if (writes[j] != 0.0f) written.push_back(j);

    const auto floatOptions = at::TensorOptions().dtype(at::kFloat);
    at::Tensor logits = at::empty({vocabulary}, floatOptions);
    // Flat storage, one block of width floats per layer: with width 4, layer 1 fills elements 4 to
    // 7. at::empty leaves the memory unset, so the loop must fill each block.
    at::Tensor newKeys = at::empty({layers * width}, floatOptions);
    at::Tensor newValues = at::empty({layers * width}, floatOptions);
    at::Tensor crossOut =
        crossWeights ? at::empty({layers, heads, frames}, floatOptions) : at::empty({0}, floatOptions);

    // The residual stream and the vectors between the products.
    std::vector<float> x(static_cast<std::size_t>(width)), normed(x.size()), query(x.size()), attended(x.size()),
        projected(x.size()), activations(static_cast<std::size_t>(hidden));
    {
        const WeightRows row = weights.matrix(embed, -1);
        const float* place = weights.vector(positionsTable, position);
        for (int64_t c = 0; c < width; ++c) {
            // The embedding keeps its stored type, so the row is read as float16 or float32
            // accordingly. The position row is already float32.
            const float value = row.half ? static_cast<float>(static_cast<const Float16*>(row.data)[token * width + c])
                                         : static_cast<const float*>(row.data)[token * width + c];
            x[c] = value + place[c];
        }
    }
    // One over the square root of the channels per head: 384 channels in 6 heads give 64 each and
    // a scale of 0.125. It is applied to the query before attention.
    const auto scale = static_cast<float>(std::pow(static_cast<double>(width / heads), -0.5));
    const auto addInto = [&](const std::vector<float>& values) {
        for (int64_t c = 0; c < width; ++c) x[c] += values[c];
    };

    for (int64_t i = 0; i < layers; ++i) {
        float* key = newKeys.data_ptr<float>() + i * width;
        float* value = newValues.data_ptr<float>() + i * width;
        // Each block normalises a copy and adds its result back to x, so x itself is not
        // normalised between blocks.
        layerNorm(x.data(), weights.vector(selfNormWeight, i), weights.vector(selfNormBias, i), width, normed.data());
        WeightRows projections[3] = {weights.matrix(selfQuery, i), weights.matrix(selfKey, i),
                                     weights.matrix(selfValue, i)};
        projections[0].bias = weights.vector(selfQueryBias, i);
        projections[0].out = query.data();
        // The key and value projections write straight into the returned tensors, where the
        // attention below also reads them.
        projections[1].out = key;
        projections[2].bias = weights.vector(selfValueBias, i);
        projections[2].out = value;
        // The three products share one input vector and go through a single call.
        linearRows(normed.data(), projections);
        for (float& q : query) q *= scale;
        attendRows(query.data(), width, heads, rows(keyCache, i * keyCache.stride(0)),
                   rows(valueCache, i * valueCache.stride(0)), live, biases, key, value, written, attended.data());
        linear(attended.data(), weights.matrix(selfOutput, i), weights.vector(selfOutputBias, i), projected.data());
        addInto(projected);

        layerNorm(x.data(), weights.vector(crossNormWeight, i), weights.vector(crossNormBias, i), width, normed.data());
        linear(normed.data(), weights.matrix(crossQuery, i), weights.vector(crossQueryBias, i), query.data());
        for (float& q : query) q *= scale;
        // Keys lie at index 0 of the first dimension and values at index 1, so stride(0) leads
        // from one to the other. For a contiguous [2, 2, 4, 10] tensor, layer 1 has its keys at
        // element 40 and its values at 80 + 40 = 120. No bias, new key or written slots are
        // passed, as the frames do not change during a step.
        const at::Tensor attention = attendRows(query.data(), width, heads, rows(cross, i * cross.stride(1)),
                                                rows(cross, cross.stride(0) + i * cross.stride(1)), frames, nullptr,
                                                nullptr, nullptr, {}, attended.data());
        // Layer i takes heads * frames floats in crossOut. Without crossWeights that tensor has no
        // elements, so this copy must be skipped.
        if (crossWeights)
            std::memcpy(crossOut.data_ptr<float>() + i * heads * frames, attention.data_ptr<float>(),
                        static_cast<std::size_t>(heads * frames) * sizeof(float));
        linear(attended.data(), weights.matrix(crossOutput, i), weights.vector(crossOutputBias, i), projected.data());
        addInto(projected);

        layerNorm(x.data(), weights.vector(feedNormWeight, i), weights.vector(feedNormBias, i), width, normed.data());
        // Widens from width to hidden values with GELU applied; the next product brings them back
        // to width so they can be added to x.
        linear(normed.data(), weights.matrix(feedIn, i), weights.vector(feedInBias, i), activations.data(),
               RowActivation::gelu);
        linear(activations.data(), weights.matrix(feedOut, i), weights.vector(feedOutBias, i), projected.data());
        addInto(projected);
    }
    layerNorm(x.data(), weights.vector(finalNormWeight, -1), weights.vector(finalNormBias, -1), width, normed.data());
    // The embedding matrix doubles as the output projection: each of its rows, multiplied with the
    // normalised vector, gives the logit of that token. There is no bias, hence the null pointer.
    linear(normed.data(), weights.matrix(embed, -1), nullptr, logits.data_ptr<float>());
    return {logits, newKeys, newValues, crossOut};
}

} // namespace platform
