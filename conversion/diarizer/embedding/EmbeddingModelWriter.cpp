/*
 * Turns the state dict of a ResNet-34 speaker-embedding checkpoint into a TorchScript module with
 * its input and output description. convertEmbeddingModel runs buildModule, which first compares
 * the settings with the built-in front end, then takes one plan from resnetLayout and uses it
 * twice: for the tensors to fetch and for the script lines that apply them. CheckpointTensors
 * hands out the tensors and records which were used, so leftovers can be refused. Folded
 * convolutions and filter bank matrices become buffers of the module, and only then is the
 * generated source compiled, because it refers to those buffers by name.
 */
#include "conversion/diarizer/embedding/EmbeddingModelWriter.h"

#include "conversion/diarizer/embedding/KaldiFilterBank.h"
#include "conversion/diarizer/embedding/PoolingFrames.h"

#include "platform/ml/MLModelDescription.h"

#include <torch/script.h>

#include <array>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace diarizerconvert {
namespace {

namespace fs = std::filesystem;

constexpr const char* modelName = "wespeaker_v2";
// The sizes down to embeddingSize are the model's fixed contract: they go into the script's
// reshapes, the tensor shapes and the feature descriptions, so an input with another number of
// elements fails at the reshape.
constexpr int64_t waveformRows = 3;
constexpr int64_t waveformSamples = 160000;
constexpr int64_t maskFrames = 589;
constexpr int64_t embeddingSize = 256;
constexpr int64_t baseChannels = 32;
// Two convolutions per block make 2 * (3 + 4 + 6 + 3) = 32 layers; the first convolution and the
// embedding layer bring them to 34.
constexpr std::array<int64_t, 4> blocksPerStage{3, 4, 6, 3};
// PyTorch's default for batch norm. It ends up inside the folded weights, so another value would
// change every embedding.
constexpr double batchNormEpsilon = 1e-5;

// A convolution with stride 2, kernel 3 and padding 1 (or kernel 1 without padding) halves a length,
// rounding up.
int64_t halved(int64_t length) { return (length - 1) / 2 + 1; }

std::string describe(c10::IntArrayRef shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Takes the full name, prefix included. Being noreturn, it lets check use the found entry directly
// after the test.
[[noreturn]] void refuse(const std::string& name, const std::string& problem) {
    throw std::runtime_error("speaker-embedding checkpoint: tensor \"" + name + "\" " + problem);
}

// The checkpoint's tensors by their published names, each checked as it is taken.
class CheckpointTensors {
public:
    // Only a reference is kept, so the state dict must outlive this object. With neither spelling
    // of the first tensor present the prefix stays, and the error then names
    // "resnet.conv1.weight".
    explicit CheckpointTensors(const StateDict& stateDict) : stateDict_(stateDict) {
        // The published checkpoint keeps the network under "resnet."; the network's own training
        // checkpoints name its tensors without it.
        if (!stateDict.count("resnet.conv1.weight") && stateDict.count("conv1.weight")) prefix_.clear();
    }

    std::string fullName(const std::string& name) const { return prefix_ + name; }

    bool has(const std::string& name) const { return stateDict_.count(fullName(name)) > 0; }

    // Present, of the shape the network needs, and floating point; nothing is computed.
    const at::Tensor& check(const std::string& name, const std::vector<int64_t>& shape) {
        const std::string full = fullName(name);
        const auto found = stateDict_.find(full);
        // An entry holding an undefined tensor counts as missing; this has to be settled before
        // its sizes are read.
        if (found == stateDict_.end() || !found->second.defined()) refuse(full, "is missing");
        const at::Tensor& tensor = found->second;
        if (tensor.sizes() != c10::IntArrayRef(shape))
            refuse(full, "has shape " + describe(tensor.sizes()) + ", the ResNet-34 needs " + describe(shape));
        // Half and double precision pass as well, since take widens whatever it gets to float64.
        if (!c10::isFloatingType(tensor.scalar_type()))
            refuse(full, std::string("holds ") + c10::toString(tensor.scalar_type()) + " values, not floating point");
        // Recorded under the full name, the form in which the state dict's own keys are compared
        // with this set later.
        used_.insert(full);
        return tensor;
    }

    // A batch norm's count of training steps is part of it, though inference never reads it.
    void counter(const std::string& norm) {
        // A checkpoint without the counter is accepted; one that has it must not be refused for an
        // unused tensor.
        if (has(norm + ".num_batches_tracked")) used_.insert(fullName(norm + ".num_batches_tracked"));
    }

    const StateDict& stateDict() const { return stateDict_; }
    const std::set<std::string>& used() const { return used_; }

    // As float64, which folding the batch norms is computed in.
    at::Tensor take(const std::string& name, const std::vector<int64_t>& shape) {
        // contiguous() makes the flat walk over numel() values valid. A tensor that is already
        // contiguous float64 comes back sharing the checkpoint's memory, so callers must not write
        // into the result.
        at::Tensor values = check(name, shape).to(at::kDouble).contiguous();
        const double* data = values.data_ptr<double>();
        for (int64_t i = 0; i < values.numel(); ++i)
            if (!std::isfinite(data[i])) refuse(fullName(name), "holds values that are not finite");
        return values;
    }

private:
    const StateDict& stateDict_;
    std::string prefix_ = "resnet.";
    std::set<std::string> used_;
};

struct Convolution {
    at::Tensor weight, bias;
};

// A bias-free convolution followed by its batch norm, as one convolution with a bias.
Convolution folded(CheckpointTensors& tensors, const std::string& convolution, const std::string& norm,
                   int64_t outputs, int64_t inputs, int64_t kernel) {
    const at::Tensor weight = tensors.take(convolution + ".weight", {outputs, inputs, kernel, kernel});
    const at::Tensor gamma = tensors.take(norm + ".weight", {outputs});
    const at::Tensor beta = tensors.take(norm + ".bias", {outputs});
    const at::Tensor mean = tensors.take(norm + ".running_mean", {outputs});
    const at::Tensor variance = tensors.take(norm + ".running_var", {outputs});
    tensors.counter(norm);
    // Zero is allowed, because the epsilon keeps the root positive; a negative variance could turn
    // the scale into NaN.
    const double* variances = variance.data_ptr<double>();
    for (int64_t i = 0; i < outputs; ++i)
        if (variances[i] < 0.0) refuse(tensors.fullName(norm + ".running_var"), "holds a negative variance");
    // The norm computes gamma * (y - mean) / sqrt(variance + epsilon) + beta, which is y * scale +
    // (beta - mean * scale). With gamma 2, variance 4, mean 3 and beta 1, leaving out the epsilon,
    // scale is 1 and the bias -2: y = 5 gives 3 both ways.
    const at::Tensor scale = gamma / at::sqrt(variance + batchNormEpsilon);
    // The reshape lets each output channel's factor multiply that channel's whole kernel. Rounding
    // to float32 comes last, once per value.
    return {(weight * scale.reshape({-1, 1, 1, 1})).to(at::kFloat), (beta - mean * scale).to(at::kFloat)};
}

at::Tensor longs(const std::vector<int64_t>& values) { return torch::tensor(values, at::kLong); }

// The shape's product must equal the number of values, or the reshape throws.
at::Tensor doubles(std::vector<double> values, std::vector<int64_t> shape) {
    return torch::tensor(values, at::kDouble).reshape(shape);
}

// The TorchScript of the model; `blocks` is the residual stack, unrolled.
std::string script(const std::string& blocks, int64_t pooledChannels, int64_t pooledFrames) {
    std::ostringstream source;
    // Seventeen significant digits bring a double such as the log floor through the text
    // unchanged.
    source.precision(17);
    // In forward, owners maps each active row to its pass through the network. If all three rows
    // have weight and rows 0 and 2 carry the same audio, distinct is [0, 1] and owners [0, 1, 0]:
    // two passes, expanded to three rows again before pooling. The final index_copy puts the
    // results back at their original rows. In the variance, n weights of one give v1 = v2 = n and
    // so a divisor of n - 1: values 1 and 3 have mean 2, squared deviations summing to 2, and
    // variance 2.
    source << R"(
def fbank(self, audio: Tensor) -> Tensor:
    # In float64: the weakest bands (below 100 Hz, which pre-emphasis all but removes) are small
    # differences of large sums, and float32 would keep only three or four of their digits. It is a
    # fraction of a percent of the network's work.
    frames = audio.double().unfold(1, )" << kaldifbank::frameSamples << ", " << kaldifbank::frameShift << R"()
    spectrum = torch.matmul(frames, self.frame_to_spectrum)
    real = spectrum.narrow(2, 0, )" << kaldifbank::spectrumBins << R"()
    imaginary = spectrum.narrow(2, )" << kaldifbank::spectrumBins << ", " << kaldifbank::spectrumBins << R"()
    mel = torch.matmul(real * real + imaginary * imaginary, self.mel_filters)
    return torch.log(torch.clamp(mel, min=)" << kaldifbank::logFloor << R"()).float()

def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    waveform = features["waveform"].reshape([)" << waveformRows << ", " << waveformSamples << R"(])
    mask = torch.clamp(features["mask"].reshape([)" << waveformRows << ", " << maskFrames << R"(]), min=0.0)
    weights = mask.index_select(1, self.mask_frames)
    # A row without weight pools nothing: its statistics are zeros and its embedding the layer's
    # bias, as the published model gives it; the network does not run for it.
    embedding = self.seg_b.unsqueeze(0).repeat([)" << waveformRows << R"(, 1])
    rows = torch.nonzero(torch.sum(weights, 1) > 0.0).reshape([-1])
    if rows.numel() == 0:
        return {"embedding": embedding}
    # Rows that carry the same audio share one pass through the network: nearly all the work is in
    # the convolutions, and the mask only comes in at the pooling. Several speakers of one chunk
    # can so be pooled from one pass, in one call.
    active: List[int] = rows.tolist()
    distinct: List[int] = []
    owners: List[int] = []
    for row in active:
        owner = -1
        for index in range(len(distinct)):
            if owner < 0 and torch.equal(waveform[distinct[index]], waveform[row]):
                owner = index
        if owner < 0:
            distinct.append(row)
            owner = len(distinct) - 1
        owners.append(owner)
    logMel = self.fbank(waveform.index_select(0, torch.tensor(distinct)))
    logMel = logMel - torch.mean(logMel, 1, keepdim=True)
    x = logMel.transpose(1, 2).unsqueeze(1)
    x = torch.relu(torch.conv2d(x, self.conv1_w, self.conv1_b, [1, 1], [1, 1]))
)" << blocks << R"(
    x = x.reshape([x.size(0), )" << pooledChannels << ", " << pooledFrames << R"(]).index_select(0, torch.tensor(owners))
    w = weights.index_select(0, rows).unsqueeze(1)
    # The published model's weighted statistics, with its small terms that keep them finite: for
    # 0/1 weights the mean and the sample deviation over the chosen frames.
    v1 = torch.sum(w, 2) + 1e-08
    mean = torch.sum(x * w, 2) / v1
    deviation = x - mean.unsqueeze(2)
    v2 = torch.sum(w * w, 2)
    variance = torch.sum(deviation * deviation * w, 2) / (v1 - v2 / v1 + 1e-08)
    # Rounding can leave a single frame's variance a hair below zero, or 0 / 0, where it is zero.
    variance = torch.where(variance > 0.0, variance, torch.zeros_like(variance))
    stats = torch.cat([mean, torch.sqrt(variance)], 1)
    out = torch.matmul(stats, self.seg_w.t()) + self.seg_b
    return {"embedding": embedding.index_copy(0, rows, out)}
)";
    return source.str();
}

// One convolution of the network with the batch norm after it, and where the model keeps the result.
struct ConvolutionLayout {
    // The value of `as` is a buffer name stem: "w" and "b" are appended, so "l2_0_sc_" stands for
    // l2_0_sc_w and l2_0_sc_b. The script text must spell the same names.
    std::string convolution, norm, as;
    int64_t outputs = 0, inputs = 0, kernel = 0;
};

struct NetworkLayout {
    std::vector<ConvolutionLayout> convolutions;
    std::string blocks; // the residual stack as TorchScript lines, unrolled
    // Channels times the mel height left after the strides, here 256 * 10 = 2560, and the time
    // frames left, 125.
    int64_t pooledChannels = 0, pooledFrames = 0;
};

// Walks the residual blocks once, adding each convolution to the list and its script line to the
// text in the same step, so names, strides and shapes cannot drift apart. The running channels,
// height and frames give the pooling sizes at the end.
NetworkLayout resnetLayout() {
    NetworkLayout layout;
    // One input channel, because the log mel filter bank enters as a single-plane image. Its
    // script line stands in script(), not in the unrolled blocks.
    layout.convolutions.push_back({"conv1", "bn1", "conv1_", baseChannels, 1, 3});
    std::ostringstream blocks;
    int64_t channels = baseChannels, height = kaldifbank::melBins;
    int64_t frames = kaldifbank::frameCount(waveformSamples);
    for (std::size_t stage = 0; stage < blocksPerStage.size(); ++stage) {
        // Doubles per stage: 32, 64, 128, 256.
        const int64_t outputs = baseChannels << stage;
        for (int64_t block = 0; block < blocksPerStage[stage]; ++block) {
            const int64_t stride = (stage > 0 && block == 0) ? 2 : 1;
            const std::string stem = "layer" + std::to_string(stage + 1) + "." + std::to_string(block) + ".";
            const std::string as = "l" + std::to_string(stage + 1) + "_" + std::to_string(block) + "_";
            layout.convolutions.push_back({stem + "conv1", stem + "bn1", as + "c1_", outputs, channels, 3});
            layout.convolutions.push_back({stem + "conv2", stem + "bn2", as + "c2_", outputs, outputs, 3});
            const std::string s = std::to_string(stride);
            blocks << "    y = torch.relu(torch.conv2d(x, self." << as << "c1_w, self." << as << "c1_b, [" << s << ", " << s
                   << "], [1, 1]))\n"
                   << "    y = torch.conv2d(y, self." << as << "c2_w, self." << as << "c2_b, [1, 1], [1, 1])\n";
            // The sum needs equal shapes. Stage one keeps 32 channels at stride 1 and adds x as it
            // is; the first block of each later stage changes both, so x goes through a 1x1
            // convolution with the same stride.
            if (stride != 1 || channels != outputs) {
                layout.convolutions.push_back({stem + "shortcut.0", stem + "shortcut.1", as + "sc_", outputs, channels, 1});
                blocks << "    x = torch.relu(y + torch.conv2d(x, self." << as << "sc_w, self." << as << "sc_b, [" << s
                       << ", " << s << "], [0, 0]))\n";
            } else {
                blocks << "    x = torch.relu(y + x)\n";
            }
            // Three stages halve: the height goes 80, 40, 20, 10 and the frames 998, 499, 250,
            // 125. The script's reshape before pooling relies on these numbers.
            if (stride == 2) {
                height = halved(height);
                frames = halved(frames);
            }
            // Must follow the shortcut test, which compares the block's input channels with its
            // outputs.
            channels = outputs;
        }
    }
    layout.blocks = blocks.str();
    layout.pooledChannels = channels * height;
    layout.pooledFrames = frames;
    return layout;
}

// The settings the checkpoint was trained with must be the ones this network and its front end
// are built for: another filter bank or frame rate would be a different model on the same tensors.
void checkSettings(const CheckpointSettings& settings) {
    auto refuseSetting = [&settings](const std::string& key, const std::string& value, const std::string& built) {
        throw CheckpointError("speaker-embedding checkpoint: " + settings.origin(key) + " is " + value +
                              "; the converter builds the model for " + built);
    };
    // The built value doubles as the fallback, so a setting that is absent passes and only a
    // stated, different one is refused.
    const std::pair<const char*, long long> counts[] = {
        {"sample_rate", static_cast<long long>(kaldifbank::sampleRate)}, {"num_channels", 1}, {"num_mel_bins", kaldifbank::melBins}};
    for (const auto& [key, built] : counts)
        if (const long long value = settings.integer(key, built); value != built)
            refuseSetting(key, std::to_string(value), std::to_string(built));
    // At 16 kHz this is 0.0625, a power of two, so 400 samples come to exactly 25 ms and 160 to
    // exactly 10 ms, and the exact comparison below holds.
    const double millisecondsPerSample = 1000.0 / kaldifbank::sampleRate;
    const std::pair<const char*, double> numbers[] = {{"frame_length", kaldifbank::frameSamples * millisecondsPerSample},
                                                      {"frame_shift", kaldifbank::frameShift * millisecondsPerSample},
                                                      {"dither", 0.0}};
    for (const auto& [key, built] : numbers)
        if (const double value = settings.number(key, built); value != built) {
            std::ostringstream text;
            text << value << " (not " << built << ")";
            refuseSetting(key, text.str(), "its published value");
        }
    if (const std::string window = settings.text("window_type", "hamming"); window != "hamming")
        refuseSetting("window_type", "\"" + window + "\"", "the Hamming window");
    if (settings.flag("use_energy", false)) refuseSetting("use_energy", "true", "mel energies without the frame energy");
}

torch::jit::Module buildModule(const StateDict& stateDict, const CheckpointSettings& settings) {
    checkSettings(settings);
    CheckpointTensors tensors(stateDict);
    // A second embedding layer would change what the embedding is; this network has one.
    if (tensors.has("seg_2.weight"))
        refuse(tensors.fullName("seg_2.weight"), "belongs to a two-layer embedding head, which this converter does not build");
    const NetworkLayout layout = resnetLayout();
    // Twice the pooled channels, because the layer reads the means and the deviations side by
    // side: 2 * 2560 = 5120 columns.
    const std::vector<int64_t> embeddingWeight{embeddingSize, 2 * layout.pooledChannels}, embeddingBias{embeddingSize};

    // Every name and shape first, so a damaged checkpoint is refused before any arithmetic.
    for (const auto& c : layout.convolutions) {
        tensors.check(c.convolution + ".weight", {c.outputs, c.inputs, c.kernel, c.kernel});
        for (const char* leaf : {".weight", ".bias", ".running_mean", ".running_var"}) tensors.check(c.norm + leaf, {c.outputs});
        // The counters have to be marked before the unused tensors are judged; folded does it
        // again only later.
        tensors.counter(c.norm);
    }
    tensors.check("seg_1.weight", embeddingWeight);
    tensors.check("seg_1.bias", embeddingBias);
    // Correct only once every tensor the network reads has been checked, since anything not yet
    // marked would be reported as unused.
    refuseUnusedTensors(stateDict, tensors.used());

    torch::jit::Module module("WespeakerResNet34");
    for (const auto& c : layout.convolutions) {
        const Convolution folding = folded(tensors, c.convolution, c.norm, c.outputs, c.inputs, c.kernel);
        module.register_buffer(c.as + "w", folding.weight);
        module.register_buffer(c.as + "b", folding.bias);
    }
    module.register_buffer("seg_w", tensors.take("seg_1.weight", embeddingWeight).to(at::kFloat));
    module.register_buffer("seg_b", tensors.take("seg_1.bias", embeddingBias).to(at::kFloat));
    // Both filter bank matrices stay float64: the script multiplies them with float64 frames, and
    // matmul needs matching types.
    module.register_buffer("frame_to_spectrum", doubles(kaldifbank::frameToSpectrum(),
                                                       {kaldifbank::frameSamples, 2 * kaldifbank::spectrumBins}));
    module.register_buffer("mel_filters", doubles(kaldifbank::melFilters(), {kaldifbank::spectrumBins, kaldifbank::melBins}));
    // One mask frame index for each pooled frame, as 64-bit integers because index_select takes
    // them as its index.
    module.register_buffer("mask_frames", longs(nearestMaskFrames(maskFrames, layout.pooledFrames)));
    // Compiling resolves every self.<name> against the module, so the buffers must be registered
    // by now.
    module.define(script(layout.blocks, layout.pooledChannels, layout.pooledFrames));
    return module;
}

} // namespace

ConvertedModel convertEmbeddingModel(const StateDict& stateDict, const CheckpointSettings& settings) {
    ConvertedModel converted{modelName, {}, {}};
    try {
        // No autograd state is recorded while the weights are folded and registered.
        c10::InferenceMode inferenceMode;
        converted.module = buildModule(stateDict, settings);
    } catch (const c10::Error& error) {
        // LibTorch's errors become std::runtime_error without the backtrace. Refusals thrown by
        // the checks above are of other types and pass through unchanged.
        throw std::runtime_error(std::string("speaker-embedding model: ") + error.what_without_backtrace());
    }
    using platform::MLMultiArrayDataType;
    platform::MLModelDescription& description = converted.description;
    // The three names must match the dictionary keys that the script's forward reads and returns.
    description.inputDescriptionsByName["waveform"] =
        platform::MLFeatureDescription::multiArray("waveform", MLMultiArrayDataType::float32, {waveformRows, waveformSamples});
    description.inputDescriptionsByName["mask"] = platform::MLFeatureDescription::multiArray("mask", MLMultiArrayDataType::float32, {waveformRows, maskFrames});
    description.outputDescriptionsByName["embedding"] =
        platform::MLFeatureDescription::multiArray("embedding", MLMultiArrayDataType::float32, {waveformRows, embeddingSize});
    return converted;
}

// Empty settings leave every check at its built value. The conversion finishes before writing
// starts, so a refused checkpoint leaves the folder untouched.
void writeEmbeddingModel(const StateDict& stateDict, const fs::path& outputFolder) {
    writeConvertedModel(convertEmbeddingModel(stateDict, {}), outputFolder);
}

} // namespace diarizerconvert
