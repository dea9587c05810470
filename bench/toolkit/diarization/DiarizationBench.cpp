// Real-time factor and peak memory of the chunked diarizer over long recordings, with models of
// realistic size (the real input and output shapes, random weights) written by modelgen.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/toolkit/diarization/ChunkedRun.h"
#include "testing/TestPaths.h"
#include "toolkit/diarization/DiarizerManager.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const fs::path kModels = testsupport::binaryDir() / "benchmodels";

const DiarizerModels& models() {
    static const DiarizerModels loaded = [] {
        const fs::path folder = kModels / "diarization-bench";
        if (!fs::exists(folder / "wespeaker_v2.mlmodelc" / "coremldata.bin")) {
            const std::string command = "DIARIZER_BENCH_MODELS=1 '" + testsupport::binaryDir().string() +
                                        "/tools/modelgen/modelgen' '" + kModels.string() + "' DiarizerModels";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("modelgen failed: " + command);
        }
        return DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
    }();
    return loaded;
}

void BM_Diarize(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    diarizationbench::measureChunkedDiarization(state, models(), diarizationbench::meeting(minutes, {120, 180, 260, 420}));
}

} // namespace

BENCHMARK(BM_Diarize)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
