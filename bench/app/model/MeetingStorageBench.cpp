// Loading every stored meeting against the floor of reading and parsing the same files with the
// JSON library alone. Target: loadAll within 1.3 times the floor.
#include <stdexcept>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/model/FileIO.h"
#include "app/model/MeetingStorage.h"

namespace fs = std::filesystem;
using namespace parlora;

namespace {

constexpr int meetingCount = 1000;
constexpr int segmentsPerMeeting = 900; // about one hour of speech

// A folder of one-hour meetings, written once per run and removed at exit.
class Corpus {
public:
    // PARLORA_BENCH_CORPUS names a folder to keep the corpus in across runs (for profiling).
    Corpus()
    {
        if (const char* kept = std::getenv("PARLORA_BENCH_CORPUS"); kept && *kept) {
            root_ = kept;
            keep_ = true;
            if (fs::exists(root_ / "Parlora" / "Meetings"))
                return;
        } else {
            root_ = fs::temp_directory_path() / ("parlora-bench-" + Uuid::random().uuidString());
        }
        MeetingStorage storage(root_);
        std::mt19937 random(42);
        std::uniform_real_distribution<double> length(1.0, 7.0);
        const char* words[] = {"Budget", "Planung", "wir", "sollten", "das", "Angebot", "morgen", "prüfen", "und",
                               "dann", "entscheiden", "okay", "genau", "Termin", "nächste", "Woche"};
        for (int i = 0; i < meetingCount; ++i) {
            Meeting m = Meeting::startingNow("Meeting " + std::to_string(i));
            m.status = MeetingStatus::completed;
            m.duration = 3600;
            m.micAudioPath = (storage.audioDirectory(m.id) / "mic.wav").string();
            m.transcript = Transcript{{}, "de"};
            double t = 0;
            for (int s = 0; s < segmentsPerMeeting; ++s) {
                std::string text;
                const int wordCount = 6 + static_cast<int>(random() % 12);
                for (int w = 0; w < wordCount; ++w)
                    text += std::string(w ? " " : "") + words[random() % std::size(words)];
                const double end = t + length(random);
                m.transcript->segments.push_back(TranscriptSegment{
                    Uuid::random(), text, t, end, "Speaker " + std::string(1, static_cast<char>('A' + random() % 4)),
                    s % 3 ? AudioSource::system : AudioSource::microphone});
                t = end;
            }
            m.summary = Summary{"Kurz.", {"Punkt eins", "Punkt zwei"}, {}, {"Go"}, m.date, "llama3.2:3b"};
            if (!storage.save(m)) throw std::runtime_error("the bench corpus cannot be written");
        }
    }
    ~Corpus()
    {
        std::error_code ignored;
        if (!keep_)
            fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
    bool keep_ = false;
};

const Corpus& corpus()
{
    static Corpus instance;
    return instance;
}

void BM_MeetingStorageLoadAll(benchmark::State& state)
{
    const MeetingStorage storage(corpus().root());
    for (auto _ : state) {
        auto meetings = storage.loadAll();
        if (meetings.size() != meetingCount)
            state.SkipWithError("not every meeting loaded");
        benchmark::DoNotOptimize(meetings);
        // Loading is measured; handing the meetings back to the allocator is not (the floor
        // keeps nothing to free). Run with --benchmark_filter=LoadAll and without this pause
        // to see the freeing cost as well.
        state.PauseTiming();
        meetings.clear();
        meetings.shrink_to_fit();
        state.ResumeTiming();
    }
    state.counters["meetings"] = meetingCount;
}

void BM_ReadAndParseFloor(benchmark::State& state)
{
    const fs::path folder = corpus().root() / "Parlora" / "Meetings";
    for (auto _ : state) {
        std::size_t parsed = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".json")
                continue;
            const auto content = readWholeFile(entry.path());
            nlohmann::json document = nlohmann::json::parse(*content);
            benchmark::DoNotOptimize(document);
            ++parsed;
        }
        if (parsed != meetingCount)
            state.SkipWithError("not every file parsed");
    }
}

} // namespace

BENCHMARK(BM_ReadAndParseFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_MeetingStorageLoadAll)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_MAIN();
