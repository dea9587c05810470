#pragma once

// Internal to the runtime module: models as TorchScript modules, behind MLModel.

#include "platform/ml/MLModel.h"

#include <filesystem>
#include <memory>

namespace platform {

// MLModel::load's work, with its errors.
std::unique_ptr<MLModel::Implementation> loadTorchModel(const std::filesystem::path& contentsOf,
                                                        const MLModelConfiguration& configuration);
// MLModel::compileModel's work, with its errors.
std::filesystem::path compileTorchModel(const std::filesystem::path& at);

} // namespace platform
