#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

// The decoder's key/value cache for one code generation, in two float16 buffers: the front arrays are
// the next step's inputs ("cache_k<i>", "cache_v<i>", "position<i>"), the back arrays its output
// backings; a successful step swaps them, so nothing is copied per step and a failed step leaves the
// front untouched. At most 12 layers (the model files' output names).
// Thread rule: one generation at a time; no locks.
namespace sonexa {

class MagpieKvCache {
public:
    using Arrays = std::vector<std::shared_ptr<platform::MLMultiArray>>;

    MagpieKvCache(int numLayers, int maxCacheLength, int numHeads, int headDim);

    static const std::vector<std::string> keyOutputNames;
    static const std::vector<std::string> valueOutputNames;
    static const std::vector<std::string> positionOutputNames;
    static const std::vector<std::string> prefillOutputNames;

    void addInputs(std::map<std::string, std::shared_ptr<platform::MLMultiArray>>& inputs) const;
    void addOutputBackings(std::map<std::string, std::shared_ptr<platform::MLMultiArray>>& backings) const;
    void swapBuffers();
    // Takes a "decoder_step" result's cache outputs as the front arrays (no copy).
    void update(const platform::MLFeatureProvider& result);
    int currentPosition() const;
    // Copies a "decoder_prefill" result (float16 [2, 1, S, H, E] per layer) into the front arrays.
    void loadPrefill(const platform::MLFeatureProvider& result, int position);

    static void zeroFill(platform::MLMultiArray& array);
    static Arrays makeZeroArrays(int count, const std::vector<int64_t>& shape);

    Arrays cachesK, cachesV, positions;
    Arrays cachesKBack, cachesVBack, positionsBack;
    const int numLayers, maxCacheLength, numHeads, headDim;
};

} // namespace sonexa
