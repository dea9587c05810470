/*
 * Computes, in double precision and from plain formulas, the embeddings a converted model is
 * compared with, and makes the random weights and synthetic audio for it. Audio becomes log mel
 * energies, these pass through a residual network to 2560 values per pooled frame, and their
 * masked mean and deviation go through one linear layer. Weights are looked up by name, so the
 * code that generates them and the code that runs the network walk the same stages and blocks and
 * must be changed together. Random draws come from generators seeded by the caller, which makes
 * results repeatable.
 */
#include "tests/conversion/diarizer/embedding/WespeakerReference.h"

#include <cmath>

namespace wespeakertest {
namespace {

constexpr double pi = 3.14159265358979323846;
const int64_t stageBlocks[4] = {3, 4, 6, 3};
// The network's output frames for ten seconds: 998 filter-bank frames halved three times.
constexpr int64_t pooledFrames = 125;

// Adds one normalisation layer. The variances are drawn between 0.5 and 2.0, so none is negative
// or near zero. All draws share one generator, so reordering these lines changes the values behind
// a given seed.
void addNorm(Tensors& tensors, const std::string& name, int64_t channels, torch::Generator& generator) {
    auto uniform = [&](double low, double high) {
        return torch::rand({channels}, generator, torch::kFloat) * (high - low) + low;
    };
    tensors[name + ".weight"] = uniform(0.6, 1.2);
    tensors[name + ".bias"] = uniform(-0.2, 0.2);
    tensors[name + ".running_mean"] = uniform(-0.3, 0.3);
    tensors[name + ".running_var"] = uniform(0.5, 2.0);
    tensors[name + ".num_batches_tracked"] = torch::tensor(int64_t{123456}, torch::kLong);
}

void addConvolution(Tensors& tensors, const std::string& name, int64_t outputs, int64_t inputs, int64_t kernel,
                    double gain, torch::Generator& generator) {
    // Dividing by the root of the fan-in keeps the output's spread near gain times the input's: 32
    // inputs and a 3 x 3 kernel give sqrt(288) = 16.97, so with gain 1.2 the weights have a
    // deviation of 0.07.
    const double scale = gain / std::sqrt(double(inputs * kernel * kernel));
    tensors[name + ".weight"] = torch::randn({outputs, inputs, kernel, kernel}, generator, torch::kFloat) * scale;
}

torch::Tensor normalised(const Tensors& w, const std::string& name, const torch::Tensor& x) {
    auto get = [&](const std::string& leaf) { return w.at("resnet." + name + "." + leaf).to(torch::kDouble); };
    // With training false the stored running mean and variance are used, and the momentum of 0.1
    // has no effect.
    return torch::batch_norm(x, get("weight"), get("bias"), get("running_mean"), get("running_var"), false, 0.1, 1e-5,
                             false);
}

torch::Tensor convolved(const Tensors& w, const std::string& name, const torch::Tensor& x, int64_t stride, int64_t padding) {
    return torch::conv2d(x, w.at("resnet." + name + ".weight").to(torch::kDouble), {}, stride, padding);
}

// Kaldi's triangles, written as the minimum of the rising and the falling edge, above zero.
torch::Tensor melTriangles() {
    auto mel = [](const torch::Tensor& hz) { return 1127.0 * torch::log1p(hz / 700.0); };
    const auto opts = torch::TensorOptions().dtype(torch::kDouble);
    // The 257 bins of a 512-point transform lie 31.25 Hz apart. Row m rises from edge m to m + 1
    // and falls to m + 2, and its sides are straight in mel, not in hertz.
    const auto binMel = mel(torch::arange(0, 257, opts) * (16000.0 / 512.0));   // [257]
    const double low = 1127.0 * std::log1p(20.0 / 700.0), high = 1127.0 * std::log1p(8000.0 / 700.0);
    const auto edges = torch::linspace(low, high, melBins + 2, opts);           // [82]
    const auto left = edges.narrow(0, 0, melBins).unsqueeze(1);
    const auto centre = edges.narrow(0, 1, melBins).unsqueeze(1);
    const auto right = edges.narrow(0, 2, melBins).unsqueeze(1);
    const auto rising = (binMel.unsqueeze(0) - left) / (centre - left);
    const auto falling = (right - binMel.unsqueeze(0)) / (right - centre);
    return torch::clamp_min(torch::minimum(rising, falling), 0.0);               // [80, 257]
}

// The pooled frames' weights: the mask resized to them by nearest frame, pooled frame i taking mask
// frame floor(i x 589 / frames), counted in whole numbers.
torch::Tensor pooledWeights(const torch::Tensor& maskRow, int64_t pooledFrames) {
    std::vector<int64_t> picked;
    for (int64_t i = 0; i < pooledFrames; ++i) picked.push_back(i * maskFrames / pooledFrames);
    // Clamped, so a negative mask value counts as no speech and the sum of the weights cannot go
    // below zero.
    return maskRow.to(torch::kDouble).clamp_min(0.0).index_select(0, torch::tensor(picked, torch::kLong));
}

} // namespace

Tensors randomCheckpoint(uint64_t seed) {
    auto generator = torch::make_generator<torch::CPUGeneratorImpl>(seed);
    Tensors tensors;
    addConvolution(tensors, "resnet.conv1", 32, 1, 3, 1.0, generator);
    addNorm(tensors, "resnet.bn1", 32, generator);
    int64_t channels = 32;
    for (int stage = 0; stage < 4; ++stage) {
        // Channels run 32, 64, 128, 256. Only the first block of layer2, layer3 and layer4 changes
        // the count, so three shortcuts are made and layer1 has none.
        const int64_t outputs = int64_t{32} << stage;
        for (int64_t block = 0; block < stageBlocks[stage]; ++block) {
            const std::string stem = "resnet.layer" + std::to_string(stage + 1) + "." + std::to_string(block) + ".";
            addConvolution(tensors, stem + "conv1", outputs, channels, 3, 1.2, generator);
            addNorm(tensors, stem + "bn1", outputs, generator);
            // The residual branch is kept small, as training leaves it, so 16 blocks do not blow up.
            addConvolution(tensors, stem + "conv2", outputs, outputs, 3, 0.4, generator);
            addNorm(tensors, stem + "bn2", outputs, generator);
            if (channels != outputs) {
                addConvolution(tensors, stem + "shortcut.0", outputs, channels, 1, 1.0, generator);
                addNorm(tensors, stem + "shortcut.1", outputs, generator);
            }
            channels = outputs;
        }
    }
    // 5120 columns: a mean and a deviation for each of the 2560 rows of the network's output.
    tensors["resnet.seg_1.weight"] = torch::randn({embeddingSize, 5120}, generator, torch::kFloat) / std::sqrt(5120.0);
    tensors["resnet.seg_1.bias"] = torch::randn({embeddingSize}, generator, torch::kFloat) * 0.1;
    return tensors;
}

std::vector<std::string> networkTensorNames() {
    std::vector<std::string> names;
    // The seed is irrelevant, as only the names are kept. The batch counters are left out because
    // the forward pass does not read them.
    for (const auto& [name, tensor] : randomCheckpoint(1))
        if (name.find("num_batches_tracked") == std::string::npos) names.push_back(name);
    return names;
}

torch::Tensor textbookFilterBank(const torch::Tensor& audio) {
    const auto x = audio.to(torch::kDouble).reshape({-1}) * 32768.0;
    // Only whole frames count: 160000 samples give 159600 / 160 = 997 rounded down, plus 1, so
    // 998.
    const int64_t frames = (x.size(0) - 400) / 160 + 1;
    const auto window = torch::hamming_window(400, /*periodic=*/false, 0.54, 0.46, torch::TensorOptions().dtype(torch::kDouble));
    const auto triangles = melTriangles();
    // Every frame at once: [frames, 400].
    auto frame = x.unfold(0, 400, 160).narrow(0, 0, frames);
    frame = frame - frame.mean(1, true);
    // Pre-emphasis as Kaldi does it in place from the last sample back, so each sample loses 0.97 of
    // its original predecessor; the first sample loses 0.97 of itself.
    const auto predecessor = torch::cat({frame.narrow(1, 0, 1), frame.narrow(1, 0, 399)}, 1);
    const auto emphasised = frame - 0.97 * predecessor;
    // The 400 windowed samples are padded with zeros to 512, which gives the 257 bins the
    // triangles expect. The floor under the logarithm below turns digital silence into about
    // -15.94 instead of minus infinity.
    const auto spectrum = torch::fft::rfft(emphasised * window, 512, 1);
    const auto power = torch::real(spectrum * torch::conj(spectrum));                     // [frames, 257]
    const auto result = torch::log(torch::clamp_min(torch::matmul(power, triangles.t()), 1.1920928955078125e-07));
    return result;
}

torch::Tensor referenceFrames(const Tensors& w, const torch::Tensor& audio) {
    auto features = textbookFilterBank(audio);
    // Removes each mel bin's mean over time; a constant gain only adds a constant to the
    // logarithm, so above the floor it drops out.
    features = features - features.mean(0, true);
    auto x = features.t().reshape({1, 1, melBins, -1});
    x = torch::relu(normalised(w, "bn1", convolved(w, "conv1", x, 1, 1)));
    int64_t channels = 32;
    for (int stage = 0; stage < 4; ++stage) {
        const int64_t outputs = int64_t{32} << stage;
        for (int64_t block = 0; block < stageBlocks[stage]; ++block) {
            const std::string stem = "layer" + std::to_string(stage + 1) + "." + std::to_string(block) + ".";
            // The first block of each later stage halves both axes: 80 mel bins become 40, 20, 10
            // and 998 frames become 499, 250, 125. The shortcut takes the same stride, or the sum
            // below would not fit.
            const int64_t stride = (stage > 0 && block == 0) ? 2 : 1;
            auto y = torch::relu(normalised(w, stem + "bn1", convolved(w, stem + "conv1", x, stride, 1)));
            y = normalised(w, stem + "bn2", convolved(w, stem + "conv2", y, 1, 1));
            const auto shortcut =
                channels != outputs ? normalised(w, stem + "shortcut.1", convolved(w, stem + "shortcut.0", x, stride, 0)) : x;
            x = torch::relu(y + shortcut);
            channels = outputs;
        }
    }
    // [1, 256, 10, T] -> [2560, T]: channels outer, frequency inner.
    return x.reshape({x.size(1) * x.size(2), x.size(3)});
}

torch::Tensor referencePooled(const Tensors& w, const torch::Tensor& frames, const torch::Tensor& maskRow) {
    // The weighted statistics with the small terms the published pooling adds: without weight the
    // mean and the deviation are zeros, and the embedding is the layer's bias.
    const auto weights = pooledWeights(maskRow, frames.size(1));
    const double v1 = weights.sum().item<double>() + 1e-8;
    const double v2 = (weights * weights).sum().item<double>();
    const auto mean = (frames * weights).sum(1) / v1;
    const auto deviation = frames - mean.unsqueeze(1);
    // With 125 frames of weight 1 the divisor is 125 - 125 / 125 = 124, the unbiased count. A
    // single such frame leaves about 3e-8, small but positive, so there is no 0 / 0.
    const auto variance = (deviation * deviation * weights).sum(1) / (v1 - v2 / v1 + 1e-8);
    // Means first, then deviations: the columns of seg_1.weight depend on this order.
    const auto stats = torch::cat({mean, torch::sqrt(variance)});
    return torch::matmul(w.at("resnet.seg_1.weight").to(torch::kDouble), stats) + w.at("resnet.seg_1.bias").to(torch::kDouble);
}

torch::Tensor referenceEmbedding(const Tensors& w, const torch::Tensor& waveform, const torch::Tensor& mask) {
    auto result = torch::zeros({rows, embeddingSize}, torch::TensorOptions().dtype(torch::kDouble));
    for (int64_t row = 0; row < rows; ++row) {
        // Frames that no weight reaches do not count, whatever they hold: the network's pass is
        // skipped for such rows, not the pooling.
        const bool weighed = pooledWeights(mask[row], pooledFrames).sum().item<double>() > 0.0;
        // The zeros need the full shape, since referencePooled takes the frame count from them.
        const auto frames = weighed ? referenceFrames(w, waveform[row])
                                    : torch::zeros({2560, pooledFrames}, torch::TensorOptions().dtype(torch::kDouble));
        result[row] = referencePooled(w, frames, mask[row]);
    }
    return result;
}

diarizertest::HyperParameters publishedHyperParameters() {
    // A frame length of 25 ms and a shift of 10 ms are the 400 and 160 samples textbookFilterBank
    // uses at 16000 Hz.
    return {{"sample_rate", int64_t{16000}}, {"num_channels", int64_t{1}}, {"num_mel_bins", int64_t{80}},
            {"frame_length", int64_t{25}},   {"frame_shift", int64_t{10}},  {"dither", 0.0},
            {"window_type", std::string("hamming")}, {"use_energy", false}};
}

torch::Tensor voiceLikeAudio(uint64_t seed, int64_t count) {
    auto generator = torch::make_generator<torch::CPUGeneratorImpl>(seed);
    const auto time = torch::arange(count, torch::TensorOptions().dtype(torch::kDouble)) / 16000.0;
    auto audio = torch::randn({count}, generator, torch::kDouble) * 0.02;
    const double pitches[3] = {110.0, 190.0, 270.0};
    for (int voice = 0; voice < 3; ++voice) {
        // The seed raises each pitch by 0 to 40 percent: seed 4 gives 154, 190 and 297 Hz. Seeds
        // five apart share their pitches and differ only in the noise.
        const double base = pitches[voice] * (1.0 + 0.1 * double((seed + voice) % 5));
        // Pitch glides by a few percent; the phase is the integral of the frequency.
        const auto phase = 2 * pi * (base * time + 3.0 * torch::sin(2 * pi * 0.5 * time + voice));
        // Syllable-like loudness, on and off a few times a second.
        const auto envelope = torch::clamp_min(torch::sin(2 * pi * (2.0 + voice) * time + voice), 0.0);
        for (int harmonic = 1; harmonic <= 6; ++harmonic)
            audio += 0.08 / harmonic * envelope * torch::sin(double(harmonic) * phase);
    }
    return audio.to(torch::kFloat);
}

} // namespace wespeakertest
