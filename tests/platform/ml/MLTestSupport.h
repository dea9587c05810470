#pragma once

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"
#include "testing/TestPaths.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A generated test model folder, e.g. testModel("MixedTypes") -> <build>/testmodels/MixedTypes.mlmodelc.
inline std::filesystem::path testModel(const std::string& name) {
    return testsupport::testModelsDir() / (name + ".mlmodelc");
}

// A dense array of the given type holding `values` in row-major order.
inline std::shared_ptr<platform::MLMultiArray> denseArray(std::vector<int64_t> shape, platform::MLMultiArrayDataType type,
                                                          const std::vector<double>& values) {
    auto array = std::make_shared<platform::MLMultiArray>(std::move(shape), type);
    for (std::size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<int64_t>(i), values[i]);
    return array;
}

// Every element in row-major order, as doubles.
inline std::vector<double> elements(const platform::MLMultiArray& array) {
    std::vector<double> result;
    for (int64_t i = 0; i < array.count(); ++i) result.push_back(array.value(i));
    return result;
}

inline platform::MLDictionaryFeatureProvider features(
    const std::map<std::string, std::shared_ptr<platform::MLMultiArray>>& arrays) {
    return platform::MLDictionaryFeatureProvider(arrays);
}

} // namespace testsupport
