#pragma once

#include "conversion/common/OutputError.h"
#include "conversion/whisper/SafetensorsFile.h"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace convertwhisper {

// Turns a Whisper checkpoint folder as the model hub publishes it (config.json, model.safetensors in
// float32, float16 or bfloat16, tokenizer.json, tokenizer_config.json and friends, optionally
// generation_config.json with "alignment_heads") into an engine model folder:
//   MelSpectrogram.mlmodelc  "audio" [480000] float32 -> "melspectrogram_features" [1, M, 1, 3000] float32
//                            (Whisper's log-mel: 400-point periodic Hann STFT, hop 160, M Slaney mel bands
//                            built here, log10 floored 8 decades below the peak, (x + 4) / 4)
//   AudioEncoder.mlmodelc    "melspectrogram_features" -> "encoder_output_embeds" [1, 2 L d, 1, 1500] float32:
//                            the cross-attention keys (L blocks of d channels) and then values of every
//                            decoder layer, so a decoder step never projects the 1500 frames again
//   TextDecoder.mlmodelc     the engine's step model: "input_ids", "cache_length" [1] int32, "key_cache",
//                            "value_cache" [1, L d, 1, 448] float16, "kv_cache_update_mask" [1, 448] int32,
//                            "encoder_output_embeds" as above, "decoder_key_padding_mask" [1, 448] float16 ->
//                            "logits" [1, 1, V] float16, "key_cache_updates", "value_cache_updates"
//                            [1, L d, 1, 1] float16 and, when the checkpoint names alignment heads,
//                            "alignment_heads_weights" [1, 1500] float16
// plus the tokenizer files. No context-prefill model is written: the keys and values of the prompt
// positions depend on the audio in every layer after the first, so a prefill without audio would
// decode differently from the model.
// Tensors are read one at a time from the memory-mapped checkpoint and each model is written and
// dropped before the next is built, so the peak is about the largest model written, not the sum.
// The weight matrices stay float16 in both models wherever float16 holds them exactly (a float16
// checkpoint's; a float32 one's widened from float16, as the published ones are), decided as each is
// read, so a float32 checkpoint's model is never held in float32 first. The scripts compute in float32,
// widening each matrix as they use it, so the model is no larger than its part of the checkpoint and
// computes the same numbers.
// Everything is written into a hidden sibling ".<name>.partial-XXXXXX" first and swapped into place
// only when complete; a failure or a cancellation leaves the output folder as it was. A lock file
// ".<name>.lock" beside the output keeps two conversions into one folder apart, and whoever takes it
// next clears what a killed conversion left: a hidden old model is put back, partial folders go.
class WhisperConverter {
public:
    struct Options {
        // Checked between tensors; a stop request ends the conversion with platform::CancellationError.
        std::stop_token stop;
        // The fraction done, 0 to 1, on the converting thread.
        std::function<void(double fraction)> progress;
    };

    // Throws CheckpointError naming the file, the tensor or the config key at fault, OutputError
    // when the output cannot be written, platform::CancellationError when stopped.
    static void convert(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                        const Options& options = {});
};

} // namespace convertwhisper
