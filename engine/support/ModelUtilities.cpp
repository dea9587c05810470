/*
 * Finds a model's file on disk and reads dimensions out of a model's description. The disk probes
 * take error codes, so a folder that cannot be read leads to a fallback path or an absent result
 * instead of a filesystem exception. Both dimension readers turn away a null model and then share
 * one table lookup.
 */
#include "engine/support/ModelUtilities.h"

#include <map>

namespace fs = std::filesystem;

namespace vantor::ModelUtilities {

namespace {

bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

} // namespace

std::optional<int64_t> featureDimension(const std::map<std::string, platform::MLFeatureDescription>& features,
                                        const std::string& featureName, int index) {
    auto it = features.find(featureName);
    if (it == features.end()) return std::nullopt;
    const auto& feature = it->second;
    if (feature.type != platform::MLFeatureType::multiArray || !feature.multiArrayConstraint) return std::nullopt;
    const auto& shape = feature.multiArrayConstraint->shape;
    // The sign is tested before the cast, since -1 as an unsigned size would become huge. With a
    // shape of {1, 80, 3000}, index 1 gives 80 and index 3 gives nothing.
    if (index < 0 || static_cast<std::size_t>(index) >= shape.size()) return std::nullopt;
    return shape[static_cast<std::size_t>(index)];
}

fs::path modelURL(const fs::path& folder, const std::string& name) {
    fs::path compiled = folder / (name + ".mlmodelc");
    fs::path package = folder / (name + ".mlpackage") / packageModelFile;
    bool compiledExists = pathExists(compiled);
    bool packageExists = pathExists(package);
    return !compiledExists && packageExists ? package : compiled;
}

fs::path findModelURL(const fs::path& folder, const std::string& name, bool search) {
    if (!search) return modelURL(folder, name);
    const std::string wanted = name + ".mlmodelc";
    fs::path candidate = folder / wanted;
    if (pathExists(candidate)) return candidate;
    std::error_code error;
    // A folder that cannot be opened sets the error and the loop never runs; an error during the
    // walk ends it too. Either way the direct path is returned, though nothing exists there.
    // Packages play no part in this search.
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error))
        if (walk->path().filename() == wanted) return walk->path();
    return candidate;
}

std::optional<fs::path> detectModelURL(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return std::nullopt;
    std::optional<fs::path> package;
    for (; !error && listing != fs::directory_iterator(); listing.increment(error)) {
        const fs::path& entry = listing->path();
        // Returning at once lets a compiled model win even over a package met earlier, which is
        // only remembered. Directory order is unspecified, so among several models of one kind the
        // pick is not fixed.
        if (entry.extension() == ".mlmodelc") return entry;
        if (!package && entry.extension() == ".mlpackage") package = entry / packageModelFile;
    }
    return package;
}

std::optional<int64_t> inputDimension(const platform::MLModel* model, const std::string& featureName, int index) {
    if (!model) return std::nullopt;
    return featureDimension(model->modelDescription().inputDescriptionsByName, featureName, index);
}

std::optional<int64_t> outputDimension(const platform::MLModel* model, const std::string& featureName, int index) {
    if (!model) return std::nullopt;
    return featureDimension(model->modelDescription().outputDescriptionsByName, featureName, index);
}

} // namespace vantor::ModelUtilities
