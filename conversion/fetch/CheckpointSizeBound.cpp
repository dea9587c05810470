#include "conversion/fetch/CheckpointSizeBound.h"

#include <utility>

namespace parlora {

namespace {

constexpr std::uint64_t megabytes = std::uint64_t{1} << 20;

// The tokenizer and the configuration files beside the weights take a few megabytes.
constexpr std::uint64_t besideWeights = 64 * megabytes;

// A Whisper size's parameters in float32, the widest type a checkpoint stores them in (the published
// float32 files are that large), times two: a checkpoint of the size cannot be larger. The names of
// the larger sizes' versions ("large-v3-turbo") start with their family's.
constexpr std::pair<std::string_view, std::uint64_t> whisperFamilies[] = {
    {"tiny", 2 * 151 * megabytes},   {"base", 2 * 290 * megabytes},         {"small", 2 * 967 * megabytes},
    {"medium", 2 * 3056 * megabytes}, {"large", 2 * 6174 * megabytes},
};

} // namespace

std::optional<std::uint64_t> largestCheckpointBytes(std::string_view repository) {
    // The speaker models' networks are fixed: the published files take about 6 MB and 27 MB in
    // float32. Ten times and five times that leaves room for float64 weights and training state.
    if (repository == "pyannote/segmentation-3.0") return 64 * megabytes;
    if (repository == "pyannote/wespeaker-voxceleb-resnet34-LM") return 128 * megabytes;
    constexpr std::string_view whisper = "openai/whisper-";
    if (!repository.starts_with(whisper)) return std::nullopt;
    const std::string_view size = repository.substr(whisper.size());
    for (const auto& [family, weights] : whisperFamilies)
        if (size.starts_with(family)) return weights + besideWeights;
    return std::nullopt;
}

} // namespace parlora
