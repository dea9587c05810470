#pragma once

#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLMultiArrayDataType.h"

#include <torch/script.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace diarizerconvert {

// Writes "<outputFolder>/<name>.mlmodelc" as platform/ml loads it: the description as
// coremldata.bin and the module as the TorchScript archive weights/weight.bin. Both go into a hidden
// folder beside the target first, which replaces the target only when complete, so a failure leaves
// what was there. Throws std::runtime_error (convertwhisper::OutputError) when it cannot write.
void writeModelFolder(const std::filesystem::path& outputFolder, const std::string& name, torch::jit::Module& module,
                      const platform::MLModelDescription& description);

} // namespace diarizerconvert
