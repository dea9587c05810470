/*
 * Maps each life-cycle state to its display text and tells the transitional states from the
 * settled ones.
 */
#include "engine/support/ModelState.h"

namespace vantor {

std::string description(ModelState state) {
    switch (state) {
    case ModelState::unloading: return "Unloading";
    case ModelState::unloaded: return "Unloaded";
    case ModelState::loading: return "Loading";
    case ModelState::loaded: return "Loaded";
    case ModelState::prewarming: return "Specializing";
    case ModelState::prewarmed: return "Specialized";
    case ModelState::downloading: return "Downloading";
    case ModelState::downloaded: return "Downloaded";
    }
    // Reached only by a value outside the enumerators, as the switch covers every one; isBusy
    // likewise answers false for such a value.
    return "Unloaded";
}

bool isBusy(ModelState state) {
    switch (state) {
    case ModelState::unloading:
    case ModelState::loading:
    case ModelState::prewarming:
    case ModelState::downloading: return true;
    default: return false;
    }
}

} // namespace vantor
