// The chunked diarizer over an hour of audio with both models converted from checkpoints in the
// published layout (random weights of the published sizes), beside the bare forward passes of the
// converted models over the same chunks: real-time factor and peak memory growth. The checkpoints
// and models are written on first use into the build folder.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/toolkit/diarization/ChunkedRun.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "testing/TestPaths.h"
#include "tests/conversion/diarizer/CheckpointWriter.h"
#include "tests/conversion/diarizer/SegmentationReference.h"
#include "tests/conversion/diarizer/embedding/WespeakerReference.h"
#include "toolkit/diarization/DiarizerManager.h"
#include "conversion/diarizer/DiarizerConversion.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

// Splits the cost of diarization in two: one benchmark calls the segmentation and embedding models
// directly on each 10-second chunk (160,000 samples at 16 kHz), the other runs the whole chunked
// diarizer on the same generated meeting. The difference between their real-time factors therefore
// indicates what the pipeline adds around the models. Both share one pair of models, converted on
// disk if needed and loaded on first use, before any timing starts. With random weights the output
// says nothing about accuracy, only about cost.
constexpr int64_t chunkSamples = 160000;

const DiarizerModels& models() {
    static const DiarizerModels loaded = [] {
        const fs::path converted = testsupport::binaryDir() / "benchmodels" / "converted-diarizer";
        // The embedding model is written last, so its file stands for the complete set, and a run
        // that stopped before reaching it starts again from the checkpoints. Models already in the
        // folder are used as they are, so a change to the converter shows only after the folder is
        // deleted.
        if (!fs::exists(converted / "wespeaker_v2.mlmodelc" / "coremldata.bin")) {
            const fs::path segmentation = converted / "segmentation-3.0" / "pytorch_model.bin";
            const diarizertest::SegmentationShape published;
            diarizertest::writeCheckpoint(segmentation, diarizertest::randomSegmentationWeights(published, 1));
            // The weights are read back from the checkpoint file rather than passed on in memory,
            // so the models come through the same reader as a real checkpoint. The configuration
            // must come from the shape that the weights were made with.
            diarizerconvert::writeSegmentationModel(diarizerconvert::readCheckpoint(segmentation),
                                                    diarizertest::segmentationConfig(published), converted);
            const fs::path embedding = converted / "wespeaker-voxceleb-resnet34-LM" / "pytorch_model.bin";
            diarizertest::writeCheckpoint(embedding, wespeakertest::randomCheckpoint(2));
            diarizerconvert::writeEmbeddingModel(diarizerconvert::readCheckpoint(embedding), converted);
        }
        return DiarizerModels::load(converted / "pyannote_segmentation.mlmodelc", converted / "wespeaker_v2.mlmodelc");
    }();
    return loaded;
}

// Callers fill every element before a prediction, so nothing here depends on the initial contents.
std::shared_ptr<platform::MLMultiArray> floats(std::vector<int64_t> shape) {
    return std::make_shared<platform::MLMultiArray>(std::move(shape), platform::MLMultiArrayDataType::float32);
}

// One segmentation pass per 10-s chunk, and one embedding pass per chunk for three speakers with
// half the chunk's frames each: the work the pipeline cannot do without.
void BM_ConvertedBarePasses(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    const DiarizerModels& loaded = models();
    const std::vector<float> samples = diarizationbench::meeting(minutes, {120, 210, 330});
    auto audio = floats({1, 1, chunkSamples});
    auto waveform = floats({3, chunkSamples});
    auto mask = floats({3, 589});
    // Each row switches between 0 and 1 every 100 frames, and neighbouring rows are opposite. Row
    // 0 is on for frames 100-199, 300-399 and 500-588, which is 289 of 589; row 1 has the other
    // 300. Row 2 repeats row 0.
    for (int64_t row = 0; row < 3; ++row)
        for (int64_t frame = 0; frame < 589; ++frame) mask->setValue(row * 589 + frame, (frame / 100 + row) % 2 ? 1.0f : 0.0f);
    double segmentationSeconds = 0, embeddingSeconds = 0;
    for (auto _ : state) {
        // Cleared on each iteration, so the counters describe one pass over the recording and not
        // a sum.
        segmentationSeconds = embeddingSeconds = 0;
        // Only whole chunks are run. A minute is exactly six of them, so 60 minutes give 360
        // chunks with no remainder, and dividing by the full length below is exact.
        for (size_t chunk = 0; chunk + chunkSamples <= samples.size(); chunk += chunkSamples) {
            for (int64_t i = 0; i < chunkSamples; ++i) {
                const float value = samples[chunk + static_cast<size_t>(i)];
                audio->setValue(i, value);
                // The embedding model takes one waveform row per mask row, so the same audio is
                // repeated three times.
                for (int64_t row = 0; row < 3; ++row) waveform->setValue(row * chunkSamples + i, value);
            }
            // The clock starts after the arrays are filled, so copying samples counts in the
            // benchmark's own time but not in the counters.
            auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(loaded.segmentationModel->prediction(platform::MLDictionaryFeatureProvider({{"audio", audio}})));
            auto middle = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(loaded.embeddingModel->prediction(
                platform::MLDictionaryFeatureProvider({{"waveform", waveform}, {"mask", mask}})));
            auto end = std::chrono::steady_clock::now();
            segmentationSeconds += std::chrono::duration<double>(middle - start).count();
            embeddingSeconds += std::chrono::duration<double>(end - middle).count();
        }
    }
    state.counters["segmentation_rtf"] = segmentationSeconds / (minutes * 60.0);
    state.counters["embedding_rtf"] = embeddingSeconds / (minutes * 60.0);
    state.counters["rtf"] = (segmentationSeconds + embeddingSeconds) / (minutes * 60.0);
}

void BM_ConvertedDiarization(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    // The pitches match those of the bare passes, to keep the audio identical. Models and meeting
    // exist before the memory baseline is taken, so neither counts as growth.
    diarizationbench::measureChunkedDiarization(state, models(), diarizationbench::meeting(minutes, {120, 210, 330}));
}

} // namespace

BENCHMARK(BM_ConvertedBarePasses)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ConvertedDiarization)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
