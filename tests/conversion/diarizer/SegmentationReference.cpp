/*
 * Computes the segmentation network's answer step by step in double precision, as the yardstick
 * for converted models, and makes the inputs for it. One SegmentationShape drives the random
 * weights, the configuration text, the saved settings and the forward pass, and the same shape
 * must go to all of them or tensor names and sizes no longer match. The forward pass goes from
 * normalised audio through the sinc filters, two convolutions, the LSTM stack and the linear
 * layers to log-probabilities per frame. Weights and audio depend only on their seeds and the
 * shape, so a failing comparison can be repeated.
 */
#include "tests/conversion/diarizer/SegmentationReference.h"

#include <cmath>
#include <sstream>

namespace diarizertest {
namespace {

using torch::indexing::Slice;

// Draws from torch's global generator, so the values depend on the seed and on every draw made
// before.
torch::Tensor uniform(std::vector<int64_t> shape, double low, double high) {
    return torch::rand(shape, torch::kFloat) * (high - low) + low;
}

torch::Tensor instanceNorm(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
    // x [channels, time]: each channel to zero mean and unit (biased) variance, then scaled.
    const auto mean = x.mean(1, true);
    // The 1e-5 under the root keeps a constant channel from dividing zero by zero; such a channel
    // comes out as its bias.
    const auto variance = (x - mean).pow(2).mean(1, true);
    return (x - mean) / torch::sqrt(variance + 1e-5) * weight.unsqueeze(1) + bias.unsqueeze(1);
}

// Takes the maximum of each group of three frames without overlap and drops one or two frames at
// the end that fill no group: 1769 frames give 589, and the last two are ignored.
torch::Tensor maxPool3(const torch::Tensor& x) {
    const int64_t frames = x.size(1) / 3;
    return x.index({Slice(), Slice(0, frames * 3)}).reshape({x.size(0), frames, 3}).amax(2);
}

torch::Tensor leaky(const torch::Tensor& x) { return torch::where(x > 0, x, 0.01 * x); }

// Builds 80 filters of 251 taps from 40 pairs of band edges: an even filter in row k and its odd
// partner in row 40 + k. Just the first 125 taps are computed; the rest follow by symmetry about
// tap 125.
torch::Tensor sincFilterBank(const Tensors& w, const SegmentationShape& shape) {
    const std::string stem = "sincnet.conv1d.0.filterbank.";
    const auto low = w.at(stem + "low_hz_").to(torch::kDouble);
    const auto band = w.at(stem + "band_hz_").to(torch::kDouble);
    std::vector<double> time(125), window(125);
    for (int j = 0; j < 125; ++j) {
        // The time axis holds angles per hertz for samples -125 to -1. It stops short of zero, so
        // the divisions by t / 2 below are defined, and the centre tap is set separately.
        time[j] = shape.sincBuffers ? w.at(stem + "n_")[0][j].item<double>() : 2 * M_PI * (j - 125) / 16000.0;
        // The same points as the linspace in randomSegmentationWeights: 125 points from 0 to 124.5
        // have 124 gaps, hence the step of 124.5 / 124.
        window[j] = shape.sincBuffers ? w.at(stem + "window_")[j].item<double>()
                                      : 0.54 - 0.46 * std::cos(2 * M_PI * (j * (124.5 / 124.0)) / 251.0);
    }
    auto filters = torch::zeros({80, 1, 251}, torch::kDouble);
    auto access = filters.accessor<double, 3>();
    for (int k = 0; k < 40; ++k) {
        // The absolute values accept negative parameters, and the added 50s keep the lower edge
        // and, below the cap, the width at 50 Hz or more. Parameters of 100 and 200 give edges of
        // 150 and 400 and a width of 250. The upper edge is capped at 8000, half the sample rate.
        const double f1 = 50 + std::abs(low[k][0].item<double>());
        const double f2 = std::min(std::max(f1 + 50 + std::abs(band[k][0].item<double>()), 50.0), 8000.0);
        const double width = f2 - f1;
        for (int j = 0; j < 125; ++j) {
            const double t = time[j];
            const double even = (std::sin(f2 * t) - std::sin(f1 * t)) / (t / 2) * window[j] / (2 * width);
            const double odd = (std::cos(f1 * t) - std::cos(f2 * t)) / (t / 2) * window[j] / (2 * width);
            access[k][0][j] = even;
            // Tap 0 is mirrored to 250 and tap 124 to 126, which leaves tap 125 for the centre.
            // The odd filter changes sign on the far side.
            access[k][0][250 - j] = even;
            access[40 + k][0][j] = odd;
            access[40 + k][0][250 - j] = -odd;
        }
        // The limit at t = 0: the difference of sines over t / 2 tends to 2 * width, which the
        // division by 2 * width turns into 1. The difference of cosines tends to 0.
        access[k][0][125] = 1.0;
        access[40 + k][0][125] = 0.0;
    }
    return filters;
}

// One LSTM direction over x [time, input], gates in the order input, forget, cell, output. The
// recurrence runs in plain loops: hundreds of tiny matrix-vector products through a threaded BLAS
// spend their time waking threads.
torch::Tensor lstmDirection(const torch::Tensor& x, const torch::Tensor& wIh, const torch::Tensor& wHh,
                            const torch::Tensor& bIh, const torch::Tensor& bHh, bool reverse) {
    const int64_t steps = x.size(0);
    const int64_t hidden = wHh.size(1);
    // The input part and both biases do not depend on the hidden state, so they are computed for
    // all steps at once and just the recurrent part stays in the loop. The result has one row of 4
    // * hidden values per step. All tensors must be double, as the raw pointers below read them as
    // such.
    const auto projected = (torch::matmul(x, wIh.t()) + bIh + bHh).contiguous();
    const auto recurrent = wHh.contiguous();
    const double* p = projected.data_ptr<double>();
    const double* r = recurrent.data_ptr<double>();
    std::vector<double> h(hidden, 0.0), c(hidden, 0.0), gates(4 * hidden);
    auto out = torch::zeros({steps, hidden}, torch::kDouble);
    double* o = out.data_ptr<double>();
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int64_t s = 0; s < steps; ++s) {
        // The reverse direction reads the last frame first but stores its output at the frame's
        // own index, so both directions line up in time when they are joined.
        const int64_t t = reverse ? steps - 1 - s : s;
        // All gate sums are finished before the next loop overwrites h. Merging the two loops
        // would mix hidden values of this step into sums that need those of the step before.
        for (int64_t g = 0; g < 4 * hidden; ++g) {
            double sum = p[t * 4 * hidden + g];
            for (int64_t k = 0; k < hidden; ++k) sum += r[g * hidden + k] * h[k];
            gates[g] = sum;
        }
        for (int64_t k = 0; k < hidden; ++k) {
            const double in = sigmoid(gates[k]);
            const double forget = sigmoid(gates[hidden + k]);
            const double cell = std::tanh(gates[2 * hidden + k]);
            const double output = sigmoid(gates[3 * hidden + k]);
            c[k] = forget * c[k] + in * cell;
            h[k] = output * std::tanh(c[k]);
            o[t * hidden + k] = h[k];
        }
    }
    return out;
}

} // namespace

// Reseeds torch's global generator, so the same shape and seed give the same weights. Adding,
// removing or reordering a draw changes each tensor drawn after it.
Tensors randomSegmentationWeights(const SegmentationShape& shape, uint64_t seed) {
    torch::manual_seed(seed);
    Tensors w;
    w["sincnet.wav_norm1d.weight"] = uniform({1}, 0.8, 1.2);
    w["sincnet.wav_norm1d.bias"] = uniform({1}, -0.1, 0.1);
    const std::string stem = "sincnet.conv1d.0.filterbank.";
    // Band edges spread over the spectrum like trained ones: low edges up to 5 kHz, bands up to 2 kHz.
    w[stem + "low_hz_"] = uniform({40, 1}, 0, 5000);
    w[stem + "band_hz_"] = uniform({40, 1}, 0, 2000);
    // These two buffers are computed and not drawn, so leaving them out does not change the other
    // weights for the same seed.
    if (shape.sincBuffers) {
        w[stem + "n_"] = (torch::arange(-125, 0, torch::kDouble) * (2 * M_PI / 16000)).reshape({1, 125}).to(torch::kFloat);
        w[stem + "window_"] =
            (0.54 - 0.46 * torch::cos(2 * M_PI * torch::linspace(0, 124.5, 125, torch::kDouble) / 251)).to(torch::kFloat);
    }
    // Channel counts after the sinc filters and after the two convolutions; they must match the
    // convolution shapes below.
    const int64_t channels[] = {80, 60, 60};
    for (int i = 0; i < 3; ++i) {
        w["sincnet.norm1d." + std::to_string(i) + ".weight"] = uniform({channels[i]}, 0.5, 1.5);
        w["sincnet.norm1d." + std::to_string(i) + ".bias"] = uniform({channels[i]}, -0.2, 0.2);
    }
    w["sincnet.conv1d.1.weight"] = uniform({60, 80, 5}, -0.1, 0.1);
    w["sincnet.conv1d.1.bias"] = uniform({60}, -0.1, 0.1);
    w["sincnet.conv1d.2.weight"] = uniform({60, 60, 5}, -0.12, 0.12);
    w["sincnet.conv1d.2.bias"] = uniform({60}, -0.1, 0.1);
    // Twice a fresh layer's scale: a deep stack of fresh layers answers nearly the same everywhere.
    const double scale = 2.0 / std::sqrt(double(shape.hidden));
    const int64_t directions = shape.bidirectional ? 2 : 1;
    for (int64_t layer = 0; layer < shape.layers; ++layer) {
        // The first layer reads the 60 convolution channels, later ones the joined outputs of the
        // layer before, which are 2 * 128 = 256 wide for 128 hidden units in two directions.
        const int64_t input = layer == 0 ? 60 : directions * shape.hidden;
        for (int64_t d = 0; d < directions; ++d) {
            const std::string suffix = "_l" + std::to_string(layer) + (d ? "_reverse" : "");
            // Each matrix stacks four blocks of hidden rows, one per gate, in the order
            // lstmDirection reads them.
            w["lstm.weight_ih" + suffix] = uniform({4 * shape.hidden, input}, -scale, scale);
            w["lstm.weight_hh" + suffix] = uniform({4 * shape.hidden, shape.hidden}, -scale, scale);
            w["lstm.bias_ih" + suffix] = uniform({4 * shape.hidden}, -scale, scale);
            w["lstm.bias_hh" + suffix] = uniform({4 * shape.hidden}, -scale, scale);
        }
    }
    // Follows the width from layer to layer: 256 LSTM outputs become 128 after the first linear
    // layer of that size. With no linear layers the classifier takes the LSTM width itself.
    int64_t width = directions * shape.hidden;
    for (int64_t k = 0; k < shape.linearLayers; ++k) {
        const double bound = 2.0 / std::sqrt(double(width));
        w["linear." + std::to_string(k) + ".weight"] = uniform({shape.linearHidden, width}, -bound, bound);
        w["linear." + std::to_string(k) + ".bias"] = uniform({shape.linearHidden}, -bound, bound);
        width = shape.linearHidden;
    }
    // Wider than a fresh layer's, so that the classes differ clearly from frame to frame.
    w["classifier.weight"] = uniform({7, width}, -2.0, 2.0);
    w["classifier.bias"] = uniform({7}, -0.1, 0.1);
    return w;
}

// The tests replace exact pieces of this text, including line breaks and indentation, so a change
// in wording here has to be made in their patterns too. The sincBuffers flag does not appear; it
// shows in the tensors alone.
std::string segmentationConfig(const SegmentationShape& shape) {
    std::ostringstream text;
    text << "task:\n"
            "  _target_: pyannote.audio.tasks.SpeakerDiarization\n"
            "  duration: 10.0\n"
            "  max_speakers_per_chunk: 3\n"
            "  max_speakers_per_frame: 2\n"
            "  batch_size: 32\n"
            "  augmentation: null\n"
            "model:\n"
            "  _target_: pyannote.audio.models.segmentation.PyanNet\n"
            "  sample_rate: 16000\n"
            "  num_channels: 1\n"
            "  sincnet:\n"
            "    stride: "
         << shape.stride
         << "\n"
            "  lstm:\n"
            "    hidden_size: "
         << shape.hidden << "\n    num_layers: " << shape.layers
         << "\n    bidirectional: " << (shape.bidirectional ? "true" : "false")
         << "\n    monolithic: true\n    dropout: 0.5\n"
            "  linear:\n"
            "    hidden_size: "
         << shape.linearHidden << "\n    num_layers: " << shape.linearLayers << "\n";
    return text.str();
}

// Saves the model settings that segmentationConfig writes, under dotted keys without the leading
// "model.". For one shape the two must agree, since the converter refuses a checkpoint whose
// configuration contradicts it.
HyperParameters segmentationHyperParameters(const SegmentationShape& shape) {
    return {{"sample_rate", int64_t{16000}},
            {"num_channels", int64_t{1}},
            {"sincnet.stride", shape.stride},
            {"sincnet.sample_rate", int64_t{16000}},
            {"lstm.hidden_size", shape.hidden},
            {"lstm.num_layers", shape.layers},
            {"lstm.bidirectional", shape.bidirectional},
            {"lstm.monolithic", true},
            {"lstm.dropout", 0.5},
            {"lstm.batch_first", true},
            {"linear.hidden_size", shape.linearHidden},
            {"linear.num_layers", shape.linearLayers}};
}

// Returns [frames, 7] log-probabilities. The audio must have exactly 160000 samples, or the
// reshape throws.
torch::Tensor referenceSegments(const Tensors& w, const SegmentationShape& shape, const torch::Tensor& audio) {
    // Works in double so that the reference's own rounding stays far below the tolerance of the
    // comparison.
    auto d = [&w](const std::string& name) { return w.at(name).to(torch::kDouble); };
    auto x = audio.to(torch::kDouble).reshape({1, 160000});
    x = instanceNorm(x, d("sincnet.wav_norm1d.weight"), d("sincnet.wav_norm1d.bias"));
    // The empty argument means no bias. The absolute value is taken before pooling, so strong
    // negative responses count as much as positive ones.
    x = torch::conv1d(x.unsqueeze(0), sincFilterBank(w, shape), {}, shape.stride)[0].abs();
    // The order is pooling, normalisation, then the leaky step. Normalising first would take mean
    // and variance over three times as many frames and give other values.
    x = leaky(instanceNorm(maxPool3(x), d("sincnet.norm1d.0.weight"), d("sincnet.norm1d.0.bias")));
    for (int k = 1; k <= 2; ++k) {
        const std::string conv = "sincnet.conv1d." + std::to_string(k);
        const std::string norm = "sincnet.norm1d." + std::to_string(k);
        // No padding, so a kernel of 5 shortens the signal by 4 frames: 5325 become 5321.
        x = torch::conv1d(x.unsqueeze(0), d(conv + ".weight"), d(conv + ".bias"))[0];
        x = leaky(instanceNorm(maxPool3(x), d(norm + ".weight"), d(norm + ".bias")));
    }
    x = x.t(); // [frames, 60]
    for (int64_t layer = 0; layer < shape.layers; ++layer) {
        std::vector<torch::Tensor> outputs;
        for (int direction = 0; direction < (shape.bidirectional ? 2 : 1); ++direction) {
            const std::string suffix = "_l" + std::to_string(layer) + (direction ? "_reverse" : "");
            outputs.push_back(lstmDirection(x, d("lstm.weight_ih" + suffix), d("lstm.weight_hh" + suffix),
                                            d("lstm.bias_ih" + suffix), d("lstm.bias_hh" + suffix), direction == 1));
        }
        // Forward columns come first, then reverse. The next layer's weights depend on that order.
        x = torch::cat(outputs, 1);
    }
    for (int64_t k = 0; k < shape.linearLayers; ++k) {
        const std::string name = "linear." + std::to_string(k);
        x = leaky(torch::matmul(x, d(name + ".weight").t()) + d(name + ".bias"));
    }
    const auto logits = torch::matmul(x, d("classifier.weight").t()) + d("classifier.bias");
    // Subtracting the largest logit leaves exponents of at most 0, so the sum lies between 1 and 7
    // and cannot overflow. The result is the same as without the shift.
    const auto peak = std::get<0>(logits.max(1, true));
    return logits - peak - torch::log(torch::exp(logits - peak).sum(1, true));
}

// Makes ten seconds with two different tones and a pause between them, so the network's answer has
// something to follow. The noise has its own generator and leaves torch's random state alone.
torch::Tensor testChunk(uint64_t seed) {
    std::vector<float> samples(160000);
    uint64_t state = seed * 2654435761ULL + 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        // The unsigned product wraps modulo 2^64, which the generator relies on.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps 53 bits, as many as a double holds exactly, so the noise lies from -0.5
        // up to but not including 0.5. Scaled by 0.02 below, it stays within 0.01.
        const double noise = double(state >> 11) / double(1ULL << 53) - 0.5;
        double voice = 0;
        // From 4 to 5 seconds neither branch applies and just the noise remains. The tones peak
        // below 0.42 and 0.375, so samples stay well inside -1 to 1.
        if (t < 4.0) voice = 0.3 * (std::sin(2 * M_PI * 140 * t) + 0.4 * std::sin(2 * M_PI * 280 * t));
        else if (t > 5.0) voice = 0.25 * (std::sin(2 * M_PI * 230 * t) + 0.5 * std::sin(2 * M_PI * 690 * t));
        samples[i] = float(voice + 0.02 * noise);
    }
    // from_blob only borrows the vector's memory, which is released on return; clone gives the
    // tensor its own copy.
    return torch::from_blob(samples.data(), {160000}, torch::kFloat).clone();
}

} // namespace diarizertest
