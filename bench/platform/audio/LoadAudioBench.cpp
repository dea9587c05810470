// Loading a one-hour 48 kHz stereo WAV as 16 kHz mono floats, beside sox converting the same file
// to raw 16 kHz mono floats, in the same run. The file is generated into a temporary folder first.
//
// Counters: seconds per load (real time), peak_rss_MB = the largest resident set of the process
// (ours) or of the sox child, output_samples.
#include "platform/audio/AudioLoader.h"
#include "platform/audio/WavWriter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kSeconds = 3600;

// The one-hour file, made once per run and removed at exit.
class HourFile {
public:
    HourFile()
    {
        const char* duration = std::getenv("PARLORA_BENCH_AUDIO_SECONDS"); // shorter runs while developing
        const std::size_t seconds = duration ? std::size_t(std::atol(duration)) : kSeconds;
        folder_ = std::filesystem::temp_directory_path() / ("parlora-bench-audio-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        path_ = folder_ / "hour-48k-stereo.wav";
        platform::WavWriter writer(path_, kRate, 2);
        // Speech-band tones plus noise, so the resampler has real work everywhere.
        std::mt19937 random(7);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        std::vector<float> second(std::size_t(kRate) * 2);
        for (std::size_t s = 0; s < seconds; ++s) {
            for (std::size_t i = 0; i < kRate; ++i) {
                const double t = double(s * kRate + i) / kRate;
                second[2 * i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t)) + noise(random);
                second[2 * i + 1] = float(0.2 * std::sin(2 * std::numbers::pi * 3100 * t)) + noise(random);
            }
            writer.write(second.data(), kRate);
        }
        writer.close();
    }
    ~HourFile()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

const HourFile& hourFile()
{
    static HourFile file;
    return file;
}

double selfPeakMB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

void BM_ReadMono16k(benchmark::State& state)
{
    const auto& file = hourFile();
    const auto quality = platform::AVAudioQuality(state.range(0));
    std::size_t samples = 0;
    for (auto _ : state) {
        auto result = platform::readMono16k(file.path(), quality);
        samples = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["output_samples"] = double(samples);
    state.counters["peak_rss_MB"] = selfPeakMB();
}

// sox reading the same file and writing raw 16 kHz mono 32-bit floats; `rate` with the given
// quality flag (-h is sox's default, -v very high).
void BM_Sox(benchmark::State& state, const char* rateQuality)
{
    const auto& file = hourFile();
    const auto out = file.folder() / "sox-out.raw";
    double peakMB = 0;
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("sox", "sox", "-q", file.path().c_str(), "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1",
                     out.c_str(), "rate", rateQuality, "16000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sox did not run (is it installed?)");
            break;
        }
        peakMB = std::max(peakMB, double(usage.ru_maxrss) / 1024.0);
    }
    std::error_code ec;
    state.counters["output_samples"] = double(std::filesystem::file_size(out, ec)) / 4;
    state.counters["peak_rss_MB"] = peakMB;
    std::filesystem::remove(out, ec);
}

} // namespace

BENCHMARK(BM_ReadMono16k)
    ->Arg(int(platform::AVAudioQuality::high))
    ->Arg(int(platform::AVAudioQuality::max))
    ->ArgName("quality")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Sox, default_high, "-h")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_Sox, very_high, "-v")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
