/*
 * Keeps one key, value and position array per decoder layer in a front and a back set, and ties
 * them to the model's feature names. A generation starts from the zeroed arrays or from a prefill
 * result. Each step then binds the front as inputs and the back as output storage, and a swap
 * makes the fresh outputs the next inputs. Taking the arrays straight out of a step result is the
 * other way to advance the front. The name tables and the array lists share one index, the layer
 * number.
 */
#include "toolkit/tts/magpie/MagpieKvCache.h"

#include <cstring>

#include "toolkit/tts/common/MagpieError.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Entry i belongs to layer i, so the order matters: layer 1 writes its keys to "new_k_3". The last
// name carries no number, which is why the names are listed and not built from the index.
const std::vector<std::string> MagpieKvCache::keyOutputNames{"new_k_1",  "new_k_3",  "new_k_5",  "new_k_7",
                                                             "new_k_9",  "new_k_11", "new_k_13", "new_k_15",
                                                             "new_k_17", "new_k_19", "new_k_21", "new_k"};
const std::vector<std::string> MagpieKvCache::valueOutputNames{"new_v_1",  "new_v_3",  "new_v_5",  "new_v_7",
                                                               "new_v_9",  "new_v_11", "new_v_13", "new_v_15",
                                                               "new_v_17", "new_v_19", "new_v_21", "new_v"};
const std::vector<std::string> MagpieKvCache::positionOutputNames{
    "var_169", "var_339", "var_509", "var_679", "var_849", "var_1019", "var_1189", "var_1359", "var_1529",
    "var_1699", "var_1869", "var_2039"};
// The numbers rise by 166 until the last step, from 1868 to 1958, so these names cannot be
// computed from the layer either.
const std::vector<std::string> MagpieKvCache::prefillOutputNames{
    "var_208", "var_374", "var_540", "var_706", "var_872", "var_1038", "var_1204", "var_1370", "var_1536",
    "var_1702", "var_1868", "var_1958"};

namespace {
std::string cacheShapeText(const std::vector<int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// A result without this feature gives null, which the callers turn into an error that names the
// output.
std::shared_ptr<MLMultiArray> arrayOutput(const platform::MLFeatureProvider& result, const std::string& name) {
    auto value = result.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}
} // namespace

MagpieKvCache::MagpieKvCache(int layers, int cacheLength, int heads, int dim)
    : numLayers(layers), maxCacheLength(cacheLength), numHeads(heads), headDim(dim) {
    // The loops below index the name tables by layer without a bounds check. Testing one table is
    // enough because all four hold 12 names; a new entry has to go into each of them.
    if (layers > int(keyOutputNames.size()))
        throw MagpieError::invalidConstants("the decoder has " + std::to_string(layers) + " layers; at most " +
                                            std::to_string(keyOutputNames.size()) + " are supported");
    const std::vector<int64_t> shape{1, cacheLength, heads, dim};
    cachesK = makeZeroArrays(layers, shape);
    cachesV = makeZeroArrays(layers, shape);
    positions = makeZeroArrays(layers, {1});
    // The back set has the same shapes and type as the front, since the two trade roles at every
    // swap.
    cachesKBack = makeZeroArrays(layers, shape);
    cachesVBack = makeZeroArrays(layers, shape);
    positionsBack = makeZeroArrays(layers, {1});
}

void MagpieKvCache::zeroFill(MLMultiArray& array) {
    if (array.dataType() == MLMultiArrayDataType::float16 || array.dataType() == MLMultiArrayDataType::float32) {
        // Zero is all zero bits in both half and single precision, so the block can be cleared as
        // raw bytes, 2 or 4 per element. This relies on the elements lying next to each other in
        // memory.
        std::memset(array.dataPointer(), 0, std::size_t(array.count()) * (array.dataType() == MLMultiArrayDataType::float16 ? 2 : 4));
        return;
    }
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

MagpieKvCache::Arrays MagpieKvCache::makeZeroArrays(int count, const std::vector<int64_t>& shape) {
    Arrays arrays;
    for (int i = 0; i < count; ++i) {
        // Every layer gets an array of its own; sharing one would let layers overwrite each
        // other's cache.
        auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float16);
        zeroFill(*array);
        arrays.push_back(std::move(array));
    }
    return arrays;
}

// The map receives shared pointers to the arrays that are in front now. After a swap or an update
// it still holds the former ones, so this has to be called again before the next step; assigning
// by name replaces the old entries.
void MagpieKvCache::addInputs(std::map<std::string, std::shared_ptr<MLMultiArray>>& inputs) const {
    for (int i = 0; i < numLayers; ++i) {
        inputs["cache_k" + std::to_string(i)] = cachesK[std::size_t(i)];
        inputs["cache_v" + std::to_string(i)] = cachesV[std::size_t(i)];
        inputs["position" + std::to_string(i)] = positions[std::size_t(i)];
    }
}

// These are the step's output names, paired with the arrays that are not being read as inputs, so
// a step does not write over the cache it is reading. Like the inputs, they must be bound anew
// after a swap.
void MagpieKvCache::addOutputBackings(std::map<std::string, std::shared_ptr<MLMultiArray>>& backings) const {
    for (int i = 0; i < numLayers; ++i) {
        backings[keyOutputNames[std::size_t(i)]] = cachesKBack[std::size_t(i)];
        backings[valueOutputNames[std::size_t(i)]] = cachesVBack[std::size_t(i)];
        backings[positionOutputNames[std::size_t(i)]] = positionsBack[std::size_t(i)];
    }
}

// Exchanges only the lists of pointers. Call it once a step has succeeded with its outputs in the
// backings; the former front is then free to be overwritten. All three lists move together, or
// positions would belong to another step than the keys and values.
void MagpieKvCache::swapBuffers() {
    std::swap(cachesK, cachesKBack);
    std::swap(cachesV, cachesVBack);
    std::swap(positions, positionsBack);
}

void MagpieKvCache::update(const platform::MLFeatureProvider& result) {
    for (int i = 0; i < numLayers; ++i) {
        const auto& kName = keyOutputNames[std::size_t(i)];
        const auto& vName = valueOutputNames[std::size_t(i)];
        const auto& pName = positionOutputNames[std::size_t(i)];
        auto k = arrayOutput(result, kName);
        if (!k) throw MagpieError::inferenceFailed("decoder_step", "missing K cache output key " + kName);
        auto v = arrayOutput(result, vName);
        if (!v) throw MagpieError::inferenceFailed("decoder_step", "missing V cache output key " + vName);
        auto p = arrayOutput(result, pName);
        if (!p) throw MagpieError::inferenceFailed("decoder_step", "missing position output key " + pName);
        // All three outputs of the layer were found before the first is stored, so a missing one
        // does not leave this layer with new keys and old values. Layers handled earlier in the
        // loop keep their new arrays.
        cachesK[std::size_t(i)] = std::move(k);
        cachesV[std::size_t(i)] = std::move(v);
        positions[std::size_t(i)] = std::move(p);
    }
}

int MagpieKvCache::currentPosition() const {
    if (numLayers == 0) return 0;
    // Layer 0 stands for all layers, as a prefill gives each of them the same position.
    return int(positions[0]->value(0));
}

void MagpieKvCache::loadPrefill(const platform::MLFeatureProvider& result, int position) {
    // Element count of one half of the block, keys or values. With a cache length of 4, 2 heads
    // and a head size of 3 it is 24, so the keys take bytes 0 to 47 and the values start at byte
    // 48.
    const std::size_t n = std::size_t(maxCacheLength) * std::size_t(numHeads) * std::size_t(headDim);
    const std::vector<int64_t> expected{2, 1, maxCacheLength, numHeads, headDim};
    for (int i = 0; i < numLayers; ++i) {
        const auto& name = prefillOutputNames[std::size_t(i)];
        auto block = arrayOutput(result, name);
        if (!block) throw MagpieError::inferenceFailed("decoder_prefill", "missing prefill output key " + name);
        // The copies below work on raw bytes and check nothing, so type and shape must be proven
        // first; another type or size would make the offsets wrong.
        if (block->dataType() != MLMultiArrayDataType::float16)
            throw MagpieError::inferenceFailed("decoder_prefill", "prefill output " + name + " dtype is " +
                                                                      std::to_string(int(block->dataType())) +
                                                                      ", expected fp16");
        if (block->shape() != expected)
            throw MagpieError::inferenceFailed("decoder_prefill", "prefill output " + name +
                                                                      " has unexpected shape " + cacheShapeText(block->shape()));
        const auto* source = static_cast<const char*>(block->dataPointer());
        std::memcpy(cachesK[std::size_t(i)]->dataPointer(), source, n * 2);
        std::memcpy(cachesV[std::size_t(i)]->dataPointer(), source + n * 2, n * 2);
        // The position gets a new array while keys and values are overwritten in place. An input
        // map filled earlier would therefore see the new cache with the old position, so bind the
        // inputs after the prefill.
        auto positionArray = std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::float16);
        zeroFill(*positionArray);
        positionArray->setValue(0, double(position));
        positions[std::size_t(i)] = std::move(positionArray);
    }
}

} // namespace sonexa
