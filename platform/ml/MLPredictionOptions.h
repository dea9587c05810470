#pragma once

#include "platform/ml/MLMultiArray.h"

#include <map>
#include <memory>
#include <string>

namespace platform {

// Options of one prediction. An output backing is an array, of the output's declared shape and any
// element type, that the model writes the named output into (converted, strides honoured); the result
// then holds that same array under the output's name, so no output array is allocated for it.
// Thread rule: a plain value; the backing arrays belong to the caller and must not be touched while
// the prediction runs.
struct MLPredictionOptions {
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

} // namespace platform
