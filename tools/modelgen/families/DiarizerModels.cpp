// The chunked diarizer's two models under their real folder names and shapes, in
// testmodels/diarization. They are driven by the signal, so a diarization in the tests is real and
// deterministic:
//   pyannote_segmentation.mlmodelc  "audio" [1, 1, 160000] -> "segments" [1, 589, 7]
//     Frame f covers samples [270 f, 270 f + 270). A frame is voiced when its mean square exceeds
//     1e-4. The pitch of a voiced frame is read from a 1024-point Hann-windowed spectrum centred on
//     the frame, at 256 log-spaced frequencies from 60 to 1000 Hz: local speaker 0 is a peak below
//     200 Hz, speaker 1 a peak from 200 to 400 Hz, speaker 2 a peak above 400 Hz; a band whose peak
//     reaches half the strongest one is active, so two voices at once give the pair's class.
//   wespeaker_v2.mlmodelc  "waveform" [3, 160000], "mask" [3, 589] -> "embedding" [3, 256]
//     Per row, the mean over masked voiced frames of the frame's spectrum (normalised to sum 1) on
//     the same 256 frequencies, times 64: the pitch of the voice decides the direction.
// With DIARIZER_BENCH_MODELS set in the environment, the family also writes models of realistic
// size and the same shapes into diarization-bench (left out of the build's test models): random-weight
// networks whose output is added, with a small weight, to the signal-driven one.

#include "tools/modelgen/ModelWriter.h"

#include <cmath>
#include <cstdlib>
#include <string>

using platform::MLMultiArrayDataType;

namespace {

constexpr int chunkSamples = 160000;
constexpr int frames = 589;
constexpr int hop = 270;
constexpr int window = 1024;
constexpr int bins = 256;
constexpr double pi = 3.14159265358979323846;

double binFrequency(int k) { return 60.0 * std::pow(1000.0 / 60.0, k / double(bins - 1)); }

// Hann-windowed cosine and sine bases [window, bins] and the three band masks [3, bins].
std::vector<modelgen::NamedTensor> spectrumTensors() {
    std::vector<float> cosine(std::size_t(window) * bins), sine(std::size_t(window) * bins), bands(3 * bins, 0.0f);
    for (int n = 0; n < window; ++n) {
        const double hann = 0.5 - 0.5 * std::cos(2 * pi * n / window);
        for (int k = 0; k < bins; ++k) {
            const double phase = 2 * pi * binFrequency(k) * n / 16000.0;
            cosine[std::size_t(n) * bins + k] = float(hann * std::cos(phase));
            sine[std::size_t(n) * bins + k] = float(hann * std::sin(phase));
        }
    }
    for (int k = 0; k < bins; ++k) {
        const double f = binFrequency(k);
        bands[std::size_t(f < 200 ? 0 : f < 400 ? 1 : 2) * bins + k] = 1.0f;
    }
    return {modelgen::NamedTensor::floats("cosine", {window, bins}, cosine),
            modelgen::NamedTensor::floats("sine", {window, bins}, sine),
            modelgen::NamedTensor::floats("bands", {3, bins}, bands)};
}

// Shared TorchScript helpers: voiced frames and the windowed spectrum of chosen frames.
const char* spectrumSource = R"(
def voiced(self, audio: Tensor) -> Tensor:
    framed = audio[0:158%d].reshape([589, 270])
    return (torch.mean(framed * framed, dim=1) > 0.0001).float()

def spectrum(self, audio: Tensor) -> Tensor:
    padded = torch.constant_pad_nd(audio.reshape([160000]), [377, 1024], 0.0)
    windows = padded.unfold(0, 1024, 270)[0:589]
    re = torch.matmul(windows, self.cosine)
    im = torch.matmul(windows, self.sine)
    return re * re + im * im
)";

std::string helpers() {
    std::string text = spectrumSource;
    text.replace(text.find("158%d"), 5, std::to_string(frames * hop));
    return text;
}

// The signal-driven segmentation and embedding as methods, shared by the test and bench models.
std::string signalSource() {
    return helpers() + R"(
def signalSegments(self, audio: Tensor) -> Tensor:
    voiced = self.voiced(audio)
    power = self.spectrum(audio)
    peaks = torch.amax(power.unsqueeze(1) * self.bands.unsqueeze(0), dim=2)
    strongest = torch.amax(peaks, dim=1, keepdim=True)
    active = ((peaks >= strongest * 0.5) & (peaks > 0.001)).float() * voiced.unsqueeze(1)
    a0 = active[:, 0]
    a1 = active[:, 1]
    a2 = active[:, 2]
    scores = torch.stack([1.0 - voiced, a0 * (1.0 - a1) * (1.0 - a2), a1 * (1.0 - a0) * (1.0 - a2),
                          a2 * (1.0 - a0) * (1.0 - a1), a0 * a1, a0 * a2, a1 * a2], dim=1)
    return scores.reshape([1, 589, 7])

def signalEmbedding(self, waveform: Tensor, mask: Tensor) -> Tensor:
    rows: List[Tensor] = []
    for r in range(3):
        audio = waveform[r]
        weights = mask[r] * self.voiced(audio)
        total = torch.sum(weights)
        if bool(total > 0.0):
            power = self.spectrum(audio)
            shares = power / (torch.sum(power, dim=1, keepdim=True) + 1e-12)
            rows.append(torch.sum(shares * weights.unsqueeze(1), dim=0) / total * 64.0)
        else:
            rows.append(torch.zeros([256]))
    return torch.stack(rows, dim=0)
)";
}

modelgen::ModelSpec segmentation() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "pyannote_segmentation";
    modelSpec.source = signalSource() + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"segments": self.signalSegments(features["audio"].reshape([160000]))}
)";
    modelSpec.tensors = spectrumTensors();
    modelSpec.input("audio", MLMultiArrayDataType::float32, {1, 1, chunkSamples});
    modelSpec.output("segments", MLMultiArrayDataType::float32, {1, frames, 7});
    return modelSpec;
}

modelgen::ModelSpec embedding() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "wespeaker_v2";
    modelSpec.source = signalSource() + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"embedding": self.signalEmbedding(features["waveform"], features["mask"])}
)";
    modelSpec.tensors = spectrumTensors();
    modelSpec.input("waveform", MLMultiArrayDataType::float32, {3, chunkSamples});
    modelSpec.input("mask", MLMultiArrayDataType::float32, {3, frames});
    modelSpec.output("embedding", MLMultiArrayDataType::float32, {3, 256});
    return modelSpec;
}

// A tensor of seeded uniform weights in [-scale, scale).
void addWeights(modelgen::ModelSpec& modelSpec, uint32_t seed, const std::string& name, std::vector<int64_t> shape,
                float scale) {
    std::size_t count = 1;
    for (auto d : shape) count *= std::size_t(d);
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats(name, shape, modelgen::seededUniform(seed, count, -scale, scale)));
}

// Segmentation of realistic size (about 1.9 million weights): a framed linear front end, four
// bidirectional LSTM layers of 128 units and two linear layers to the seven powerset classes, added
// with a small weight to the signal-driven scores so that runs find speakers as real ones do.
modelgen::ModelSpec benchSegmentation() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "pyannote_segmentation";
    modelSpec.tensors = spectrumTensors();
    uint32_t seed = 1000;
    auto weights = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
        addWeights(modelSpec, seed++, name, std::move(shape), scale);
    };
    weights("front", {window, 256}, 0.03f);
    weights("frontBias", {256}, 0.01f);
    std::string params;
    for (int layer = 0; layer < 4; ++layer)
        for (const char* direction : {"f", "b"}) {
            const std::string p = "l" + std::to_string(layer) + direction;
            weights(p + "ih", {512, 256}, 0.08f);
            weights(p + "hh", {512, 128}, 0.08f);
            weights(p + "bih", {512}, 0.05f);
            weights(p + "bhh", {512}, 0.05f);
            for (const char* part : {"ih", "hh", "bih", "bhh"}) params += "self." + p + part + ", ";
        }
    weights("hidden", {256, 128}, 0.08f);
    weights("classifier", {128, 7}, 0.1f);
    modelSpec.source = signalSource() + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = features["audio"].reshape([160000])
    padded = torch.constant_pad_nd(audio, [377, 1024], 0.0)
    windows = padded.unfold(0, 1024, 270)[0:589]
    x = torch.relu(torch.matmul(windows, self.front) + self.frontBias).unsqueeze(0)
    h0 = torch.zeros([8, 1, 128])
    out = torch.lstm(x, [h0, h0], [)" + params + R"(], True, 4, 0.0, False, True, True)[0]
    y = torch.relu(torch.matmul(out[0], self.hidden))
    network = torch.log_softmax(torch.matmul(y, self.classifier), dim=1).reshape([1, 589, 7])
    return {"segments": self.signalSegments(audio) + 0.001 * network}
)";
    modelSpec.input("audio", MLMultiArrayDataType::float32, {1, 1, chunkSamples});
    modelSpec.output("segments", MLMultiArrayDataType::float32, {1, frames, 7});
    return modelSpec;
}

// Embedding of realistic size (about 3.4 million weights): a filter-bank-like projection of 20 ms
// frames, a five-layer time-delay network of 384 channels, statistics pooling over the masked
// frames and two linear layers to 256 values, for all three rows, added with a small weight to the
// signal-driven embedding.
modelgen::ModelSpec benchEmbedding() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "wespeaker_v2";
    modelSpec.tensors = spectrumTensors();
    uint32_t seed = 2000;
    auto weights = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
        addWeights(modelSpec, seed++, name, std::move(shape), scale);
    };
    weights("fbank", {320, 80}, 0.05f);
    weights("tdnn1", {384, 80, 5}, 0.05f);
    weights("tdnn2", {384, 384, 3}, 0.03f);
    weights("tdnn3", {384, 384, 3}, 0.03f);
    weights("tdnn4", {384, 384, 1}, 0.05f);
    weights("tdnn5", {1500, 384, 1}, 0.05f);
    weights("segment1", {3000, 512}, 0.02f);
    weights("segment2", {512, 256}, 0.05f);
    modelSpec.source = signalSource() + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    waveform = features["waveform"]
    mask = features["mask"]
    frames = waveform.reshape([3, 500, 320])
    x = torch.log(torch.abs(torch.matmul(frames, self.fbank)) + 0.000001).transpose(1, 2)
    x = torch.relu(torch.conv1d(x, self.tdnn1, padding=2))
    x = torch.relu(torch.conv1d(x, self.tdnn2, padding=2, dilation=2))
    x = torch.relu(torch.conv1d(x, self.tdnn3, padding=3, dilation=3))
    x = torch.relu(torch.conv1d(x, self.tdnn4))
    x = torch.relu(torch.conv1d(x, self.tdnn5))
    picks = torch.floor(torch.arange(0.0, 500.0) * (589.0 / 500.0)).long()
    weights = mask.index_select(1, picks).reshape([3, 1, 500])
    total = torch.sum(weights, dim=2) + 0.000001
    mean = torch.sum(x * weights, dim=2) / total
    var = torch.sum(x * x * weights, dim=2) / total - mean * mean
    stats = torch.cat([mean, torch.sqrt(torch.clamp(var, min=0.000001))], dim=1)
    network = torch.matmul(torch.relu(torch.matmul(stats, self.segment1)), self.segment2)
    return {"embedding": self.signalEmbedding(waveform, mask) + 0.001 * network}
)";
    modelSpec.input("waveform", MLMultiArrayDataType::float32, {3, chunkSamples});
    modelSpec.input("mask", MLMultiArrayDataType::float32, {3, frames});
    modelSpec.output("embedding", MLMultiArrayDataType::float32, {3, 256});
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(DiarizerModels) {
    const modelgen::ModelWriter diarization(writer.outputFolder() / "diarization");
    diarization.writeCompiledModel(segmentation());
    diarization.writeCompiledModel(embedding());
    if (std::getenv("DIARIZER_BENCH_MODELS")) {
        const modelgen::ModelWriter bench(writer.outputFolder() / "diarization-bench");
        bench.writeCompiledModel(benchSegmentation());
        bench.writeCompiledModel(benchEmbedding());
    }
}
