#pragma once

// A tiny Whisper checkpoint in the model hub's layout, written by the tests, and an independent
// reference of the architecture computed with libtorch operations (no model folder, no caches:
// every decoder step recomputes the whole token sequence). The decoder's cross-attention keys and
// values are rounded to float16, as a converted encoder hands them over.

#include <torch/torch.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace whispertest {

constexpr int64_t vocabularySize = 51865;
constexpr int64_t endOfText = 50257, startOfTranscript = 50258, english = 50259, transcribe = 50359, startOfPrevious = 50361,
                  noTimestamps = 50363;

struct TinyShape {
    int64_t melBins = 80;
    int64_t width = 64;
    int64_t layers = 2; // encoder and decoder alike
    int64_t heads = 4;
    int64_t feedForward = 256;
    // 51864 for the English-only vocabulary, whose end of text is 50256.
    int64_t vocabulary = vocabularySize;
};

using Tensors = std::map<std::string, torch::Tensor>;

// Random weights under the published names ("model.encoder.layers.0.fc1.weight", ...), from a fixed
// seed. The end-of-text embedding row (of the shape's vocabulary) is zero, so greedy decoding never
// stops before its budget.
Tensors randomWeights(const TinyShape& shape, uint64_t seed);

// Writes a safetensors file of the tensors in the given element type (float32 or float16).
void writeSafetensors(const std::filesystem::path& path, const Tensors& tensors, torch::ScalarType type);

// Writes config.json, generation_config.json (alignment heads, control tokens), model.safetensors and the tokenizer
// files (the engine tests' tokenizer, which has the real special-token ids) into `folder`.
void writeCheckpoint(const std::filesystem::path& folder, const TinyShape& shape, const Tensors& weights,
                     torch::ScalarType type = torch::kFloat);

// The hub's files of "openai/whisper-tiny.en" (its real configuration and tokenizer) beside random
// float32 weights of its shape, as the hub serves that repository, in `folder`.
void publishTinyEnglish(const std::filesystem::path& folder, uint64_t seed);

// The alignment heads the checkpoint names.
std::vector<std::pair<int64_t, int64_t>> alignmentHeads();

class Reference {
public:
    Reference(TinyShape shape, Tensors weights) : shape_(shape), w_(std::move(weights)) {}

    // Whisper's log-mel of 480000 samples: [melBins, 3000].
    torch::Tensor logMel(const torch::Tensor& audio) const;
    // Encoder hidden states [1500, width].
    torch::Tensor encode(const torch::Tensor& mel) const;
    // The cross-attention keys of every decoder layer then their values, [2 * layers * width, 1500]
    // (not rounded).
    torch::Tensor crossKeysAndValues(const torch::Tensor& encoded) const;
    // Logits [vocabulary] of the sequence's last position; `alignment`, when given, receives that
    // position's cross-attention weights [1500] averaged over the alignment heads.
    torch::Tensor decode(const std::vector<int64_t>& tokens, const torch::Tensor& encoded,
                         torch::Tensor* alignment = nullptr) const;
    // Greedy tokens after the prompt, `steps` of them (or up to the end of text).
    std::vector<int64_t> greedy(std::vector<int64_t> prompt, const torch::Tensor& encoded, int steps) const;

private:
    torch::Tensor t(const std::string& name) const { return w_.at("model." + name); }
    // `weights`, when given, receives the softmax weights [heads, rows of x, rows of source].
    torch::Tensor attention(const std::string& block, const torch::Tensor& x, const torch::Tensor& source,
                            const torch::Tensor& mask, torch::Tensor* weights = nullptr) const;

    TinyShape shape_;
    Tensors w_;
};

} // namespace whispertest
