/*
 * Turns the state dict of a speaker segmentation network into a TorchScript module with fixed
 * input and output shapes. The settings are reduced to a small shape record, which is refused
 * unless it fits the diarizer's chunk length, rate, speakers and frame count. That shape then
 * decides which tensors are taken by name and size, registered as buffers and named in a generated
 * script. Taking a tensor also records its name, so that leftovers can be refused once the network
 * is complete. The module is then paired with a description of its input and output and written to
 * the output folder.
 */
#include "conversion/diarizer/SegmentationModel.h"

#include "conversion/diarizer/ConfigYaml.h"
#include "conversion/diarizer/ModelFolder.h"

#include <torch/torch.h>

#include <cmath>
#include <set>
#include <sstream>

namespace diarizerconvert {
namespace {

using platform::MLMultiArrayDataType;

// Ten seconds at 16000 Hz, the fixed length that the script reshapes its input to.
constexpr int64_t chunkSamples = 160000;
constexpr int64_t segmentFrames = 589;
// One class for silence, three for single speakers and three for pairs: 1 + 3 + 3 = 7.
constexpr int64_t powersetClasses = 7;
constexpr int64_t sincBands = 40;
constexpr int64_t sincTaps = 251;
// Taps on one side of the centre tap: (251 - 1) / 2 = 125, so 125 + 1 + 125 gives the full filter.
constexpr int64_t sincHalf = (sincTaps - 1) / 2;
constexpr int64_t convolutionTaps = 5;
// Used for the frame count in readShape; the script spells its pool sizes as a literal 3, so the
// two must change together.
constexpr int64_t poolSize = 3;
// The lowest edge and the narrowest band a learned filter can have, in Hz.
constexpr double minLowHz = 50.0;
// Keeps the bandwidth above zero when a learned width is 0, since the filters are divided by it.
constexpr double minBandHz = 50.0;
constexpr double leakySlope = 0.01;

// What may vary between checkpoints. readShape overwrites each field and repeats these defaults as
// its fallbacks, so a changed default must be changed in both places.
struct SegmentationShape {
    int64_t sampleRate = 16000;
    int64_t stride = 10;
    int64_t lstmHidden = 128;
    int64_t lstmLayers = 4;
    bool bidirectional = true;
    int64_t linearHidden = 128;
    int64_t linearLayers = 2;
};

// Reads a size that must lie in 1 to 1048576 (the shift binds before the comparison), or the
// fallback if the key is not set. The upper bound keeps later products such as 4 * H far from
// overflow.
int64_t positive(const CheckpointSettings& settings, const std::string& key, int64_t fallback) {
    const long long value = settings.integer(key, fallback);
    if (value <= 0 || value > 1 << 20)
        throw CheckpointError(settings.origin(key) + " is " + std::to_string(value) + ", not a usable size");
    return value;
}

// Reads the network's shape and throws CheckpointError for settings that the script or the fixed
// output shape cannot represent, before a tensor is touched.
SegmentationShape readShape(const CheckpointSettings& settings) {
    SegmentationShape shape;
    // Both keys are checked, so a checkpoint that gives the right rate in one place and another
    // rate in the other is still refused.
    for (const char* key : {"sample_rate", "sincnet.sample_rate"}) {
        shape.sampleRate = positive(settings, key, 16000);
        if (shape.sampleRate != 16000)
            throw CheckpointError(settings.origin(key) + " is " + std::to_string(shape.sampleRate) +
                                  "; the diarizer feeds 16000 Hz");
    }
    if (const long long channels = settings.integer("num_channels", 1); channels != 1)
        throw CheckpointError(settings.origin("num_channels") + " is " + std::to_string(channels) +
                              "; the diarizer feeds one channel");
    shape.stride = positive(settings, "sincnet.stride", 10);
    shape.lstmHidden = positive(settings, "lstm.hidden_size", 128);
    shape.lstmLayers = positive(settings, "lstm.num_layers", 4);
    shape.bidirectional = settings.flag("lstm.bidirectional", true);
    if (!settings.flag("lstm.monolithic", true))
        throw CheckpointError(settings.origin("lstm.monolithic") +
                              " is false; only the single-module LSTM stack is converted");
    shape.linearHidden = positive(settings, "linear.hidden_size", 128);
    // Not read through positive(), because 0 is valid here: the classifier then takes the LSTM
    // output directly.
    shape.linearLayers = settings.integer("linear.num_layers", 2);
    if (shape.linearLayers < 0 || shape.linearLayers > 64)
        throw CheckpointError(settings.origin("linear.num_layers") + " is " + std::to_string(shape.linearLayers));
    // The powerset is the training task's, which config.yaml describes.
    const ConfigYaml& config = settings.config();
    // These two values fix the meaning and number of the classes, so other values are refused even
    // if the classifier's tensor happened to have seven rows.
    const long long speakers = config.integer("task.max_speakers_per_chunk", 3);
    const long long perFrame = config.integer("task.max_speakers_per_frame", 2);
    if (speakers != 3)
        throw CheckpointError(config.source() + ": \"task.max_speakers_per_chunk\" is " + std::to_string(speakers) +
                              "; the diarizer decodes three local speakers");
    if (perFrame != 2)
        throw CheckpointError(config.source() + ": \"task.max_speakers_per_frame\" is " + std::to_string(perFrame) +
                              "; the diarizer decodes powerset classes of at most two speakers at once");
    // The frames the front end makes of one chunk must be the ones the diarizer's masks count.
    int64_t frames = (chunkSamples - sincTaps) / shape.stride + 1;
    // Each division rounds down, as the unpadded convolutions and pools do. With stride 10: 159749
    // / 10 + 1 = 15975 frames, pooled to 5325; then (5325 - 4) / 3 = 1773, and (1773 - 4) / 3 =
    // 589.
    frames /= poolSize;
    frames = (frames - convolutionTaps + 1) / poolSize;
    frames = (frames - convolutionTaps + 1) / poolSize;
    if (frames != segmentFrames)
        throw CheckpointError(settings.origin("sincnet.stride") + " of " + std::to_string(shape.stride) + " gives " +
                              std::to_string(frames) + " frames per ten seconds; the diarizer needs " +
                              std::to_string(segmentFrames));
    return shape;
}

// Formats a shape for error messages, for example "[60, 80, 5]"; a scalar gives "[]".
std::string describe(c10::IntArrayRef shape) {
    std::ostringstream text;
    text << "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
    text << "]";
    return text.str();
}

// The state dict's tensors as the network takes them, remembering which it took.
class TensorSource {
public:
    // Keeps a reference, so the state dict must outlive this object.
    explicit TensorSource(const StateDict& stateDict) : stateDict_(stateDict) {}

    // Does not mark the tensor as used; an optional tensor that is present must still be taken, or
    // refuseUnusedTensors will reject it.
    bool has(const std::string& name) const { return stateDict_.count(name) > 0; }

    // The tensor as float32, refused by name when it is missing or has another shape.
    torch::Tensor take(const std::string& name, std::vector<int64_t> shape) {
        const auto found = stateDict_.find(name);
        if (found == stateDict_.end()) throw CheckpointError("tensor \"" + name + "\" is missing from the checkpoint");
        if (found->second.sizes() != c10::IntArrayRef(shape))
            throw CheckpointError("tensor \"" + name + "\" has shape " + describe(found->second.sizes()) +
                                  ", the model needs " + describe(shape));
        if (!found->second.is_floating_point())
            throw CheckpointError("tensor \"" + name + "\" holds " +
                                  std::string(c10::toString(found->second.scalar_type())) + ", not floating-point values");
        // Recorded after the checks, so the set holds just the names that were accepted.
        used_.insert(name);
        // The clone gives the module its own memory even when the conversion and contiguous() had
        // nothing to do and returned the checkpoint's tensor.
        return found->second.to(torch::kFloat).contiguous().clone();
    }

    const std::set<std::string>& used() const { return used_; }

private:
    const StateDict& stateDict_;
    std::set<std::string> used_;
};

// The 80 filters [80, 1, 251]: for each learned band [low, high] the windowed ideal band-pass
// (cosine) filter and its quadrature (sine) counterpart, scaled by the bandwidth. The time axis n_
// holds 2 pi t / sample rate for the taps left of the centre, the window their half of a Hamming
// window; the right half mirrors the left (even for the cosine filter, odd for the sine filter).
torch::Tensor sincFilters(TensorSource& tensors, const SegmentationShape& shape) {
    const std::string stem = "sincnet.conv1d.0.filterbank.";
    // The arithmetic runs in double and is rounded to float32 once, at the end, because
    // differences of nearly equal sines lose digits.
    const auto lowHz = tensors.take(stem + "low_hz_", {sincBands, 1}).to(torch::kDouble);
    const auto bandHz = tensors.take(stem + "band_hz_", {sincBands, 1}).to(torch::kDouble);
    torch::Tensor time, window;
    if (tensors.has(stem + "n_")) {
        time = tensors.take(stem + "n_", {1, sincHalf}).to(torch::kDouble);
    } else {
        // Runs from tap -125 to -1 and leaves out 0, where the divisions by time below would be
        // undefined; the centre tap is filled in separately.
        time = torch::arange(-sincHalf, 0, torch::kDouble).reshape({1, sincHalf}) * (2 * M_PI / double(shape.sampleRate));
    }
    if (tensors.has(stem + "window_")) {
        window = tensors.take(stem + "window_", {sincHalf}).to(torch::kDouble);
    } else {
        // Steps run from 0 to 124.5 in 125 values, so the window rises from 0.08 at the outer edge
        // to nearly 1 beside the centre.
        const auto steps = torch::linspace(0, double(sincTaps) / 2 - 1, sincHalf, torch::kDouble);
        window = 0.54 - 0.46 * torch::cos(2 * M_PI * steps / double(sincTaps));
    }
    // The absolute value lets a learned edge of either sign give a valid frequency. Learned values
    // of 0 give a band from 50 to 100 Hz; the upper edge is capped at half the sample rate, 8000
    // Hz.
    const auto low = minLowHz + lowHz.abs();
    const auto high = torch::clamp(low + minBandHz + bandHz.abs(), minLowHz, double(shape.sampleRate) / 2);
    const auto band = high - low;
    // [40, 1] times [1, 125] gives one row of phases per band.
    const auto lowPhase = torch::matmul(low, time);
    const auto highPhase = torch::matmul(high, time);
    const auto cosineLeft = (torch::sin(highPhase) - torch::sin(lowPhase)) / (time / 2) * window;
    const auto sineLeft = (torch::cos(lowPhase) - torch::cos(highPhase)) / (time / 2) * window;
    // The middle column is the limit of the quotient as time goes to 0: (high - low) * t / (t / 2)
    // = 2 * band. The window is 1 there, so it needs no factor.
    const auto cosine = torch::cat({cosineLeft, 2 * band, cosineLeft.flip({1})}, 1);
    const auto sine = torch::cat({sineLeft, torch::zeros_like(band), -sineLeft.flip({1})}, 1);
    // After this division the centre tap of each cosine filter is 1. The band is stacked twice to
    // match the 40 cosine rows followed by the 40 sine rows; the learned weights of the next
    // layers depend on that order.
    const auto filters = torch::cat({cosine, sine}, 0) / (2 * torch::cat({band, band}, 0));
    return filters.to(torch::kFloat).reshape({2 * sincBands, 1, sincTaps}).contiguous();
}

// Replaces each ${KEY} marker with its value. Keys are handled in map order, which matters for
// nested markers: LINEARS sorts before SLOPE, so the ${SLOPE} markers it brings in are still
// replaced. A value must not contain its own marker, or the inner loop would never end.
std::string fill(std::string source, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        const std::string marker = "${" + key + "}";
        for (std::size_t at = source.find(marker); at != std::string::npos; at = source.find(marker))
            source.replace(at, marker.size(), value);
    }
    return source;
}

} // namespace

// Builds the complete module or throws CheckpointError. Buffers are registered before the script
// is defined, because the script refers to them as attributes of self.
torch::jit::Module buildSegmentationModule(const StateDict& stateDict, const CheckpointSettings& settings) {
    const SegmentationShape shape = readShape(settings);
    // Holds until the function returns, so the copies and the filter arithmetic below record no
    // gradients.
    c10::InferenceMode inferenceMode;
    torch::jit::Module module("ParloraSegmentation");
    TensorSource tensors(stateDict);
    auto add = [&](const std::string& as, const std::string& name, std::vector<int64_t> size) {
        module.register_buffer(as, tensors.take(name, std::move(size)));
    };
    add("wav_w", "sincnet.wav_norm1d.weight", {1});
    add("wav_b", "sincnet.wav_norm1d.bias", {1});
    // The filters are computed once here and stored as a plain convolution weight; the learned
    // band edges themselves do not enter the module.
    module.register_buffer("sinc", sincFilters(tensors, shape));
    add("n0_w", "sincnet.norm1d.0.weight", {2 * sincBands});
    add("n0_b", "sincnet.norm1d.0.bias", {2 * sincBands});
    add("c1_w", "sincnet.conv1d.1.weight", {60, 2 * sincBands, convolutionTaps});
    add("c1_b", "sincnet.conv1d.1.bias", {60});
    add("n1_w", "sincnet.norm1d.1.weight", {60});
    add("n1_b", "sincnet.norm1d.1.bias", {60});
    add("c2_w", "sincnet.conv1d.2.weight", {60, 60, convolutionTaps});
    add("c2_b", "sincnet.conv1d.2.bias", {60});
    add("n2_w", "sincnet.norm1d.2.weight", {60});
    add("n2_b", "sincnet.norm1d.2.bias", {60});

    // torch.lstm takes, per layer and direction, w_ih, w_hh, b_ih, b_hh.
    const int64_t H = shape.lstmHidden;
    const int64_t directions = shape.bidirectional ? 2 : 1;
    std::string lstmParameters;
    for (int64_t layer = 0; layer < shape.lstmLayers; ++layer) {
        // The first layer reads the 60 channels of the last convolution; later ones read both
        // directions of the layer before, 2 * 128 = 256 by default.
        const int64_t input = layer == 0 ? 60 : directions * H;
        for (int64_t direction = 0; direction < directions; ++direction) {
            const std::string suffix = "_l" + std::to_string(layer) + (direction ? "_reverse" : "");
            const std::string as = "lstm" + std::to_string(layer) + (direction ? "b" : "f");
            // The leading 4 * H holds the weights of the LSTM's three gates and its cell
            // candidate, stacked in one tensor.
            add(as + "_ih", "lstm.weight_ih" + suffix, {4 * H, input});
            add(as + "_hh", "lstm.weight_hh" + suffix, {4 * H, H});
            add(as + "_bih", "lstm.bias_ih" + suffix, {4 * H});
            add(as + "_bhh", "lstm.bias_hh" + suffix, {4 * H});
            // The order of this list is the order torch.lstm reads, forward before reverse within
            // a layer. The defaults give 4 layers * 2 directions * 4 = 32 tensors.
            for (const char* part : {"_ih", "_hh", "_bih", "_bhh"})
                lstmParameters += (lstmParameters.empty() ? "self." : ", self.") + as + part;
        }
    }
    std::string linears;
    // Width of the features that the next linear layer receives. By default it goes from 256 to
    // 128, and the classifier is checked against the final value.
    int64_t width = directions * H;
    for (int64_t layer = 0; layer < shape.linearLayers; ++layer) {
        const std::string k = std::to_string(layer);
        add("lin" + k + "_w", "linear." + k + ".weight", {shape.linearHidden, width});
        add("lin" + k + "_b", "linear." + k + ".bias", {shape.linearHidden});
        // Each line brings its own indentation and line break, so with no linear layers the marker
        // vanishes and the script stays valid.
        linears += "    x = torch.leaky_relu(torch.linear(x, self.lin" + k + "_w, self.lin" + k + "_b), ${SLOPE})\n";
        width = shape.linearHidden;
    }
    add("cls_w", "classifier.weight", {powersetClasses, width});
    add("cls_b", "classifier.bias", {powersetClasses});
    // Must come after the last take, since a tensor not yet taken would count as unused.
    refuseUnusedTensors(stateDict, tensors.used());

    std::ostringstream slope;
    slope << leakySlope;
    // The normalization uses statistics of the input itself, so no running averages are stored.
    // The transpose moves time before channels for the batch-first LSTM, whose hidden and cell
    // states both start as the zeros in h0. The result holds log probabilities over the seven
    // classes.
    module.define(fill(R"(
def norm(self, x: Tensor, weight: Tensor, bias: Tensor) -> Tensor:
    return torch.instance_norm(x, weight, bias, None, None, True, 0.0, 1e-05, False)

def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = features["audio"].reshape([1, 1, ${N}])
    x = self.norm(x, self.wav_w, self.wav_b)
    x = torch.abs(torch.conv1d(x, self.sinc, None, [${STRIDE}]))
    x = torch.leaky_relu(self.norm(torch.max_pool1d(x, [3], [3]), self.n0_w, self.n0_b), ${SLOPE})
    x = torch.conv1d(x, self.c1_w, self.c1_b)
    x = torch.leaky_relu(self.norm(torch.max_pool1d(x, [3], [3]), self.n1_w, self.n1_b), ${SLOPE})
    x = torch.conv1d(x, self.c2_w, self.c2_b)
    x = torch.leaky_relu(self.norm(torch.max_pool1d(x, [3], [3]), self.n2_w, self.n2_b), ${SLOPE})
    x = x.transpose(1, 2)
    h0 = torch.zeros([${STATES}, 1, ${H}])
    x = torch.lstm(x, [h0, h0], [${PARAMS}], True, ${LAYERS}, 0.0, False, ${BIDIRECTIONAL}, True)[0]
${LINEARS}    x = torch.log_softmax(torch.linear(x, self.cls_w, self.cls_b), -1)
    return {"segments": x}
)",
                       {{"LINEARS", linears},
                        {"N", std::to_string(chunkSamples)},
                        {"STRIDE", std::to_string(shape.stride)},
                        {"SLOPE", slope.str()},
                        {"STATES", std::to_string(shape.lstmLayers * directions)},
                        {"H", std::to_string(H)},
                        {"PARAMS", lstmParameters},
                        {"LAYERS", std::to_string(shape.lstmLayers)},
                        {"BIDIRECTIONAL", shape.bidirectional ? "True" : "False"}}));
    return module;
}

// Throws if the state dict holds a tensor that the built network ignores. This catches settings
// that describe a smaller network than the checkpoint, such as two LSTM layers where it has four,
// which would otherwise convert without an error.
void refuseUnusedTensors(const StateDict& stateDict, const std::set<std::string>& used) {
    constexpr std::size_t namesShown = 8;
    std::vector<std::string> unused;
    for (const auto& entry : stateDict)
        if (!used.count(entry.first)) unused.push_back(entry.first);
    if (unused.empty()) return;
    std::string names;
    for (std::size_t i = 0; i < unused.size() && i < namesShown; ++i) names += (i ? ", \"" : "\"") + unused[i] + "\"";
    // With ten unused tensors the message lists eight names and ends in "and 2 more".
    if (unused.size() > namesShown) names += " and " + std::to_string(unused.size() - namesShown) + " more";
    throw CheckpointError("the checkpoint holds " + std::to_string(unused.size()) +
                          " tensor(s) the network its settings describe does not use: " + names);
}

// The names "audio" and "segments" must match the dictionary keys in the script. The fixed 589
// frames hold because readShape refuses a stride that gives another count.
ConvertedModel convertSegmentationModel(const StateDict& stateDict, const CheckpointSettings& settings) {
    ConvertedModel converted{"pyannote_segmentation", buildSegmentationModule(stateDict, settings), {}};
    platform::MLModelDescription& description = converted.description;
    description.inputDescriptionsByName["audio"] =
        platform::MLFeatureDescription::multiArray("audio", MLMultiArrayDataType::float32, {1, 1, chunkSamples});
    description.outputDescriptionsByName["segments"] =
        platform::MLFeatureDescription::multiArray("segments", MLMultiArrayDataType::float32, {1, segmentFrames, powersetClasses});
    description.metadata["source"] = "pyannote/segmentation-3.0";
    return converted;
}

void writeSegmentationModel(const StateDict& stateDict, const std::string& configYaml,
                            const std::filesystem::path& outputFolder) {
    // The settings here consist of the parsed configuration alone, with their first member left
    // empty. Parsing and conversion finish before the writer is called, so a refused checkpoint
    // does not reach it.
    writeConvertedModel(convertSegmentationModel(stateDict, {{}, ConfigYaml::parse(configYaml, "config.yaml")}),
                        outputFolder);
}

} // namespace diarizerconvert
