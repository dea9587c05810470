// Clustering speed against the reference library, and the real-time factor of whole runs.
//   BM_AHCClustering/N      AHCClustering::cluster on N seeded unit vectors of 256 values
//   BM_ScipyCentroidLinkage/N  scipy linkage(X, "centroid") + fcluster on the same points, timed in
//                           python3 (manual time); skipped when python3 or scipy is missing
//   BM_OfflineDiarization/M a diarization of M minutes of four generated voices over the generated
//                           models (test models: the figures show the pipeline's own cost); RTF =
//                           processing seconds / audio seconds

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/toolkit/diarization/ChunkedRun.h"
#include "testing/TestPaths.h"
#include "toolkit/diarization/offline/AHCClustering.h"
#include "toolkit/diarization/offline/OfflineDiarizerManager.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

// Compares the project's clustering with scipy on identical input and times complete offline
// diarizations. The points are normal draws scaled to length 1 and seeded with their own count, so
// both clustering benchmarks get the same points for the same N without sharing any state. The
// scipy side passes them through a temporary folder to a python script, which times itself and
// hands its seconds back in a text file. The diarization benchmark stands apart: it loads the
// generated test models once and then processes a synthetic meeting.
std::vector<std::vector<double>> unitVectors(std::size_t n, std::size_t d) {
    std::mt19937_64 random(n);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> points(n, std::vector<double>(d));
    for (auto& p : points) {
        double norm = 0;
        for (double& v : p) {
            v = normal(random);
            norm += v * v;
        }
        // The division needs the finished sum of squares, hence a second loop over the values.
        for (double& v : p) v /= std::sqrt(norm);
    }
    return points;
}

void BM_AHCClustering(benchmark::State& state) {
    const auto points = unitVectors(static_cast<std::size_t>(state.range(0)), 256);
    const AHCClustering ahc;
    for (auto _ : state) benchmark::DoNotOptimize(ahc.cluster(points, 0.6));
}
BENCHMARK(BM_AHCClustering)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScipyCentroidLinkage(benchmark::State& state) {
    // Checked before anything is written, so returning here leaves no temporary folder behind.
    if (std::system("/usr/bin/python3 -c 'import scipy' 2>/dev/null") != 0) {
        state.SkipWithError("/usr/bin/python3 with scipy is needed for the reference");
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto points = unitVectors(n, 256);
    // The process id keeps two benchmark processes running at once out of each other's files.
    const fs::path folder = fs::temp_directory_path() / ("offline-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    {
        // Raw doubles, row after row, which the script reshapes to N by 256; 2,000 points make
        // 4,096,000 bytes. The enclosing block closes the stream, so the data is on file before
        // python opens it.
        std::ofstream out(folder / "points.bin", std::ios::binary);
        for (const auto& p : points) out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size() * sizeof(double)));
    }
    // The script's clock starts after the points are loaded, which leaves interpreter start-up,
    // imports and file reading out of the result. The cut is a Euclidean distance: for unit
    // vectors its square is 2 - 2 * cosine, so a cosine of 0.6 gives 0.8 and a cut of sqrt(0.8),
    // about 0.894. Change it together with the 0.6 passed to the project's clustering.
    std::ofstream(folder / "reference.py") << R"(
import sys, time
import numpy as np
from scipy.cluster.hierarchy import linkage, fcluster
X = np.fromfile(sys.argv[1], dtype=np.float64).reshape(int(sys.argv[2]), 256)
start = time.perf_counter()
labels = fcluster(linkage(X, "centroid"), float(np.sqrt(0.8)), "distance")
print(time.perf_counter() - start)
)";
    for (auto _ : state) {
        const std::string command = "/usr/bin/python3 " + (folder / "reference.py").string() + " " +
                                    (folder / "points.bin").string() + " " + std::to_string(n) + " > " +
                                    (folder / "seconds.txt").string();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the scipy reference failed");
            // Leaves the loop instead of returning, so that the folder is still removed below.
            break;
        }
        double seconds = 0;
        std::ifstream(folder / "seconds.txt") >> seconds;
        // Reports the script's own seconds as the iteration's time; this takes effect through
        // UseManualTime in the registration.
        state.SetIterationTime(seconds);
    }
    fs::remove_all(folder);
}
// Sizes and iteration count equal those of the project's clustering, so each line has a
// counterpart on the same points.
BENCHMARK(BM_ScipyCentroidLinkage)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_OfflineDiarization(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    const auto samples = diarizationbench::meeting(minutes, {110, 170, 260, 520});
    const fs::path models = testsupport::testModelsDir() / "offline-diarization";
    OfflineDiarizerModels loaded;
    loaded.segmentationModel = platform::MLModel::load(models / "Segmentation.mlmodelc");
    loaded.fbankModel = platform::MLModel::load(models / "FBank.mlmodelc");
    loaded.embeddingModel = platform::MLModel::load(models / "Embedding.mlmodelc");
    loaded.pldaRhoModel = platform::MLModel::load(models / "PldaRho.mlmodelc");
    // Takes the folder, not a model file: these parameters are loaded separately from the four
    // models.
    loaded.pldaPsi = OfflineDiarizerModels::loadPLDAParameters(models);
    OfflineDiarizerManager manager;
    // Loading and initialising stay outside the loop, so the real-time factor covers processing
    // alone.
    manager.initializeWithModels(loaded);
    double seconds = 0;
    std::size_t speakers = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto result = manager.process(samples);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // A result without a speaker database counts as zero speakers.
        speakers = result.speakerDatabase ? result.speakerDatabase->size() : 0;
    }
    state.counters["RTF"] = seconds / (minutes * 60.0);
    state.counters["speakers"] = static_cast<double>(speakers);
}
BENCHMARK(BM_OfflineDiarization)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
