#pragma once
// A converted Whisper folder's TorchScript passes called directly through libtorch, without the
// engine: the mel, the encoder and the decoder stepping over float16 caches (as the engine keeps
// them) updated in place, greedy argmax after a forced prompt. The figure the engine's own run is
// measured against.

#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <omp.h>

namespace benchwhisper {

// Decoder positions of a converted folder.
constexpr int64_t positions = 224;

inline torch::jit::Module loadModule(const std::filesystem::path& models, const std::string& name) {
    auto module = torch::jit::load((models / (name + ".mlmodelc") / "weights" / "weight.bin").string());
    module.eval();
    return module;
}

inline at::Tensor call(torch::jit::Module& module, c10::Dict<std::string, at::Tensor> features, const std::string& output) {
    return module.forward({c10::IValue(features)}).toGenericDict().at(output).toTensor();
}

// `steps` greedy decoder steps over one window's encoder output; `prompt` is forced first, its first
// token fed at step 0.
inline void decodeGreedily(torch::jit::Module& decoder, const at::Tensor& encoded, int64_t cacheWidth, int64_t steps,
                           const std::vector<int64_t>& prompt) {
    auto keys = torch::zeros({1, cacheWidth, 1, positions}, at::kHalf);
    auto values = torch::zeros({1, cacheWidth, 1, positions}, at::kHalf);
    auto update = torch::zeros({1, positions}, at::kInt);
    auto padding = torch::full({1, positions}, -10000.0);
    auto token = torch::tensor({static_cast<int32_t>(prompt.front())}, at::kInt);
    // As the model asks (the engine's models apply the same limit to its steps).
    const int threads = omp_get_max_threads();
    if (decoder.hasattr("max_threads") && decoder.attr("max_threads").toInt() > 0)
        omp_set_num_threads(static_cast<int>(std::min<int64_t>(threads, decoder.attr("max_threads").toInt())));
    for (int64_t t = 0; t < steps; ++t) {
        update.zero_();
        update[0][t] = 1;
        padding[0][t] = 0;
        c10::Dict<std::string, at::Tensor> input;
        input.insert("input_ids", token);
        input.insert("cache_length", torch::tensor({static_cast<int32_t>(t)}, at::kInt));
        input.insert("key_cache", keys);
        input.insert("value_cache", values);
        input.insert("kv_cache_update_mask", update);
        input.insert("encoder_output_embeds", encoded);
        input.insert("decoder_key_padding_mask", padding);
        const auto result = decoder.forward({c10::IValue(input)}).toGenericDict();
        keys.select(3, t).copy_(result.at("key_cache_updates").toTensor().select(3, 0));
        values.select(3, t).copy_(result.at("value_cache_updates").toTensor().select(3, 0));
        const int64_t next = t + 1 < static_cast<int64_t>(prompt.size())
                                 ? prompt[t + 1]
                                 : result.at("logits").toTensor().reshape({-1}).argmax().item<int64_t>();
        token[0] = static_cast<int32_t>(next);
    }
    omp_set_num_threads(threads);
}

struct BareTimes {
    double total = 0, encoder = 0, decoder = 0;
};

struct BareModels {
    torch::jit::Module mel, encoder, decoder;
    int64_t cacheWidth = 0; // decoder layers x width
    std::vector<int64_t> prompt;
};

// `windows` 30-s windows (taken from the samples in turn) of `steps` decoder steps each: the work an
// engine run reported.
inline BareTimes bareRun(BareModels& models, const std::vector<float>& samples, int windows, int64_t steps) {
    using Clock = std::chrono::steady_clock;
    c10::InferenceMode inferenceMode;
    BareTimes times;
    const auto start = Clock::now();
    const std::size_t windowCount = std::max<std::size_t>(1, samples.size() / 480000);
    for (int window = 0; window < windows; ++window) {
        auto audioWindow = torch::from_blob(const_cast<float*>(samples.data()) +
                                                (static_cast<std::size_t>(window) % windowCount) * 480000,
                                            {480000})
                               .clone();
        c10::Dict<std::string, at::Tensor> melInput;
        melInput.insert("audio", audioWindow);
        const auto features = call(models.mel, melInput, "melspectrogram_features");
        const auto encoderStart = Clock::now();
        c10::Dict<std::string, at::Tensor> encoderInput;
        encoderInput.insert("melspectrogram_features", features);
        // float16, as the model declares its output and the engine hands it to the decoder.
        const auto encoded = call(models.encoder, encoderInput, "encoder_output_embeds").to(at::kHalf);
        times.encoder += std::chrono::duration<double>(Clock::now() - encoderStart).count();

        const auto decoderStart = Clock::now();
        decodeGreedily(models.decoder, encoded, models.cacheWidth, steps, models.prompt);
        times.decoder += std::chrono::duration<double>(Clock::now() - decoderStart).count();
    }
    times.total = std::chrono::duration<double>(Clock::now() - start).count();
    return times;
}

} // namespace benchwhisper
