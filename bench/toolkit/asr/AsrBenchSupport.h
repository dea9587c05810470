#pragma once

// What the recogniser benchmarks share: the bench-size transducer set, written by modelgen on first use
// into the build folder, and the process's memory figures.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/TestPaths.h"
#include "toolkit/asr/offline/AsrModels.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "bench/ProcessMemory.h"

namespace asrbench {

inline const std::filesystem::path kModels = testsupport::binaryDir() / "benchmodels";

inline const sonexa::AsrModels& models() {
    namespace fs = std::filesystem;
    static const sonexa::AsrModels loaded = [] {
        const fs::path repository = kModels / "asr-bench" / "Tidewell" / "parakeet-tdt-0.6b-v3-coreml";
        if (!fs::exists(repository / "JointDecisionv3.mlmodelc" / "coremldata.bin")) {
            const std::string command = "ASR_BENCH_MODELS=1 '" + testsupport::binaryDir().string() +
                                        "/tools/modelgen/modelgen' '" + kModels.string() + "' AsrTransducer";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("modelgen failed: " + command);
        }
        // The set under its local folder name, so loading finds every file and asks no repository.
        const fs::path base = kModels / "asr-bench-local";
        fs::create_directories(base);
        const fs::path local = base / "parakeet-tdt-0.6b-v3";
        if (!fs::exists(local)) fs::create_directory_symlink(repository, local);
        sonexa::ModelRegistry::setBaseURL("http://127.0.0.1:9");
        return sonexa::AsrModels::load(local, std::nullopt, sonexa::AsrModelVersion::v3);
    }();
    return loaded;
}

using benchsupport::statusKilobytes;

} // namespace asrbench
