#pragma once

#include "engine/support/Signposter.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace auralex::detail {

enum class FeatureDirection { input, output };

// One dimension of a multi-array feature's declared shape; absent without a model, without that
// feature, for a feature that is no multi-array or has no constraint, or when the shape is shorter.
std::optional<int64_t> declaredDimension(const platform::MLModel* model, FeatureDirection direction,
                                         const std::string& featureName, std::size_t index);

// One prediction of a single-output stage: the input's arrays go in as they are and the
// output array comes back as the model returned it. Throws WhisperError (modelsUnavailable) without
// a model, platform::CancellationError when `stop` was requested, the model's errors unchanged,
// and WhisperError (audioProcessingFailed) when the result lacks the output array. With a model, the
// prediction is the signpost interval `intervalName`, ended on every path.
std::shared_ptr<platform::MLMultiArray> predictStage(const std::shared_ptr<platform::MLModel>& model,
                                                     const platform::MLFeatureProvider& input,
                                                     const std::string& outputName, const std::stop_token& stop,
                                                     const Signposter& signposter, std::string_view intervalName);

} // namespace auralex::detail
