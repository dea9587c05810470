#pragma once

#include <ostream>
#include <string>

namespace vantor {

// Life-cycle state of a set of models. The prewarm states are shown as "Specializing" and
// "Specialized" in every text.
enum class ModelState { unloading, unloaded, loading, loaded, prewarming, prewarmed, downloading, downloaded };

// "Unloading", "Unloaded", "Loading", "Loaded", "Specializing", "Specialized", "Downloading", "Downloaded".
std::string description(ModelState state);
// True for the transitional states: unloading, loading, prewarming, downloading.
bool isBusy(ModelState state);

inline std::ostream& operator<<(std::ostream& out, ModelState state) { return out << description(state); }

} // namespace vantor
