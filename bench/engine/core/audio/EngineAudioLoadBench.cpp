// The engine's file loading (AudioProcessor::loadAudioAsFloatArray: 600-second pieces, 1,323,000-frame
// read blocks, mixing and conversion to 16 kHz mono) on 48 kHz stereo WAV files of 10, 30 and 60
// minutes, beside sox converting the same files, in the same run.
//
// Each load runs in a child process, so its peak resident memory is its own. Counters:
//   peak_rss_MB    the child's largest resident set
//   output_MB      the 16 kHz mono floats the load returns (grows with the file by necessity)
//   working_MB     peak_rss_MB - output_MB: what the loading itself holds; must stay flat as the
//                  file grows
// Set PARLORA_BENCH_AUDIO_SCALE (e.g. 0.1) to shorten every file while developing.
#include "engine/core/audio/AudioProcessor.h"
#include "platform/audio/WavWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t rate = 48000;

std::filesystem::path folder()
{
    static const auto path = [] {
        auto p = std::filesystem::temp_directory_path() / ("parlora-bench-engine-audio-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("parlora-bench-engine-audio-" + std::to_string(::getpid())),
                                        ec);
        });
        return p;
    }();
    return path;
}

std::size_t scaledSeconds(std::size_t minutes)
{
    const char* scale = std::getenv("PARLORA_BENCH_AUDIO_SCALE");
    return std::max<std::size_t>(1, std::size_t(double(minutes) * 60.0 * (scale ? std::atof(scale) : 1.0)));
}

// A 48 kHz stereo file of the given length: speech-band tones plus noise, made once per run.
const std::filesystem::path& stereoFile(std::size_t minutes)
{
    static std::map<std::size_t, std::filesystem::path> files;
    auto& path = files[minutes];
    if (!path.empty()) return path;
    path = folder() / ("stereo-48k-" + std::to_string(minutes) + "min.wav");
    platform::WavWriter writer(path, rate, 2);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> second(std::size_t(rate) * 2);
    for (std::size_t s = 0, seconds = scaledSeconds(minutes); s < seconds; ++s) {
        for (std::size_t i = 0; i < rate; ++i) {
            const double t = double(s * rate + i) / rate;
            second[2 * i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t)) + noise(random);
            second[2 * i + 1] = float(0.2 * std::sin(2 * std::numbers::pi * 3100 * t)) + noise(random);
        }
        writer.write(second.data(), rate);
    }
    writer.close();
    return path;
}

struct ChildRun {
    bool ok = false;
    double seconds = 0;
    double peakMB = 0;
    double outputSamples = 0;
};

// Runs `work` in a child; the child reports its output sample count through a pipe.
template <typename Work>
ChildRun inChild(Work work)
{
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        double samples = -1;
        try {
            samples = work();
        } catch (...) {
        }
        [[maybe_unused]] auto written = ::write(fds[1], &samples, sizeof samples);
        ::_exit(samples < 0 ? 1 : 0);
    }
    ::close(fds[1]);
    ChildRun run;
    double samples = -1;
    const bool read = pid > 0 && ::read(fds[0], &samples, sizeof samples) == sizeof samples;
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakMB = double(usage.ru_maxrss) / 1024.0;
    run.outputSamples = samples;
    return run;
}

void report(benchmark::State& state, const ChildRun& run)
{
    state.counters["peak_rss_MB"] = run.peakMB;
    state.counters["output_MB"] = run.outputSamples * 4 / (1024.0 * 1024.0);
    state.counters["working_MB"] = run.peakMB - run.outputSamples * 4 / (1024.0 * 1024.0);
}

// A child that loads nothing: the resident memory every child starts with (this process's libraries
// and pages), to subtract from the others' peaks.
void BM_ChildBaseline(benchmark::State& state)
{
    ChildRun last;
    for (auto _ : state) {
        last = inChild([] { return 0.0; });
        state.SetIterationTime(last.seconds);
    }
    report(state, last);
}

void BM_LoadAudioAsFloatArray(benchmark::State& state)
{
    const auto& path = stereoFile(std::size_t(state.range(0)));
    ChildRun last;
    for (auto _ : state) {
        last = inChild([&] { return double(auralex::AudioProcessor::loadAudioAsFloatArray(path.string()).size()); });
        if (!last.ok) {
            state.SkipWithError("loading failed");
            break;
        }
        state.SetIterationTime(last.seconds);
    }
    report(state, last);
}

void BM_Sox(benchmark::State& state)
{
    const auto& path = stereoFile(std::size_t(state.range(0)));
    const auto out = folder() / "sox-out.raw";
    ChildRun last;
    for (auto _ : state) {
        last = inChild([&] {
            const pid_t sox = ::fork();
            if (sox == 0) {
                ::execlp("sox", "sox", "-q", path.c_str(), "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", out.c_str(),
                         "rate", "-h", "16000", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            if (sox < 0 || ::waitpid(sox, &status, 0) != sox || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
            return double(std::filesystem::file_size(out)) / 4;
        });
        if (!last.ok) {
            state.SkipWithError("sox did not run (is it installed?)");
            break;
        }
        state.SetIterationTime(last.seconds);
    }
    // sox streams to a file: its whole peak is working memory (wait4 reports the largest child).
    last.outputSamples = 0;
    report(state, last);
    std::error_code ec;
    std::filesystem::remove(out, ec);
}

} // namespace

BENCHMARK(BM_ChildBaseline)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_LoadAudioAsFloatArray)->ArgName("minutes")->Arg(10)->Arg(30)->Arg(60)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Sox)->ArgName("minutes")->Arg(10)->Arg(30)->Arg(60)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
