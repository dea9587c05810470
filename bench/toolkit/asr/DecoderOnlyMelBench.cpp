// The decoder-only recogniser's log-mel front end over 30 s of 16 kHz audio (dense 400-point DFT as
// matrix products over all frames, 128 mels, hop 160) against libtorch's STFT with the same window,
// filterbank, clamp and normalisation, side by side in one run on the same input. Each run first
// checks that both outputs agree within 1e-3. Target: ours no slower.
#include <algorithm>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "toolkit/asr/families/decoder_only/WhisperMelSpectrogram.h"

namespace {

constexpr int kSampleRate = 16000;
constexpr int kSeconds = 30;

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        std::mt19937 random(1234);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        std::vector<float> x(kSampleRate * kSeconds);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / kSampleRate) + noise(random);
        return x;
    }();
    return samples;
}

sonexa::WhisperMelSpectrogram& frontEnd() {
    static sonexa::WhisperMelSpectrogram mel;
    return mel;
}

// [128, T] like the front end: frames not centred, zeros beyond the input.
torch::Tensor libtorchMel(const torch::Tensor& signal, const torch::Tensor& window, const torch::Tensor& filterbank) {
    const int64_t frames = signal.size(0) / 160;
    const torch::Tensor padded = torch::constant_pad_nd(signal, {0, (frames - 1) * 160 + 400 - signal.size(0)});
    const torch::Tensor spectrum = torch::stft(padded, 400, 160, 400, window, /*normalized=*/false, /*onesided=*/true,
                                               /*return_complex=*/true);
    const torch::Tensor power = torch::real(spectrum).square() + torch::imag(spectrum).square();
    torch::Tensor logMel = torch::matmul(filterbank, power).clamp_min(1e-10f).log10();
    const float peak = logMel.max().item<float>();
    return (logMel.clamp_min(peak - 8.0f) + 4.0f) / 4.0f;
}

struct Reference {
    torch::Tensor signal, window, filterbank;
};

const Reference& reference() {
    static const Reference r = [] {
        const auto& x = audio();
        auto& mel = frontEnd();
        return Reference{
            torch::from_blob(const_cast<float*>(x.data()), {static_cast<long>(x.size())}).clone(),
            torch::from_blob(const_cast<float*>(mel.hannWindow().data()), {400}).clone(),
            torch::from_blob(const_cast<float*>(mel.melFilterbankFlat().data()), {128, 201}).clone(),
        };
    }();
    return r;
}

// The largest difference between the two outputs; negative when their shapes differ.
double largestDifference() {
    torch::NoGradGuard noGrad;
    const auto ours = frontEnd().compute(audio());
    const auto& r = reference();
    const torch::Tensor theirs = libtorchMel(r.signal, r.window, r.filterbank);
    if (theirs.size(0) != static_cast<int64_t>(ours.size()) || theirs.size(1) != static_cast<int64_t>(ours[0].size())) return -1;
    const auto accessor = theirs.accessor<float, 2>();
    double worst = 0;
    for (std::size_t m = 0; m < ours.size(); ++m)
        for (std::size_t t = 0; t < ours[m].size(); ++t)
            worst = std::max(worst, std::abs(double(ours[m][t]) - double(accessor[long(m)][long(t)])));
    return worst;
}

bool outputsAgree(benchmark::State& state) {
    static const double worst = largestDifference();
    state.counters["maxDifference"] = worst;
    if (worst < 0 || worst > 1e-3) {
        state.SkipWithError("the two front ends disagree by more than 1e-3");
        return false;
    }
    return true;
}

void BM_WhisperMelSpectrogram(benchmark::State& state) {
    if (!outputsAgree(state)) return;
    const auto& x = audio();
    auto& mel = frontEnd();
    for (auto _ : state) {
        auto rows = mel.compute(x);
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["frames"] = static_cast<double>(x.size() / 160);
}

void BM_LibtorchStftMel(benchmark::State& state) {
    if (!outputsAgree(state)) return;
    torch::set_num_threads(static_cast<int>(state.range(0)));
    torch::NoGradGuard noGrad;
    const auto& r = reference();
    for (auto _ : state) {
        torch::Tensor logMel = libtorchMel(r.signal, r.window, r.filterbank);
        benchmark::DoNotOptimize(logMel.data_ptr<float>());
    }
    torch::set_num_threads(1);
}

} // namespace

BENCHMARK(BM_WhisperMelSpectrogram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibtorchStftMel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
