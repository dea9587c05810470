#pragma once

#include <stdexcept>

namespace diarizerconvert {

// A checkpoint that cannot be converted: damaged, cut short, not in the published layout, or
// missing a tensor or configuration value the model needs. The message names the file and, where
// one is at fault, the tensor or configuration key.
class CheckpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace diarizerconvert
