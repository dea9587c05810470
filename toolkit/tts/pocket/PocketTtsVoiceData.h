#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonexa {

// A voice as a ready key/value-cache snapshot of its prompt, one cache per transformer layer.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // Row-major over [2, 1, cacheSeqLen, 16, 64].
        std::vector<float> cache;
        std::int64_t offset = 0;
        bool operator==(const LayerCache&) const = default;
    };
    std::vector<LayerCache> layers;
    std::int64_t cacheSeqLen = 0;
    bool operator==(const PocketTtsVoiceCacheSnapshot&) const = default;
};

// The voice handed to synthesis: either prompt frames of 1024 values (a cloned voice) fed through the
// conditioning model, or a cache snapshot (a voice of the repository).
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
    bool operator==(const PocketTtsVoiceData&) const = default;
};

} // namespace sonexa
