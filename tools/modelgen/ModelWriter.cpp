/*
 * Turns a ModelSpec into a model folder on disk: an encoded description of its features and a
 * saved TorchScript module that holds its tensors and code. A caller fills the spec through
 * NamedTensor and the input, output and state helpers, then hands it to ModelWriter, whose two
 * layouts share writeModel and differ in folder suffix and file names. Tensor sizes are checked
 * only when the module is built, not when a tensor is made. Separately, a process-wide list
 * collects family generators for callers to walk.
 */
#include "tools/modelgen/ModelWriter.h"

#include <cctype>

#include "platform/ml/CompiledModelFormat.h"

#include <torch/script.h>

#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

namespace modelgen {
namespace {

namespace fs = std::filesystem;

// The product of the dimensions: {2, 3, 4} gives 24, an empty shape gives 1 (a scalar holds one
// value), and a zero dimension gives 0.
int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t dimension : shape) count *= dimension;
    return count;
}

// The returned reference points into the map, so a caller can go on adjusting the feature;
// std::map keeps it valid while others are added. Adding a name again overwrites the earlier
// feature in place.
platform::MLFeatureDescription& addFeature(std::map<std::string, platform::MLFeatureDescription>& features,
                                           const std::string& name, platform::MLMultiArrayDataType dataType,
                                           std::vector<int64_t> shape, bool isState) {
    platform::MLFeatureDescription feature;
    feature.name = name;
    if (isState) {
        feature.type = platform::MLFeatureType::state;
        feature.stateConstraint = platform::MLStateConstraint{std::move(shape), dataType};
    } else {
        feature = platform::MLFeatureDescription::multiArray(name, dataType, std::move(shape));
    }
    return features[name] = std::move(feature);
}

torch::jit::Module buildModule(const ModelSpec& modelSpec) {
    // The class name must be an identifier; model names may hold dots and folders ("Sortformer_v2.1").
    std::string className = "ParloraTestModel_" + modelSpec.name;
    // "Sortformer_v2.1" ends as "ParloraTestModel_Sortformer_v2_1". The cast matters because
    // isalnum is undefined for negative char values.
    for (char& c : className)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    torch::jit::Module module(className);
    for (const auto& tensor : modelSpec.tensors) {
        const auto count = static_cast<std::size_t>(elementCount(tensor.shape));
        at::Tensor value;
        // The flag alone picks the list that is read; values in the other one are ignored. The
        // count is compared before reshape so that the error can name the model and the tensor.
        if (tensor.isInteger) {
            if (tensor.intValues.size() != count)
                throw std::runtime_error(modelSpec.name + ": tensor \"" + tensor.name + "\" has " +
                                         std::to_string(tensor.intValues.size()) + " values for " +
                                         std::to_string(count) + " elements");
            value = torch::tensor(tensor.intValues, at::kInt).reshape(tensor.shape);
        } else {
            if (tensor.floatValues.size() != count)
                throw std::runtime_error(modelSpec.name + ": tensor \"" + tensor.name + "\" has " +
                                         std::to_string(tensor.floatValues.size()) + " values for " +
                                         std::to_string(count) + " elements");
            value = torch::tensor(tensor.floatValues, at::kFloat).reshape(tensor.shape);
        }
        module.register_buffer(tensor.name, value);
    }
    // The source is compiled against the module as it stands, so the buffers must be registered
    // first for its methods to refer to them as self.<name>.
    try {
        module.define(modelSpec.source);
    } catch (const c10::Error& error) {
        throw std::runtime_error(modelSpec.name + ": TorchScript does not compile: " + error.what_without_backtrace());
    }
    return module;
}

// Binary mode keeps line endings as given. A file that could not be opened is caught by the check
// after the write, since the stream is then already in a failed state.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary);
    stream << text;
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

fs::path writeModel(const ModelSpec& modelSpec, const fs::path& folder, const fs::path& descriptionFile,
                    const fs::path& weightsFile) {
    if (modelSpec.name.empty()) throw std::runtime_error("a model needs a name");
    // Built before anything is deleted, so a spec that does not build leaves an earlier model in
    // the folder untouched.
    torch::jit::Module module = buildModule(modelSpec);
    // Clears out files of an earlier model. The two file paths are relative to the folder and may
    // be nested, hence a parent folder is made for each.
    fs::remove_all(folder);
    fs::create_directories((folder / weightsFile).parent_path());
    fs::create_directories((folder / descriptionFile).parent_path());
    writeText(folder / descriptionFile, platform::CompiledModelFormat::encodeDescription(modelSpec.description));
    module.save((folder / weightsFile).string());
    return folder;
}

// A local static is constructed on first use, so families can register from other files' static
// initialisers, whatever order those run in.
std::vector<std::pair<std::string, FamilyGenerator>>& registry() {
    static std::vector<std::pair<std::string, FamilyGenerator>> families;
    return families;
}

} // namespace

NamedTensor NamedTensor::floats(std::string name, std::vector<int64_t> shape, std::vector<float> values) {
    NamedTensor tensor;
    tensor.name = std::move(name);
    tensor.shape = std::move(shape);
    tensor.floatValues = std::move(values);
    return tensor;
}

NamedTensor NamedTensor::ints(std::string name, std::vector<int64_t> shape, std::vector<int32_t> values) {
    NamedTensor tensor;
    tensor.name = std::move(name);
    tensor.shape = std::move(shape);
    tensor.intValues = std::move(values);
    // Makes buildModule read intValues and store a 32-bit integer tensor.
    tensor.isInteger = true;
    return tensor;
}

platform::MLFeatureDescription& ModelSpec::input(const std::string& featureName, platform::MLMultiArrayDataType dataType,
                                                 std::vector<int64_t> shape) {
    return addFeature(description.inputDescriptionsByName, featureName, dataType, std::move(shape), false);
}

platform::MLFeatureDescription& ModelSpec::output(const std::string& featureName, platform::MLMultiArrayDataType dataType,
                                                  std::vector<int64_t> shape) {
    return addFeature(description.outputDescriptionsByName, featureName, dataType, std::move(shape), false);
}

platform::MLFeatureDescription& ModelSpec::state(const std::string& featureName, platform::MLMultiArrayDataType dataType,
                                                 std::vector<int64_t> shape) {
    return addFeature(description.stateDescriptionsByName, featureName, dataType, std::move(shape), true);
}

ModelWriter::ModelWriter(fs::path outputFolder) : outputFolder_(std::move(outputFolder)) {
    fs::create_directories(outputFolder_);
}

fs::path ModelWriter::writeCompiledModel(const ModelSpec& modelSpec) const {
    return writeModel(modelSpec, outputFolder_ / (modelSpec.name + ".mlmodelc"),
                      platform::CompiledModelFormat::descriptionFileName, platform::CompiledModelFormat::weightsFileName);
}

fs::path ModelWriter::writeModelPackage(const ModelSpec& modelSpec) const {
    return writeModel(modelSpec, outputFolder_ / (modelSpec.name + ".mlpackage"),
                      platform::CompiledModelFormat::packageModelFileName,
                      platform::CompiledModelFormat::packageWeightsFileName);
}

std::vector<float> seededUniform(uint32_t seed, std::size_t count, float low, float high) {
    // A fixed linear congruential generator: std::uniform_real_distribution differs between libraries.
    std::vector<float> values(count);
    // The seed is widened to 64 bits, and unsigned overflow wraps by definition, so a seed gives
    // the same sequence on every platform. A larger count only extends that sequence.
    uint64_t stateValue = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (auto& value : values) {
        stateValue = stateValue * 6364136223846793005ULL + 1442695040888963407ULL;
        // Dropping 11 bits leaves the upper 53, which a double holds exactly, so unit lies in [0,
        // 1). A state of 2^63 gives 2^52 / 2^53 = 0.5, which is 0 for the range -1 to 1. Rounding
        // to float can still yield high itself.
        const double unit = static_cast<double>(stateValue >> 11) / static_cast<double>(1ULL << 53);
        value = static_cast<float>(low + (high - low) * unit);
    }
    return values;
}

// The constant result lets a namespace-scope variable be initialised by the call, which registers
// a family before main. Entries keep their order of registration, and a repeated name is added
// again, not replaced.
bool registerFamily(const char* familyName, FamilyGenerator generator) {
    registry().emplace_back(familyName, generator);
    return true;
}

const std::vector<std::pair<std::string, FamilyGenerator>>& registeredFamilies() { return registry(); }

} // namespace modelgen
