#pragma once

#include <filesystem>
#include <memory>

#include "testing/TestPaths.h"
#include "toolkit/diarization/streaming/lseend/LSEENDInferenceHelper.h"

namespace lseendtest {

inline const std::filesystem::path kModels = testsupport::testModelsDir() / "diarization-streaming";

// The generated AMI step model: 8000 Hz, 10 frames per second, conv_delay 4, 150-200 Hz voices are
// speaker 0 and 1500 Hz voices speaker 1 of the two real outputs.
inline std::shared_ptr<sonexa::LSEENDInferenceHelper> engine(const std::filesystem::path& folder = kModels) {
    return std::make_shared<sonexa::LSEENDInferenceHelper>(
        sonexa::LSEENDModelDescriptor{sonexa::ModelNames::LSEEND::Variant::ami,
                                      folder / "AMI" / "ls_eend_ami_step.mlmodelc",
                                      folder / "AMI" / "ls_eend_ami_step.json"},
        platform::MLComputeUnits::cpuOnly);
}

constexpr double low = 200, high = 1500;

} // namespace lseendtest
