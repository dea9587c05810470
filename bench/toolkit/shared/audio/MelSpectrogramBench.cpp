// Log-mel features of 60 s of 16 kHz audio (128 bands, 512-point transform, hop 160, window 400):
// the toolkit's front end against libtorch's STFT followed by the same mel projection and logarithm,
// side by side in one run. Target: the toolkit is no slower.
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "toolkit/shared/audio/AudioMelSpectrogram.h"

namespace {

// Times two ways of turning one synthetic signal into log-mel features. The signal and the
// toolkit's front end are built on first use and then shared by both benchmarks, and the libtorch
// side borrows the front end's filterbank, so both project onto the same mel weights. Its thread
// count comes from the benchmark argument, 1 or 4.
constexpr int kSampleRate = 16000;
constexpr int kSeconds = 60;

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        // The fixed seed gives the same noise on each run, so timings can be compared between
        // runs.
        std::mt19937 random(1234);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        std::vector<float> x(kSampleRate * kSeconds);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / kSampleRate) + noise(random);
        return x;
    }();
    return samples;
}

sonexa::AudioMelSpectrogram& frontEnd() {
    static sonexa::AudioMelSpectrogram mel(kSampleRate, 128, 512, 160, 400, 0,
                                           sonexa::AudioMelSpectrogram::LogFloorMode::additive, false, 0.97f,
                                           std::pow(2.0f, -24.0f));
    return mel;
}

void BM_ToolkitMelSpectrogram(benchmark::State& state) {
    const auto& x = audio();
    auto& mel = frontEnd();
    for (auto _ : state) {
        auto result = mel.computeFlat(x, 0.0f);
        benchmark::DoNotOptimize(result.values.data());
    }
    // This extra call sits outside the timed loop and serves just to read the frame count.
    state.counters["frames"] = static_cast<double>(mel.computeFlat(x, 0.0f).frames);
}

void BM_LibtorchStftMel(benchmark::State& state) {
    torch::set_num_threads(static_cast<int>(state.range(0)));
    const auto& x = audio();
    auto& mel = frontEnd();
    const torch::Tensor signal = torch::from_blob(const_cast<float*>(x.data()), {static_cast<long>(x.size())}).clone();
    // A 512-point transform has 512 / 2 + 1 = 257 one-sided bins, hence 128 x 257. from_blob does
    // not own its memory, so clone makes a copy that the tensor holds.
    const torch::Tensor filterbank =
        torch::from_blob(const_cast<float*>(mel.melFilterbankFlat().data()), {128, 257}).clone();
    const torch::Tensor window = torch::hann_window(400, /*periodic=*/false);
    const float floor = std::pow(2.0f, -24.0f);
    torch::NoGradGuard noGrad;
    for (auto _ : state) {
        // Same pre-emphasis, centre padding with zeros, window and power spectrum.
        torch::Tensor emphasised = torch::cat({signal.slice(0, 0, 1), signal.slice(0, 1) - 0.97f * signal.slice(0, 0, -1)});
        // With 256 zeros on each side, 960000 samples become 960512, and stft gives (960512 - 512)
        // / 160 + 1 = 6001 frames.
        torch::Tensor padded = torch::constant_pad_nd(emphasised, {256, 256});
        torch::Tensor spectrum = torch::stft(padded, 512, 160, 400, window, /*normalized=*/false, /*onesided=*/true,
                                             /*return_complex=*/true);
        torch::Tensor power = torch::real(spectrum * torch::conj(spectrum));
        torch::Tensor logMel = torch::log(torch::matmul(filterbank, power) + floor);
        benchmark::DoNotOptimize(logMel.data_ptr<float>());
    }
    // The thread count is global to the process, so it is put back to 1 for whatever runs next.
    torch::set_num_threads(1);
}

} // namespace

BENCHMARK(BM_ToolkitMelSpectrogram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibtorchStftMel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
