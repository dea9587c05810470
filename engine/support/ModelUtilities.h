#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ml/MLModel.h"

namespace vantor::ModelUtilities {

// The model file of `name` in `folder`: "<name>.mlmodelc", unless only the package's model file
// "<name>.mlpackage/Data/com.apple.CoreML/model.mlmodel" exists. The result need not exist.
std::filesystem::path modelURL(const std::filesystem::path& folder, const std::string& name);

// With `search` off, modelURL. With it on, "<name>.mlmodelc" in the folder, else the first entry of
// that name anywhere below the folder, else the (missing) entry in the folder.
std::filesystem::path findModelURL(const std::filesystem::path& folder, const std::string& name, bool search);

// The first compiled model directly in the folder, else the first package's model file; absent
// when there is neither or the folder cannot be listed.
std::optional<std::filesystem::path> detectModelURL(const std::filesystem::path& folder);

// Size of dimension `index` of the named multi-array input (output) of the model; absent for no
// model, an unknown name, another feature type or an index outside the shape.
std::optional<int64_t> inputDimension(const platform::MLModel* model, const std::string& featureName, int index);
std::optional<int64_t> outputDimension(const platform::MLModel* model, const std::string& featureName, int index);
inline std::optional<int64_t> inputDimension(const std::shared_ptr<platform::MLModel>& model,
                                             const std::string& featureName, int index) {
    return inputDimension(model.get(), featureName, index);
}
inline std::optional<int64_t> outputDimension(const std::shared_ptr<platform::MLModel>& model,
                                              const std::string& featureName, int index) {
    return outputDimension(model.get(), featureName, index);
}

// The same lookup over one table of feature descriptions (inputs or outputs by name).
std::optional<int64_t> featureDimension(const std::map<std::string, platform::MLFeatureDescription>& features,
                                        const std::string& featureName, int index);

// Inside a model package, the model file.
inline constexpr const char* packageModelFile = "Data/com.apple.CoreML/model.mlmodel";

} // namespace vantor::ModelUtilities
