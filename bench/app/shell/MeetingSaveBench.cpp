// What a save of a long meeting costs the window's thread, beside one encode of its document: the
// meeting writer's save() (the snapshot and the hand-over to the writer) against MeetingJson::encode,
// for documents of about 1, 5 and 11 MB. The target is a save under a tenth of an encode.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "app/shell/MeetingWriter.h"
#include "testing/TempDir.h"

using namespace parlora;
using namespace std::chrono_literals;

namespace {

// A meeting whose document is about `megabytes` MB: segments of a sentence or two each, with a
// speaker, as an hour of two voices has them (15,000 segments make about 5.4 MB).
Meeting meetingOf(double megabytes) {
    const char* words[] = {"Budget", "Planung", "wir", "sollten", "das", "Angebot", "morgen", "prüfen", "und", "dann",
                           "entscheiden", "okay", "genau", "Termin", "nächste", "Woche", "Zielvereinbarung", "Kunde"};
    std::mt19937 random(11);
    Meeting meeting = Meeting::startingNow("Langes Meeting");
    meeting.status = MeetingStatus::completed;
    meeting.transcript = Transcript{{}, "de"};
    const auto addSegment = [&](int index) {
        std::string text;
        for (int w = 0, n = 20 + int(random() % 16); w < n; ++w) text += std::string(w ? " " : "") + words[random() % std::size(words)];
        meeting.transcript->segments.push_back(TranscriptSegment{Uuid::random(), std::move(text), index * 4.0, index * 4.0 + 3.5,
                                                                 "Sprecher " + std::to_string(1 + index % 2),
                                                                 index % 2 ? AudioSource::system : AudioSource::microphone});
    };
    for (int i = 0; i < 200; ++i) addSegment(i);
    const double perSegment = double(MeetingJson::encode(meeting).size()) / 200.0;
    for (int i = 200, n = int(megabytes * 1e6 / perSegment); i < n; ++i) addSegment(i);
    return meeting;
}

double medianMilliseconds(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class Step>
double timeOf(Step step) {
    const auto begun = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
}

// One encode of the document: what the window paid on every save when it encoded on its own thread.
void BM_EncodeOnce(benchmark::State& state) {
    const Meeting meeting = meetingOf(double(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string document = MeetingJson::encode(meeting);
        bytes = document.size();
        benchmark::DoNotOptimize(document.data());
    }
    state.counters["documentMB"] = double(bytes) / 1e6;
}

// A copy of the meeting, the snapshot a save hands off the window's thread.
void BM_CopyOnce(benchmark::State& state) {
    const Meeting meeting = meetingOf(double(state.range(0)));
    for (auto _ : state) {
        Meeting copy = meeting;
        benchmark::DoNotOptimize(copy.transcript->segments.data());
    }
}

// MeetingWriter::save as the window's thread calls it, the writer's journal in a runtime folder of its
// own; the writer's work (the encode, the journal, the disk) is left to finish between the saves,
// outside the time measured (range 1 = 0), or goes on while the next save comes 20 ms later, as a
// burst of edits brings them (range 1 = 1: a save may then meet the journal's write of the one
// before). `saveShareOfEncode` is a save's median over one encode's median.
void BM_SaveOnTheCallingThread(benchmark::State& state) {
    const bool burst = state.range(1) == 1;
    Meeting meeting = meetingOf(double(state.range(0)));
    std::vector<double> encodes;
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) encodes.push_back(timeOf([&] { bytes = MeetingJson::encode(meeting).size(); }));

    testsupport::TempDir data;
    testsupport::TempDir runtime;
    MeetingStorage storage(data.path());
    SerialWriter writer;
    writer.handOverAtQuit(runtime.path() / "parlora-saving.lock");
    MeetingWriter meetings(writer, storage);
    std::vector<double> saves;
    int edit = 0;
    for (auto _ : state) {
        meeting.title = "Langes Meeting " + std::to_string(++edit); // every save a change, as a person's
        const auto begun = std::chrono::steady_clock::now();
        meetings.save(meeting, nullptr);
        saves.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
        state.PauseTiming();
        if (burst)
            std::this_thread::sleep_for(20ms);
        else if (!writer.waitIdle(std::chrono::steady_clock::now() + 120s))
            throw std::runtime_error("the writer never finished a save");
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    if (!writer.waitIdle(std::chrono::steady_clock::now() + 120s)) throw std::runtime_error("the writer never finished a save");
    const double save = medianMilliseconds(saves);
    const double encode = medianMilliseconds(encodes);
    state.counters["documentMB"] = double(bytes) / 1e6;
    state.counters["saveMs"] = save;
    state.counters["saveMsMax"] = *std::max_element(saves.begin(), saves.end());
    state.counters["encodeMs"] = encode;
    state.counters["saveShareOfEncode"] = save / encode;
}

} // namespace

BENCHMARK(BM_EncodeOnce)->ArgName("MB")->Arg(1)->Arg(5)->Arg(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyOnce)->ArgName("MB")->Arg(1)->Arg(5)->Arg(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOnTheCallingThread)
    ->ArgNames({"MB", "burst"})
    ->ArgsProduct({{1, 5, 11}, {0, 1}})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
