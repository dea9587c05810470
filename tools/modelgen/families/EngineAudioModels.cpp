// The engine's front-end models under their real folder names, in testmodels/engine-audio:
// MelSpectrogram.mlmodelc computes a real Whisper-style log-mel spectrogram (400-point Hann STFT,
// hop 160, 80 Slaney mel bands, log10 with an 8-decade floor below the peak, scaled (x + 4) / 4),
// and AudioEncoder.mlmodelc pools frame pairs and averages four bands of 20 mel bins each, so the
// tests can check numbers against their own arithmetic.

#include "tools/modelgen/ModelWriter.h"

#include <algorithm>
#include <cmath>

using platform::MLMultiArrayDataType;

namespace {

constexpr int sampleRate = 16000;
constexpr int fftLength = 400;
// The transform of a real 400-sample signal has 201 distinct bins, spaced 16000 / 400 = 40 Hz
// apart from 0 to 8000 Hz.
constexpr int frequencyBins = fftLength / 2 + 1;
constexpr int melBins = 80;
constexpr int windowSamples = 480000;
// 480000 / 160 = 3000 frames. The model scripts spell out 400, 160, 80, 3000 and 1500 as literals,
// so a change to these constants has to be repeated there.
constexpr int melFrames = windowSamples / 160;
constexpr int embeddingDimension = 4;

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
double hzToMel(double hz) {
    constexpr double linearStep = 200.0 / 3.0;
    const double logStep = std::log(6.4) / 27.0;
    // The branches meet at 1000 Hz, which is 1000 / (200 / 3) = 15 mel; 8000 Hz gives 15 + ln 8 /
    // logStep, about 45.25.
    return hz < 1000.0 ? hz / linearStep : 15.0 + std::log(hz / 1000.0) / logStep;
}

double melToHz(double mel) {
    constexpr double linearStep = 200.0 / 3.0;
    const double logStep = std::log(6.4) / 27.0;
    // Exact inverse of hzToMel, so it must switch at 15 mel, the image of 1000 Hz, with the same
    // two steps.
    return mel < 15.0 ? mel * linearStep : 1000.0 * std::exp(logStep * (mel - 15.0));
}

// [melBins, frequencyBins] triangular filters with Slaney area normalisation.
std::vector<float> melFilters() {
    std::vector<double> edges(melBins + 2);
    const double top = hzToMel(sampleRate / 2.0);
    // Spaces the 82 edges evenly in mel from 0 to 8000 Hz, about 0.56 mel or, in the linear part,
    // 37.2 Hz apart. Filter m starts at edge m, peaks at m + 1 and ends at m + 2, so neighbours
    // overlap.
    for (int i = 0; i < melBins + 2; ++i) edges[i] = melToHz(top * i / (melBins + 1));
    std::vector<float> filters(std::size_t(melBins) * frequencyBins, 0.0f);
    for (int m = 0; m < melBins; ++m) {
        const double norm = 2.0 / (edges[m + 2] - edges[m]);
        for (int k = 0; k < frequencyBins; ++k) {
            const double hz = double(k) * sampleRate / fftLength;
            const double rising = (hz - edges[m]) / (edges[m + 1] - edges[m]);
            const double falling = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
            // The lower slope wins; outside the triangle it is negative and becomes 0. For m = 0
            // and the 40 Hz bin, falling is about 0.926 and norm 0.0269, which stores 0.0249.
            filters[std::size_t(m) * frequencyBins + k] = float(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

// The centred STFT yields 480000 / 160 + 1 = 3001 frames, and the slice drops the last so that the
// final reshape fits. Silence is clamped to 1e-10, whose log is -10, so it comes out as (-10 + 4)
// / 4 = -1.5.
modelgen::ModelSpec melSpectrogram() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "MelSpectrogram";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = features["audio"]
    window = torch.hann_window(400)
    spectrum = torch.stft(audio, 400, 160, 400, window, True, "reflect", False, True, True)
    power = spectrum[:, :-1].abs() ** 2
    mel = torch.matmul(self.filters, power)
    logMel = torch.clamp(mel, min=1e-10).log10()
    logMel = torch.maximum(logMel, logMel.max() - 8.0)
    logMel = (logMel + 4.0) / 4.0
    return {"melspectrogram_features": logMel.reshape([1, 80, 1, 3000])}
)";
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("filters", {melBins, frequencyBins}, melFilters()));
    modelSpec.input("audio", MLMultiArrayDataType::float32, {windowSamples});
    modelSpec.output("melspectrogram_features", MLMultiArrayDataType::float32, {1, melBins, 1, melFrames});
    return modelSpec;
}

modelgen::ModelSpec audioEncoder() {
    std::vector<float> bands(std::size_t(embeddingDimension) * melBins, 0.0f);
    constexpr int binsPerBand = melBins / embeddingDimension;
    // Row d holds 1 / 20 for its own 20 mel bins and 0 elsewhere, which makes the script's matrix
    // product a mean: row 1 averages bins 20 to 39.
    for (int d = 0; d < embeddingDimension; ++d)
        for (int m = d * binsPerBand; m < (d + 1) * binsPerBand; ++m) bands[std::size_t(d) * melBins + m] = 1.0f / binsPerBand;

    modelgen::ModelSpec modelSpec;
    modelSpec.name = "AudioEncoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    pooled = features["melspectrogram_features"].reshape([80, 1500, 2]).mean(2)
    embeds = torch.matmul(self.bands, pooled)
    return {"encoder_output_embeds": embeds.reshape([1, 4, 1, 1500])}
)";
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("bands", {embeddingDimension, melBins}, bands));
    // Name, type and shape repeat the output of melSpectrogram, so that result can be passed on as
    // it is.
    modelSpec.input("melspectrogram_features", MLMultiArrayDataType::float32, {1, melBins, 1, melFrames});
    modelSpec.output("encoder_output_embeds", MLMultiArrayDataType::float32, {1, embeddingDimension, 1, melFrames / 2});
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(EngineAudioModels) {
    const modelgen::ModelWriter engineAudio(writer.outputFolder() / "engine-audio");
    engineAudio.writeCompiledModel(melSpectrogram());
    engineAudio.writeCompiledModel(audioEncoder());
}
