// The offline diarizer's four models and PLDA parameters under their real names and shapes, in
// testmodels/offline-diarization (the repository's file set). Driven by the signal, so a diarization
// in the tests is real and deterministic. Frame f of a window covers samples [270 f, 270 f + 270) and
// is voiced when its mean square exceeds 1e-4; its pitch is read from a 1024-point Hann-windowed
// spectrum centred on the frame (15.6 Hz bins):
//   Segmentation.mlmodelc  "audio" [B, 1, 160000], B 1-32 -> "segments" [B, 589, 7]
//     Powerset scores, 8 for the winning class and 0 for the others (the winner's probability is
//     0.998): silence for unvoiced frames, else the local speakers whose pitch band (below 200 Hz:
//     speaker 0, 200-400 Hz: speaker 1, above: speaker 2) reaches half the strongest band's peak;
//     two bands give the pair's class.
//   FBank.mlmodelc  "audio" [1, 1, 160000] -> "fbank_features" [1, 589, 256]
//     Each voiced frame's power spectrum over the bins 1-256 (15.6 Hz to 4 kHz), normalised to sum 1;
//     unvoiced frames are zero.
//   Embedding.mlmodelc  "fbank_features" [1, 589, 256], "weights" [1, 589] -> "embedding" [1, 256]
//     The weighted mean of the voiced frames' spectra times 64 (zero without voiced weight): the
//     pitch of the voice sets the direction.
//   PldaRho.mlmodelc  "embeddings" [rows, 256], rows 1-32 -> "rho" [rows, 128]
//     The sums of neighbouring pairs of values.
//   plda-parameters.json: psi = 128 values of 10.0, Base64 with line breaks.
// Probes for the stages' plumbing, in testmodels/offline-diarization-probes:
//   Segmentation.mlmodelc  as above, but segments[b, f, c] = the sum of the 38 samples from
//     38 (7 f + c) on of window b: shows which samples each window row received.
//   PldaRho.mlmodelc  rho[j] = [rows of this prediction, embeddings[j][0], 0, ...].
//   PldaRhoShort.mlmodelc  "rho" [rows, 64]: fewer values than the projection needs.

#include "tools/modelgen/ModelWriter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using platform::MLMultiArrayDataType;

namespace {

constexpr int windowSamples = 160000;
constexpr int frames = 589;
constexpr int fftLength = 1024;
constexpr int spectrumBins = fftLength / 2 + 1;
constexpr double pi = 3.14159265358979323846;

std::vector<modelgen::NamedTensor> spectrumTensors() {
    std::vector<float> hann(fftLength), bands(3 * spectrumBins, 0.0f);
    for (int n = 0; n < fftLength; ++n) hann[std::size_t(n)] = float(0.5 - 0.5 * std::cos(2 * pi * n / fftLength));
    for (int k = 0; k < spectrumBins; ++k) {
        const double hz = k * 16000.0 / fftLength;
        if (hz < 60 || hz > 1000) continue;
        bands[std::size_t(hz < 200 ? 0 : hz < 400 ? 1 : 2) * spectrumBins + std::size_t(k)] = 1.0f;
    }
    return {modelgen::NamedTensor::floats("hann", {fftLength}, hann),
            modelgen::NamedTensor::floats("bands", {3, spectrumBins}, bands)};
}

const char* spectrumSource = R"(
def voiced(self, audio: Tensor) -> Tensor:
    framed = audio[0:159030].reshape([589, 270])
    return (torch.mean(framed * framed, dim=1) > 0.0001).float()

def power(self, audio: Tensor) -> Tensor:
    padded = torch.constant_pad_nd(audio, [377, 1024], 0.0)
    windows = padded.unfold(0, 1024, 270)[0:589] * self.hann
    spectrum = torch.view_as_real(torch.fft_rfft(windows, dim=1))
    return spectrum[:, :, 0] * spectrum[:, :, 0] + spectrum[:, :, 1] * spectrum[:, :, 1]
)";

modelgen::ModelSpec segmentation() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Segmentation";
    modelSpec.source = std::string(spectrumSource) + R"(
def segments(self, audio: Tensor) -> Tensor:
    voiced = self.voiced(audio)
    power = self.power(audio)
    peaks = torch.amax(power.unsqueeze(1) * self.bands.unsqueeze(0), dim=2)
    strongest = torch.amax(peaks, dim=1, keepdim=True)
    active = ((peaks >= strongest * 0.5) & (peaks > 0.001)).float() * voiced.unsqueeze(1)
    a0 = active[:, 0]
    a1 = active[:, 1]
    a2 = active[:, 2]
    none = 1.0 - torch.clamp(a0 + a1 + a2, 0.0, 1.0)
    scores = torch.stack([none, a0 * (1.0 - a1) * (1.0 - a2), a1 * (1.0 - a0) * (1.0 - a2),
                          a2 * (1.0 - a0) * (1.0 - a1), a0 * a1 * (1.0 - a2), a0 * a2 * (1.0 - a1),
                          a1 * a2 * (1.0 - a0)], dim=1)
    return scores * 8.0

def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = features["audio"]
    rows: List[Tensor] = []
    for b in range(audio.size(0)):
        rows.append(self.segments(audio[b].reshape([160000])))
    return {"segments": torch.stack(rows, dim=0)}
)";
    modelSpec.tensors = spectrumTensors();
    modelSpec.input("audio", MLMultiArrayDataType::float32, {1, 1, windowSamples})
        .multiArrayConstraint->shapeConstraint = {platform::MLMultiArrayShapeConstraint::Type::range,
                                                  {{1, 32}, {1, 1}, {windowSamples, windowSamples}},
                                                  {}};
    modelSpec.output("segments", MLMultiArrayDataType::float32, {1, frames, 7})
        .multiArrayConstraint->shapeConstraint = {platform::MLMultiArrayShapeConstraint::Type::range,
                                                  {{1, 32}, {frames, frames}, {7, 7}},
                                                  {}};
    return modelSpec;
}

modelgen::ModelSpec fbank() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "FBank";
    modelSpec.source = std::string(spectrumSource) + R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = features["audio"].reshape([160000])
    power = self.power(audio)[:, 1:257]
    shares = power / (torch.sum(power, dim=1, keepdim=True) + 1e-12)
    return {"fbank_features": (shares * self.voiced(audio).unsqueeze(1)).reshape([1, 589, 256])}
)";
    modelSpec.tensors = spectrumTensors();
    modelSpec.input("audio", MLMultiArrayDataType::float32, {1, 1, windowSamples});
    modelSpec.output("fbank_features", MLMultiArrayDataType::float32, {1, frames, 256});
    return modelSpec;
}

modelgen::ModelSpec embedding() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Embedding";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    fbank = features["fbank_features"].reshape([589, 256])
    voiced = (torch.sum(fbank, dim=1) > 0.5).float()
    weights = features["weights"].reshape([589]) * voiced
    total = torch.sum(weights)
    if bool(total > 0.0):
        embedding = torch.matmul(weights, fbank) / total * 64.0
    else:
        embedding = torch.zeros([256])
    return {"embedding": embedding.reshape([1, 256])}
)";
    modelSpec.input("fbank_features", MLMultiArrayDataType::float32, {1, frames, 256});
    modelSpec.input("weights", MLMultiArrayDataType::float32, {1, frames});
    modelSpec.output("embedding", MLMultiArrayDataType::float32, {1, 256});
    return modelSpec;
}

modelgen::ModelSpec pldaRho() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "PldaRho";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    embeddings = features["embeddings"]
    return {"rho": torch.sum(embeddings.reshape([embeddings.size(0), 128, 2]), dim=2)}
)";
    modelSpec.input("embeddings", MLMultiArrayDataType::float32, {1, 256}).multiArrayConstraint->shapeConstraint = {
        platform::MLMultiArrayShapeConstraint::Type::range, {{1, 32}, {256, 256}}, {}};
    modelSpec.output("rho", MLMultiArrayDataType::float32, {1, 128}).multiArrayConstraint->shapeConstraint = {
        platform::MLMultiArrayShapeConstraint::Type::range, {{1, 32}, {128, 128}}, {}};
    return modelSpec;
}

modelgen::ModelSpec segmentationProbe() {
    modelgen::ModelSpec modelSpec = segmentation();
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = features["audio"]
    rows = audio.size(0)
    blocks = audio.reshape([rows, 160000])[:, 0:156674].reshape([rows, 4123, 38])
    return {"segments": torch.sum(blocks, dim=2).reshape([rows, 589, 7])}
)";
    modelSpec.tensors.clear();
    return modelSpec;
}

modelgen::ModelSpec pldaRhoProbe() {
    modelgen::ModelSpec modelSpec = pldaRho();
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    embeddings = features["embeddings"]
    rows = embeddings.size(0)
    rho = torch.zeros([rows, 128])
    rho[:, 0] = float(rows)
    rho[:, 1] = embeddings[:, 0]
    return {"rho": rho}
)";
    return modelSpec;
}

modelgen::ModelSpec pldaRhoShort() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "PldaRhoShort";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    embeddings = features["embeddings"]
    return {"rho": embeddings[:, 0:64]}
)";
    modelSpec.input("embeddings", MLMultiArrayDataType::float32, {1, 256}).multiArrayConstraint->shapeConstraint = {
        platform::MLMultiArrayShapeConstraint::Type::range, {{1, 32}, {256, 256}}, {}};
    modelSpec.output("rho", MLMultiArrayDataType::float32, {1, 64}).multiArrayConstraint->shapeConstraint = {
        platform::MLMultiArrayShapeConstraint::Type::range, {{1, 32}, {64, 64}}, {}};
    return modelSpec;
}

std::string base64(const std::vector<unsigned char>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t a = bytes[i];
        const std::uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        const std::uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
        const std::uint32_t triple = (a << 16) | (b << 8) | c;
        out += alphabet[(triple >> 18) & 63];
        out += alphabet[(triple >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(triple >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[triple & 63] : '=';
    }
    return out;
}

// psi as 128 little-endian 32-bit floats of 10.0, Base64 broken into lines of 76 characters.
void writePldaParameters(const std::filesystem::path& folder) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 128; ++i) {
        const float value = 10.0f;
        unsigned char raw[4];
        std::memcpy(raw, &value, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    const std::string encoded = base64(bytes);
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\\n";
    std::ofstream file(folder / "plda-parameters.json", std::ios::trunc);
    file << "{\"format\": \"plda\", \"tensors\": {\"psi\": {\"dtype\": \"float32\", \"shape\": [128], \"data_base64\": \""
         << wrapped << "\"}}}\n";
    if (!file) throw std::runtime_error("cannot write plda-parameters.json");
}

} // namespace

PARLORA_MODELGEN_FAMILY(OfflineDiarizer) {
    const modelgen::ModelWriter offline(writer.outputFolder() / "offline-diarization");
    offline.writeCompiledModel(segmentation());
    offline.writeCompiledModel(fbank());
    offline.writeCompiledModel(embedding());
    offline.writeCompiledModel(pldaRho());
    writePldaParameters(offline.outputFolder());
    const modelgen::ModelWriter probes(writer.outputFolder() / "offline-diarization-probes");
    probes.writeCompiledModel(segmentationProbe());
    probes.writeCompiledModel(pldaRhoProbe());
    probes.writeCompiledModel(pldaRhoShort());
}
