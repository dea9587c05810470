#pragma once

#include "platform/ml/MLModel.h"

#include <filesystem>
#include <memory>

namespace platform {

// What MLModel needs of the runtime module (RuntimeModule.h): loading and compiling models. The
// module implements it; MLModel reaches it through get().
// Thread rule: any thread; get() opens the module once per process.
class MLRuntime {
public:
    virtual std::unique_ptr<MLModel::Implementation> loadModel(const std::filesystem::path& contentsOf,
                                                               const MLModelConfiguration& configuration) = 0;
    virtual std::filesystem::path compileModel(const std::filesystem::path& at) = 0;

    // The module's part "ml". Throws MLError (runtimeUnavailable) when the module cannot be opened.
    static MLRuntime& get();

protected:
    ~MLRuntime() = default;
};

} // namespace platform
