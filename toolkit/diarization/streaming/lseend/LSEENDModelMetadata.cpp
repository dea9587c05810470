/*
 * Reads a model's JSON description and fills in what it leaves out. decode() insists on the
 * dimensions and state shapes but leaves absent front-end values unset; the resolved methods then
 * return the stored value or derive one from the others, and the latency and the consistency check
 * build on those. Deriving a value does not validate it, so a decoded file should pass
 * inconsistency() before its numbers are used.
 */
#include "toolkit/diarization/streaming/lseend/LSEENDModelMetadata.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace sonexa {

namespace {

using json = nlohmann::json;

// Integers must be JSON integers: get_ref raises the library's type error for anything else.
std::int64_t integer(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return value.get_ref<const json::number_integer_t&>();
}

// Whole numbers are accepted too, so a frame rate written as 10 reads as 10.0; anything but a
// number raises the library's type error.
double number(const json& value) {
    if (value.is_number()) return value.get<double>();
    return value.get_ref<const json::number_float_t&>();
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
    auto it = object.find(key);
    // An explicit null counts as absent, while a present value of the wrong type still throws.
    if (it == object.end() || it->is_null()) return std::nullopt;
    return integer(*it);
}

std::optional<std::string> optionalText(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get_ref<const json::string_t&>();
}

std::vector<std::int64_t> shape(const json& object, const char* key) {
    std::vector<std::int64_t> out;
    for (const auto& value : object.at(key).get_ref<const json::array_t&>()) out.push_back(integer(value));
    return out;
}

// Rounds towards minus infinity, where plain division rounds towards zero: 7 gives 3, -3 gives -2.
std::int64_t floorHalf(std::int64_t value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

} // namespace

LSEENDModelMetadata LSEENDModelMetadata::decode(const std::string& jsonText) {
    const json j = json::parse(jsonText);
    LSEENDModelMetadata m;
    m.inputDim = integer(j.at("input_dim"));
    m.fullOutputDim = integer(j.at("full_output_dim"));
    m.realOutputDim = integer(j.at("real_output_dim"));
    m.encoderLayers = integer(j.at("encoder_layers"));
    m.decoderLayers = integer(j.at("decoder_layers"));
    m.encoderDim = integer(j.at("encoder_dim"));
    m.numHeads = integer(j.at("num_heads"));
    m.keyDim = integer(j.at("key_dim"));
    m.headDim = integer(j.at("head_dim"));
    m.encoderConvCacheLen = integer(j.at("encoder_conv_cache_len"));
    m.topBufferLen = integer(j.at("top_buffer_len"));
    m.convDelay = integer(j.at("conv_delay"));
    m.maxNspks = integer(j.at("max_nspks"));
    m.frameHz = number(j.at("frame_hz"));
    m.targetSampleRate = integer(j.at("target_sample_rate"));
    m.computePrecision = optionalText(j, "compute_precision");
    const json& shapes = j.at("state_shapes");
    m.stateShapes.encRetKv = shape(shapes, "enc_ret_kv");
    m.stateShapes.encRetScale = shape(shapes, "enc_ret_scale");
    m.stateShapes.encConvCache = shape(shapes, "enc_conv_cache");
    m.stateShapes.decRetKv = shape(shapes, "dec_ret_kv");
    m.stateShapes.decRetScale = shape(shapes, "dec_ret_scale");
    m.stateShapes.topBuffer = shape(shapes, "top_buffer");
    m.sampleRate = optionalInteger(j, "sample_rate");
    m.winLength = optionalInteger(j, "win_length");
    m.hopLength = optionalInteger(j, "hop_length");
    m.nFFT = optionalInteger(j, "n_fft");
    m.nMels = optionalInteger(j, "n_mels");
    m.contextRecp = optionalInteger(j, "context_recp");
    m.subsampling = optionalInteger(j, "subsampling");
    m.featType = optionalText(j, "feat_type");
    return m;
}

std::int64_t LSEENDModelMetadata::resolvedSampleRate() const { return sampleRate.value_or(targetSampleRate); }
std::int64_t LSEENDModelMetadata::resolvedWinLength() const { return winLength.value_or(200); }
std::int64_t LSEENDModelMetadata::resolvedHopLength() const { return hopLength.value_or(80); }

std::int64_t LSEENDModelMetadata::resolvedNFFT() const {
    if (nFFT) return *nFFT;
    // Without a stored size, takes the smallest power of two that holds the window: 200 samples
    // give 256.
    std::int64_t size = 1;
    while (size < resolvedWinLength()) size *= 2;
    return size;
}

std::int64_t LSEENDModelMetadata::resolvedContextRecp() const {
    if (contextRecp) return *contextRecp;
    const std::int64_t mels = nMels ? std::max<std::int64_t>(1, *nMels) : 23;
    // The input is taken as 2 x context + 1 spliced mel frames, so the context follows from their
    // number: 345 / 23 = 15 frames give (15 - 1) / 2 = 7. A quotient below 1 gives no context.
    const std::int64_t q = inputDim / mels;
    return q >= 1 ? floorHalf(q - 1) : 0;
}

// Divides the input width by the number of spliced frames. With neither value stored, 23 bands are
// assumed first to find the context, so a width of 345 gives context 7 and then 345 / 15 = 23
// bands. The lower bounds of 1 keep a negative context from causing a division by zero.
std::int64_t LSEENDModelMetadata::resolvedNMels() const {
    if (nMels) return *nMels;
    std::int64_t context = 0;
    if (contextRecp) {
        context = *contextRecp;
    } else {
        const std::int64_t q = inputDim / 23;
        context = q <= 0 ? 0 : floorHalf(q - 1);
    }
    return std::max<std::int64_t>(1, inputDim / std::max<std::int64_t>(1, 2 * context + 1));
}

std::int64_t LSEENDModelMetadata::resolvedSubsampling() const {
    if (subsampling) return *subsampling;
    // Solves rate = frameHz x hop x subsampling for the last factor: at 10 Hz, hop 80 and 8000 Hz,
    // p is 800 and the factor 10. The bound on p prevents a division by zero.
    const auto p = std::int64_t(std::round(frameHz * double(resolvedHopLength())));
    return std::max<std::int64_t>(1, resolvedSampleRate() / std::max<std::int64_t>(1, p));
}

double LSEENDModelMetadata::streamingLatencySeconds() const {
    // Adds up samples for the context, half an FFT window and the convolution delay: context 7,
    // hop 80, FFT 256, delay 9 and subsampling 10 give 560 + 128 + 7200 = 7888, or 0.986 s at 8000
    // Hz.
    const std::int64_t samples = resolvedContextRecp() * resolvedHopLength() + resolvedNFFT() / 2 +
                                 convDelay * resolvedSubsampling() * resolvedHopLength();
    return double(samples) / double(std::max<std::int64_t>(1, resolvedSampleRate()));
}

std::optional<std::string> LSEENDModelMetadata::inconsistency() const {
    const std::int64_t mels = resolvedNMels();
    const std::int64_t context = resolvedContextRecp();
    for (const auto& [value, name] :
         {std::pair{inputDim, "input_dim"}, std::pair{fullOutputDim, "full_output_dim"},
          std::pair{maxNspks, "max_nspks"}, std::pair{resolvedSampleRate(), "sample rate"},
          std::pair{resolvedWinLength(), "win_length"}, std::pair{resolvedHopLength(), "hop_length"},
          std::pair{resolvedNFFT(), "n_fft"}, std::pair{mels, "n_mels"}, std::pair{resolvedSubsampling(), "subsampling"}})
        if (value < 1) return std::string(name) + " must be positive, got " + std::to_string(value);
    if (context < 0) return "context_recp must not be negative, got " + std::to_string(context);
    if (resolvedWinLength() > resolvedNFFT())
        return "win_length " + std::to_string(resolvedWinLength()) + " exceeds n_fft " + std::to_string(resolvedNFFT());
    // The negated comparison also catches NaN; infinity needs the second test.
    if (!(frameHz > 0) || !std::isfinite(frameHz)) return "frame_hz must be positive, got " + std::to_string(frameHz);
    // A wider input is accepted, since the derived values come from integer division and may leave
    // a remainder.
    const std::int64_t spliced = mels * (2 * context + 1);
    if (inputDim < spliced)
        return "input_dim " + std::to_string(inputDim) + " is below n_mels x (2 x context + 1) = " + std::to_string(spliced);
    // The session drops the first and the last output column, which is why the real width must be
    // two less: 10 outputs carry 8.
    if (fullOutputDim != maxNspks || realOutputDim + 2 != maxNspks)
        return "full_output_dim " + std::to_string(fullOutputDim) + ", max_nspks " + std::to_string(maxNspks) +
               " and real_output_dim " + std::to_string(realOutputDim) + " + 2 differ";
    return std::nullopt;
}

} // namespace sonexa
