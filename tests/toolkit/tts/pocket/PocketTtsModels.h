/*
 * Locates the generated test models and shares one loaded English pack among tests, so that the
 * four models are loaded on first use and not again. Discovery reads each model's own description,
 * so it runs after loading.
 */
#pragma once

#include <filesystem>
#include <memory>

#include "platform/ml/MLModel.h"
#include "testing/TestPaths.h"
#include "toolkit/tts/pocket/PocketTtsLayerKeys.h"
#include "toolkit/tts/pocket/PocketTtsMimiKeys.h"

namespace sonexa::test {

inline std::filesystem::path pocketModels() { return testsupport::testModelsDir() / "pocket-tts"; }
inline std::filesystem::path englishPack() { return pocketModels() / "v2" / "english"; }

// The generated 6-layer English pack, loaded once per test program.
struct PocketPack {
    std::shared_ptr<platform::MLModel> cond, step, flow, mimi;
    PocketTtsLayerKeys condKeys, stepKeys;
    PocketTtsMimiKeys mimiKeys;

    // Initialisation of a local static runs once, even with several threads. If a load or a
    // discovery throws, the exception reaches the caller and the next call tries again. The pack
    // is const: a test that needs altered keys works on a copy.
    static const PocketPack& english() {
        static const PocketPack pack = [] {
            PocketPack loaded;
            const auto root = englishPack();
            loaded.cond = platform::MLModel::load(root / "cond_step.mlmodelc");
            loaded.step = platform::MLModel::load(root / "flowlm_step.mlmodelc");
            loaded.flow = platform::MLModel::load(root / "flow_decoder.mlmodelc");
            loaded.mimi = platform::MLModel::load(root / "mimi_decoder.mlmodelc");
            loaded.condKeys = PocketTtsLayerKeys::discover(*loaded.cond, false, 6, "cond_step");
            loaded.stepKeys = PocketTtsLayerKeys::discover(*loaded.step, true, 6, "flowlm_step");
            loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimi);
            return loaded;
        }();
        return pack;
    }
};

} // namespace sonexa::test
