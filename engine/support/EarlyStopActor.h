#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/support/UUID.h"

namespace vantor {

// Stop flags of the decoding windows, keyed by window id. The decoder sets a window's flag to
// false when the window starts, polls it at every step and removes it when the window ends; a
// progress callback that asks to stop sets it to true.
// Thread rule: every operation may be called from any thread; they run one at a time.
class EarlyStopActor {
public:
    void set(bool flag, const UUID& windowId);
    // False when the window has no entry.
    bool get(const UUID& windowId) const;
    // The flag the entry held, absent when there was none.
    std::optional<bool> remove(const UUID& windowId);

private:
    mutable std::mutex mutex_;
    std::unordered_map<UUID, bool> shouldStop_;
};

} // namespace vantor
