// A whisper-base.en-shaped checkpoint (6 + 6 layers, d_model 512, 8 heads, the English-only
// vocabulary of 51864) with random float32 weights in the hub's layout, converted by the converter,
// transcribing a 10-minute (or a 1-minute) file greedily without timestamps: the engine's
// transcribeFile and, right after it in the same iteration, the same work as bare TorchScript passes
// (the converted mel, encoder and decoder called directly through libtorch, as many windows and steps
// as the engine ran). Each side runs in a fresh child process of this program, so its peak resident
// memory is the kernel's figure for that process alone (libraries, weights, the file's samples,
// everything), and its time starts with loaded models (the load is reported apart).
// Counters per side: encoder ms per 30-s window, decoder ms per token, the file's whole time, the
// load, peak memory; the engine's decoder figure is its predictions' time per token, and its step's
// with the logits filters and the sampling beside it. load_1min is the machine's load when the run began;
// row_threads the threads a one-token product took at the end (fewer than the cores while other
// programs kept them busy). DecoderSteps times the bare decoder's steps alone, in this process.
// Targets on a quiet 8-core machine: decoder <= 2.2 ms per token and the 10-minute file <= 19 s on
// 8 cores; on 2 cores encoder <= 1,000 ms per window, decoder <= 5.5 ms per token, 10-minute file
// <= 46 s; peak memory <= 320 MB.
// The argument is the thread count the children are given through OMP_NUM_THREADS; 0 leaves the
// process's own choice (the CPUs it may use). Cores come from outside:
//   taskset -c 0-1 bench_whisper_engine_speed --benchmark_filter='TenMinuteFile/seconds:600/threads:2/'
// The checkpoint, its conversion and the audio are written on first use into
// <build>/benchmodels/whisper-base.en-random-f32 (about 600 MB).

#include "bench/ProcessMemory.h"
#include "bench/engine/whisper/BareWhisperPasses.h"
#include "tests/support/HubFiles.h"
#include "tests/support/PlainGreedy.h"
#include "testing/TestPaths.h"
#include "tests/conversion/whisper/WhisperReference.h"
#include "conversion/whisper/WhisperConverter.h"

#include "engine/auralex/Auralex.h"
#include "engine/decoding/SuppressTokensFilter.h"
#include "platform/audio/WavWriter.h"
#include "platform/ml/RowWorkers.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <torch/csrc/jit/runtime/graph_executor.h>

#include <ATen/Parallel.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t sampleLength = 100;
// The English-only vocabulary's special tokens.
constexpr int64_t englishVocabulary = 51864, englishStart = 50257, englishNoTimestamps = 50362;

const fs::path root = testsupport::binaryDir() / "benchmodels" / "whisper-base.en-random-f32";

whispertest::TinyShape baseEnglishShape() {
    whispertest::TinyShape shape;
    shape.width = 512;
    shape.layers = 6;
    shape.heads = 8;
    shape.feedForward = 2048;
    shape.vocabulary = englishVocabulary;
    return shape;
}

std::vector<float> audio(int seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds) * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double time = static_cast<double>(i) / 16000;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (150 + 40 * std::fmod(time, 7.0)) * time));
    }
    return samples;
}

fs::path wavOf(int seconds) { return root / ("audio-" + std::to_string(seconds) + "s.wav"); }

// The hub's base.en files: tiny.en's published tokenizer and generation settings, the configuration
// with base's sizes, float32 weights.
void writeBaseEnglishCheckpoint(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path hub = testsupport::tinyEnglishHubFiles();
    for (const char* file : {"generation_config.json", "tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(hub / file, folder / file, fs::copy_options::overwrite_existing);
    nlohmann::json config = nlohmann::json::parse(std::ifstream(hub / "config.json"));
    const auto shape = baseEnglishShape();
    config["_name_or_path"] = "openai/whisper-base.en";
    config["d_model"] = shape.width;
    config["encoder_layers"] = config["decoder_layers"] = config["num_hidden_layers"] = shape.layers;
    config["encoder_attention_heads"] = config["decoder_attention_heads"] = shape.heads;
    config["encoder_ffn_dim"] = config["decoder_ffn_dim"] = shape.feedForward;
    std::ofstream(folder / "config.json") << config.dump(2);
    // The hub's float32 Whisper weights are widened from the float16 release: every value is a float16
    // value, as here.
    auto weights = whispertest::randomWeights(shape, 5);
    for (auto& [name, tensor] : weights) tensor = tensor.to(torch::kHalf).to(torch::kFloat);
    whispertest::writeSafetensors(folder / "model.safetensors", weights, torch::kFloat);
}

// Converts and writes the audio once per build folder.
const fs::path& models() {
    static const fs::path folder = [] {
        const fs::path converted = root / "models";
        if (!fs::exists(converted / "TextDecoder.mlmodelc")) {
            writeBaseEnglishCheckpoint(root / "checkpoint");
            convertwhisper::WhisperConverter::convert(root / "checkpoint", converted);
            fs::remove_all(root / "checkpoint");
        }
        for (int seconds : {60, 600}) {
            if (fs::exists(wavOf(seconds))) continue;
            const auto samples = audio(seconds);
            platform::WavWriter::writeFile(wavOf(seconds), samples.data(), samples.size(), 16000, 1);
        }
        return converted;
    }();
    return folder;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- The children ----

// The engine's run of the file; its own timings tell the windows and steps it ran.
nlohmann::json engineChild(const fs::path& folder, int seconds) {
    const auto loadStart = Clock::now();
    auralex::AuralexConfig config;
    config.verbose = false;
    config.download = false;
    config.modelFolder = folder.string();
    // No timestamp token at all, as a run without timestamps decodes; left free, random weights emit
    // timestamp pairs that end each window early and multiply the windows.
    std::vector<int64_t> timestamps;
    for (int64_t id = englishNoTimestamps + 1; id < englishVocabulary; ++id) timestamps.push_back(id);
    config.logitsFilters =
        std::vector<std::shared_ptr<auralex::LogitsFiltering>>{std::make_shared<auralex::SuppressTokensFilter>(timestamps)};
    auralex::Auralex engine(config);
    const double load = secondsSince(loadStart);
    const auto start = Clock::now();
    const auto results = engine.transcribeFile(wavOf(seconds).string(), testsupport::plainGreedy(sampleLength));
    const double whole = secondsSince(start);
    if (results.empty() || !results[0]) throw std::runtime_error("the engine returned no result");
    const auto timings = results[0]->timings();
    return {{"load_s", load},
            {"file_s", whole},
            {"windows", timings.totalEncodingRuns},
            {"tokens", timings.totalDecodingLoops},
            {"encoder_s", timings.encoding},
            {"predictions_s", timings.decodingPredictions},
            {"step_s", timings.decodingPredictions + timings.decodingFiltering + timings.decodingSampling},
            {"row_threads", platform::RowWorkers::threadsAdmitted()}};
}

// libtorch as the engine sets it up, and nothing of the engine's own: threads as wide as OpenMP's
// (libtorch would reset them to the machine's cores, blind to taskset), one inter-op thread, no graph
// optimisation (whose first passes run several times slower). The load includes one short window.
nlohmann::json bareChild(const fs::path& folder, int seconds, int windows, int64_t steps) {
    const auto loadStart = Clock::now();
    at::set_num_threads(omp_get_max_threads());
    at::set_num_interop_threads(1);
    torch::jit::setGraphExecutorOptimize(false);
    const auto shape = baseEnglishShape();
    benchwhisper::BareModels bare{benchwhisper::loadModule(folder, "MelSpectrogram"),
                                  benchwhisper::loadModule(folder, "AudioEncoder"),
                                  benchwhisper::loadModule(folder, "TextDecoder"), shape.layers * shape.width,
                                  {englishStart, englishNoTimestamps}};
    const auto samples = audio(seconds);
    benchwhisper::bareRun(bare, samples, 1, 4);
    const double load = secondsSince(loadStart);
    const auto times = benchwhisper::bareRun(bare, samples, windows, steps);
    return {{"load_s", load},
            {"file_s", times.total},
            {"windows", windows},
            {"tokens", static_cast<double>(windows) * static_cast<double>(steps)},
            {"encoder_s", times.encoder},
            {"predictions_s", times.decoder},
            {"step_s", times.decoder},
            {"row_threads", platform::RowWorkers::threadsAdmitted()}};
}

// `--child=engine|bare --seconds=N [--windows=W --steps=S] --out=FILE`: runs one side and writes its
// figures to FILE. Returns whether argv named a child.
bool runChild(int argc, char** argv, int& status) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos)
            options[argument.substr(2, equals - 2)] = argument.substr(equals + 1);
    }
    if (!options.count("child")) return false;
    try {
        const int seconds = std::stoi(options.at("seconds"));
        const fs::path folder = root / "models";
        const nlohmann::json figures =
            options.at("child") == "engine"
                ? engineChild(folder, seconds)
                : bareChild(folder, seconds, std::stoi(options.at("windows")), std::stoll(options.at("steps")));
        nlohmann::json withPeak = figures;
        // This process's own high-water mark: the kernel's figure for a child also counts the
        // parent's pages it was started from.
        withPeak["peak_MB"] = static_cast<double>(benchsupport::statusKilobytes("VmHWM:")) / 1024.0;
        std::ofstream(options.at("out")) << withPeak.dump();
        status = 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "child: %s\n", error.what());
        status = 1;
    }
    return true;
}

// ---- The parent ----

struct ChildRun {
    nlohmann::json figures;
};

ChildRun spawnChild(int threads, const std::vector<std::string>& arguments) {
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const fs::path out = root / ("child-" + std::to_string(::getpid()) + ".json");
    fs::remove(out);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    words.push_back("--out=" + out.string());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (threads <= 0 || std::strncmp(*entry, "OMP_NUM_THREADS=", 16) != 0) environment.emplace_back(*entry);
    if (threads > 0) environment.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + program);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a child run failed");
    ChildRun run;
    run.figures = nlohmann::json::parse(std::ifstream(out));
    fs::remove(out);
    return run;
}

double loadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// state.range(0): seconds of audio; state.range(1): threads (0: the process's own choice).
void BM_FileThroughEngineAndBare(benchmark::State& state) {
    models();
    const int seconds = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const double load = loadAverage();
    std::map<std::string, double> sums;
    const auto add = [&sums](const std::string& side, const ChildRun& run) {
        const auto& f = run.figures;
        const double windows = std::max(1.0, f.at("windows").get<double>());
        const double tokens = std::max(1.0, f.at("tokens").get<double>());
        sums[side + "_file_s"] += f.at("file_s").get<double>();
        sums[side + "_load_s"] += f.at("load_s").get<double>();
        sums[side + "_encoder_ms_per_window"] += 1000 * f.at("encoder_s").get<double>() / windows;
        sums[side + "_decoder_ms_per_token"] += 1000 * f.at("predictions_s").get<double>() / tokens;
        sums[side + "_peak_MB"] += f.at("peak_MB").get<double>();
        // Row threads admitted at the end of the run: fewer than the cores while others kept them busy.
        sums[side + "_row_threads"] += f.at("row_threads").get<double>();
        if (side == "engine") sums["engine_step_ms_per_token"] += 1000 * f.at("step_s").get<double>() / tokens;
    };
    double windows = 0, tokens = 0;
    for (auto _ : state) {
        ChildRun engine, bare;
        try {
            engine = spawnChild(threads, {"--child=engine", "--seconds=" + std::to_string(seconds)});
            const int engineWindows = engine.figures.at("windows").get<int>();
            const auto steps = static_cast<int64_t>(engine.figures.at("tokens").get<double>() / std::max(1, engineWindows));
            bare = spawnChild(threads, {"--child=bare", "--seconds=" + std::to_string(seconds),
                                        "--windows=" + std::to_string(engineWindows), "--steps=" + std::to_string(steps)});
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        add("engine", engine);
        add("bare", bare);
        windows = engine.figures.at("windows").get<double>();
        tokens = engine.figures.at("tokens").get<double>();
        state.SetIterationTime(engine.figures.at("file_s").get<double>());
    }
    const double runs = std::max<double>(1, static_cast<double>(state.iterations()));
    for (const auto& [name, sum] : sums) state.counters[name] = sum / runs;
    if (sums.count("bare_file_s") && sums["bare_file_s"] > 0) state.counters["ratio"] = sums["engine_file_s"] / sums["bare_file_s"];
    state.counters["threads"] = threads;
    state.counters["windows"] = windows;
    state.counters["tokens"] = tokens;
    state.counters["load_1min"] = load;
}

void threadCounts(benchmark::internal::Benchmark* benchmark, int seconds) {
    benchmark->ArgNames({"seconds", "threads"});
    for (int threads : {0, 1, 2, 4, 8}) benchmark->Args({seconds, threads});
}

BENCHMARK(BM_FileThroughEngineAndBare)
    ->Name("TenMinuteFile")
    ->Apply([](benchmark::internal::Benchmark* b) { threadCounts(b, 600); })
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_FileThroughEngineAndBare)
    ->Name("OneMinuteFile")
    ->Apply([](benchmark::internal::Benchmark* b) { threadCounts(b, 60); })
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

// How fast `threads` threads together read memory that no cache holds, in bytes per second: the
// floor under a one-token step, which reads every weight and the encoder's keys and values once.
double readBandwidth(int threads) {
    const std::size_t bytes = std::size_t{256} << 20;
    std::vector<float> buffer(bytes / sizeof(float), 1.0f);
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<double> sums(static_cast<std::size_t>(threads));
        std::vector<std::thread> team;
        const auto start = Clock::now();
        const std::size_t share = buffer.size() / static_cast<std::size_t>(threads);
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&, t] {
                const float* values = buffer.data() + static_cast<std::size_t>(t) * share;
                float lanes[16] = {};
                for (std::size_t i = 0; i + 16 <= share; i += 16)
                    for (int lane = 0; lane < 16; ++lane) lanes[lane] += values[i + static_cast<std::size_t>(lane)];
                for (const float lane : lanes) sums[static_cast<std::size_t>(t)] += lane;
            });
        for (auto& thread : team) thread.join();
        const double seconds = secondsSince(start);
        benchmark::DoNotOptimize(sums.data());
        best = std::max(best, static_cast<double>(bytes) / seconds);
    }
    return best;
}

// Bytes a one-token step reads: the decoder's weights and one window's cross-attention keys and values.
double stepBytes(torch::jit::Module& decoder, const at::Tensor& encoded) {
    double bytes = static_cast<double>(encoded.numel() * encoded.element_size());
    for (const auto& buffer : decoder.buffers()) bytes += static_cast<double>(buffer.numel() * buffer.element_size());
    return bytes;
}

// The bare decoder alone, in this process: greedy steps over a window's worth of random encoder
// output, for profiling a step without the encoder around it (threads: OMP_NUM_THREADS or taskset).
// floor_ms_per_token is what reading a step's bytes once takes at the read rate that as many threads
// reach on this machine (read_GBps): no step can be faster, whatever it computes.
void BM_DecoderSteps(benchmark::State& state) {
    static const bool configured = [] {
        at::set_num_interop_threads(1); // once per process, or libtorch refuses
        torch::jit::setGraphExecutorOptimize(false);
        return true;
    }();
    (void)configured;
    c10::InferenceMode inferenceMode;
    const auto shape = baseEnglishShape();
    auto decoder = benchwhisper::loadModule(models(), "TextDecoder");
    torch::manual_seed(1);
    const auto encoded = torch::randn({1, 2 * shape.layers * shape.width, 1, 1500}).to(at::kHalf);
    const std::vector<int64_t> prompt = {englishStart, englishNoTimestamps};
    const int64_t steps = state.range(0);
    benchwhisper::decodeGreedily(decoder, encoded, shape.layers * shape.width, 4, prompt);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchwhisper::decodeGreedily(decoder, encoded, shape.layers * shape.width, steps, prompt);
        seconds += secondsSince(start);
    }
    const int threads = platform::RowWorkers::threadsAdmitted();
    const double rate = readBandwidth(threads);
    state.counters["ms_per_token"] = 1000 * seconds / (static_cast<double>(state.iterations()) * static_cast<double>(steps));
    state.counters["row_threads"] = threads;
    state.counters["read_GBps"] = rate / 1e9;
    state.counters["step_MB"] = stepBytes(decoder, encoded) / 1e6;
    state.counters["floor_ms_per_token"] = 1000 * stepBytes(decoder, encoded) / rate;
    state.counters["load_1min"] = loadAverage();
}
BENCHMARK(BM_DecoderSteps)->Name("DecoderSteps")->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    int status = 0;
    if (runChild(argc, argv, status)) return status;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
