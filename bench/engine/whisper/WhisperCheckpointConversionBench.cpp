// Converting published-size Whisper checkpoints (random weights, the hub's layout): a base-shaped
// float32 one (about 290 MB) and a large-v3-turbo-shaped float16 one (about 1.6 GB), each by the
// convert-whisper command in a child process, whose peak resident memory the kernel reports when it
// ends. Counters: wall time, peak resident memory, the checkpoint file's size, the largest file
// written, and the target the peak should stay under: 1.3 x the largest file written plus 200 MB.
// The checkpoints are written on first use into <build>/benchmodels/conversion (about 2 GB), one
// tensor at a time, so writing them needs no more memory than the largest tensor.

#include "tests/support/HubFiles.h"
#include "testing/TestPaths.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <torch/torch.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Writes large synthetic Whisper checkpoints to disk and measures an external converter program on
// each. A shape description is expanded into a tensor list, which is streamed into a safetensors
// file the first time it is needed and reused from disk afterwards. Each benchmark then clears its
// output folder, spawns the converter, waits for it, and sets the child's peak memory against a
// target derived from the largest file it wrote. Conversion runs in its own process, so the memory
// this process uses to generate tensors stays out of the measured peak.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The sizes drive both the tensor list and config.json, so the two agree. `heads` reaches only the
// config, since no tensor shape depends on it. `name` is also the checkpoint's folder name and its
// cache key.
struct CheckpointShape {
    std::string name;
    int64_t melBins, width, encoderLayers, decoderLayers, heads, feedForward, vocabulary;
    torch::ScalarType type;
};

const CheckpointShape baseFloat32{"base-float32", 80, 512, 6, 6, 8, 2048, 51865, torch::kFloat};
const CheckpointShape turboFloat16{"large-v3-turbo-float16", 128, 1280, 32, 4, 20, 5120, 51866, torch::kHalf};

using TensorList = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Every tensor of the published checkpoint layout, by name and shape.
TensorList tensorsOf(const CheckpointShape& s) {
    // For the base shape this gives 245 tensors: 5 before the encoder layers, 6 x 15 in them, 2
    // for the encoder's norm, 2 decoder embeddings, 6 x 24 in the decoder layers and 2 for the
    // last norm.
    TensorList list;
    const int64_t d = s.width;
    const auto add = [&list](std::string name, std::vector<int64_t> shape) { list.emplace_back("model." + std::move(name), std::move(shape)); };
    const auto attention = [&](const std::string& block) {
        for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            add(block + "." + projection + ".weight", {d, d});
            // The key projection has no bias, so an attention block has seven tensors, not eight.
            if (std::string(projection) != "k_proj") add(block + "." + projection + ".bias", {d});
        }
    };
    const auto norm = [&](const std::string& name) {
        add(name + ".weight", {d});
        add(name + ".bias", {d});
    };
    const auto feedForward = [&](const std::string& layer) {
        // Linear weights are stored as output x input, so fc1 is 2048 x 512 for the base shape and
        // fc2 the reverse.
        add(layer + ".fc1.weight", {s.feedForward, d});
        add(layer + ".fc1.bias", {s.feedForward});
        add(layer + ".fc2.weight", {d, s.feedForward});
        add(layer + ".fc2.bias", {d});
    };
    add("encoder.conv1.weight", {d, s.melBins, 3});
    add("encoder.conv1.bias", {d});
    add("encoder.conv2.weight", {d, d, 3});
    add("encoder.conv2.bias", {d});
    // 1500 here and 448 for the decoder must match max_source_positions and max_target_positions
    // in the config that writeCheckpoint writes.
    add("encoder.embed_positions.weight", {1500, d});
    for (int64_t i = 0; i < s.encoderLayers; ++i) {
        const std::string layer = "encoder.layers." + std::to_string(i);
        attention(layer + ".self_attn");
        norm(layer + ".self_attn_layer_norm");
        norm(layer + ".final_layer_norm");
        feedForward(layer);
    }
    norm("encoder.layer_norm");
    add("decoder.embed_tokens.weight", {s.vocabulary, d});
    add("decoder.embed_positions.weight", {448, d});
    for (int64_t i = 0; i < s.decoderLayers; ++i) {
        const std::string layer = "decoder.layers." + std::to_string(i);
        attention(layer + ".self_attn");
        attention(layer + ".encoder_attn");
        norm(layer + ".self_attn_layer_norm");
        norm(layer + ".encoder_attn_layer_norm");
        norm(layer + ".final_layer_norm");
        feedForward(layer);
    }
    norm("decoder.layer_norm");
    return list;
}

void writeCheckpoint(const fs::path& folder, const CheckpointShape& s) {
    fs::create_directories(folder);
    const nlohmann::json config = {
        {"model_type", "whisper"}, {"d_model", s.width}, {"encoder_layers", s.encoderLayers},
        {"decoder_layers", s.decoderLayers}, {"encoder_attention_heads", s.heads}, {"decoder_attention_heads", s.heads},
        {"encoder_ffn_dim", s.feedForward}, {"decoder_ffn_dim", s.feedForward}, {"num_mel_bins", s.melBins},
        {"vocab_size", s.vocabulary}, {"max_source_positions", 1500}, {"max_target_positions", 448}};
    std::ofstream(folder / "config.json") << config.dump(2);
    for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(testsupport::tinyEnglishHubFiles() / file, folder / file, fs::copy_options::overwrite_existing);

    // Data in name order, the order in which the header lists them.
    const TensorList list = tensorsOf(s);
    // Sorting is by text, so "layers.10" comes before "layers.2". The header and data loops both
    // walk this map, which keeps each offset matched to its tensor's bytes.
    const std::map<std::string, std::vector<int64_t>> tensors(list.begin(), list.end());
    const int64_t elementBytes = s.type == torch::kHalf ? 2 : 4;
    nlohmann::json header = nlohmann::json::object();
    // Offsets count from the first byte after the header, not from the start of the file. In the
    // base shape decoder.embed_positions.weight comes first and takes 448 x 512 x 4 = 917,504
    // bytes, so its range is [0, 917504) and decoder.embed_tokens.weight starts at 917504.
    uint64_t offset = 0;
    for (const auto& [name, shape] : tensors) {
        int64_t count = 1;
        for (int64_t size : shape) count *= size;
        const auto bytes = static_cast<uint64_t>(count * elementBytes);
        header[name] = {{"dtype", s.type == torch::kHalf ? "F16" : "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    const std::string text = header.dump();
    const fs::path partial = folder / "model.safetensors.partial";
    {
        std::ofstream stream(partial, std::ios::binary);
        // A safetensors file opens with the header's length as eight bytes, lowest byte first;
        // shifting writes that order whatever the machine's own.
        for (int i = 0; i < 8; ++i) stream.put(static_cast<char>((uint64_t{text.size()} >> (8 * i)) & 0xff));
        stream << text;
        // The fixed seed, with the fixed tensor order, makes a rewritten checkpoint repeat the
        // same values under the same libtorch.
        auto generator = torch::make_generator<torch::CPUGeneratorImpl>(17);
        for (const auto& [name, shape] : tensors) {
            // Scaling by the last dimension keeps the values small: a width of 512 gives a
            // standard deviation of about 0.044.
            const double scale = 1.0 / std::sqrt(static_cast<double>(shape.back()));
            const auto values = (torch::randn(shape, generator) * scale).to(s.type).contiguous();
            stream.write(static_cast<const char*>(values.data_ptr()), values.numel() * values.element_size());
        }
        // Stream errors stick, so this one check covers the writes above it.
        if (!stream) throw std::runtime_error("cannot write " + partial.string());
    }
    // The final name appears only after the stream is closed. An interrupted write leaves just the
    // .partial file, which checkpointOf does not accept, so the next run starts over.
    fs::rename(partial, folder / "model.safetensors");
}

// Only the presence of model.safetensors is tested. After a change to the layout or to a shape's
// sizes, delete the folder, or the old checkpoint is used again. The returned reference stays
// valid because later insertions do not move a std::map's elements.
const fs::path& checkpointOf(const CheckpointShape& s) {
    static std::map<std::string, fs::path> written;
    auto found = written.find(s.name);
    if (found != written.end()) return found->second;
    const fs::path folder = testsupport::binaryDir() / "benchmodels" / "conversion" / s.name;
    if (!fs::is_regular_file(folder / "model.safetensors")) writeCheckpoint(folder, s);
    return written.emplace(s.name, folder).first->second;
}

struct ChildRun {
    double seconds = 0;
    double peakBytes = 0;
    int status = 0;
};

ChildRun runConverter(const fs::path& checkpoint, const fs::path& output) {
    const std::string program = (testsupport::binaryDir() / "tools" / "convert-whisper" / "convert-whisper").string();
    // These strings own the characters argv points to, so they must live until the spawn returns.
    const std::string from = checkpoint.string(), to = output.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()),
                            nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    // posix_spawn returns an error number instead of setting errno, so anything but zero means no
    // child was started.
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + program);
    ChildRun run;
    // wait4 fills in the usage of this one child. RUSAGE_CHILDREN would give the largest peak
    // among all children waited for, so a big conversion would hide a smaller one after it.
    struct rusage usage {};
    ::wait4(child, &run.status, 0, &usage);
    // The time runs from before the spawn, so it includes the program's start and library loading.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0; // kilobytes on Linux
    return run;
}

double largestFileBytes(const fs::path& folder) {
    // Stays 0 when the folder holds no regular file.
    std::uintmax_t largest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
    return static_cast<double>(largest);
}

void BM_ConvertCheckpoint(benchmark::State& state, const CheckpointShape* shape) {
    const fs::path checkpoint = checkpointOf(*shape);
    // A sibling of the checkpoint folder, so removing the output leaves the checkpoint in place.
    const fs::path output = checkpoint.parent_path() / (shape->name + "-converted");
    constexpr double megabyte = 1024.0 * 1024.0;
    ChildRun run;
    double largestOutput = 0;
    for (auto _ : state) {
        // Files left from an earlier run would otherwise count towards the largest file written.
        fs::remove_all(output);
        run = runConverter(checkpoint, output);
        // A child ended by a signal, as when the system runs out of memory, has no exit code, so
        // WIFEXITED is tested first.
        if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
            state.SkipWithError("convert-whisper failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        largestOutput = largestFileBytes(output);
    }
    const double checkpointBytes = static_cast<double>(fs::file_size(checkpoint / "model.safetensors"));
    // If the largest file written is 100 MB, the target is 1.3 x 100 + 200 = 330 MB.
    const double target = 1.3 * largestOutput + 200 * megabyte;
    state.counters["seconds"] = run.seconds;
    state.counters["peak_rss_MB"] = run.peakBytes / megabyte;
    state.counters["checkpoint_MB"] = checkpointBytes / megabyte;
    state.counters["largest_written_MB"] = largestOutput / megabyte;
    state.counters["target_MB"] = target / megabyte;
    state.counters["peak_over_checkpoint"] = run.peakBytes / checkpointBytes;
    state.counters["within_target"] = run.peakBytes <= target ? 1 : 0;
    // The converted folder is as large again as the checkpoint; only the checkpoint is kept for the next run.
    fs::remove_all(output);
}
// Manual time makes the reported figure the child's own run, without the folder removal and size
// scan around it.
BENCHMARK_CAPTURE(BM_ConvertCheckpoint, base_float32, &baseFloat32)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_ConvertCheckpoint, large_v3_turbo_float16, &turboFloat16)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
