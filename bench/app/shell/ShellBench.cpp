// The meeting list's search over a large archive, and the chat's token delivery to the UI thread.
#include <stdexcept>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include <QCoreApplication>
#include <QString>
#include <QThread>
#include <benchmark/benchmark.h>

#include "app/model/MeetingStorage.h"
#include "app/services/llm/AzureOpenAIClient.h"
#include "app/services/llm/LLMRouter.h"
#include "app/services/llm/OllamaService.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingSearch.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

using namespace parlora;

namespace {

constexpr int meetingCount = 5000;
constexpr int segmentsPerMeeting = 500;
// A fixed instant in place of the real clock: meeting dates and date groups are both worked out
// from it, so a run gives the same groups on any day.
const Date benchNow = std::chrono::system_clock::from_time_t(1'765'015'200);

// 5,000 meetings of 500 segments of eight words each from a vocabulary of 3,000 made-up words;
// one meeting in twenty mentions "Zielvereinbarung"; two tags of twelve per meeting.
const std::vector<Meeting>& archive() {
    // Built on the first call and kept until exit. The benchmarks call it ahead of their timed
    // loops, so the building is not measured, and pointers to its meetings stay valid.
    static const std::vector<Meeting> meetings = [] {
        // The fixed seed gives every run the same texts.
        std::mt19937_64 random(7);
        const char* syllables[] = {"ka", "lo", "mi", "ter", "sch", "ung", "ber", "ver", "an", "ge", "ru", "ti",
                                   "pla", "ne", "ko", "dor", "ei", "au", "ü", "ä"};
        std::vector<std::string> words;
        for (int i = 0; i < 3000; ++i) {
            std::string w;
            // Two to four syllables per word; a remainder of 1, for instance, gives three. None of
            // them holds a z, w or x, which the queries below rely on.
            for (int s = 0, n = 2 + int(random() % 3); s < n; ++s) w += syllables[random() % 20];
            words.push_back(w);
        }
        std::vector<Meeting> list;
        list.reserve(meetingCount);
        for (int m = 0; m < meetingCount; ++m) {
            // Each meeting is an hour older than the one before, so the list runs from newest to
            // oldest: meeting 0 lies at benchNow, meeting 4999 about 208 days earlier. The
            // reference's grouping needs this order.
            Meeting meeting = Meeting::startingNow("Meeting " + std::to_string(m), benchNow - std::chrono::hours(m));
            Transcript transcript;
            transcript.language = "de";
            transcript.segments.reserve(segmentsPerMeeting);
            for (int s = 0; s < segmentsPerMeeting; ++s) {
                TranscriptSegment segment;
                segment.startTime = s * 4.0;
                segment.endTime = s * 4.0 + 3.5;
                for (int w = 0; w < 8; ++w) segment.text += (w ? " " : "") + words[random() % words.size()];
                // Meetings 0, 20, 40 and so on, 250 in all. The word stands at segment 400 of 500,
                // so a search from the front passes most of the transcript before it.
                if (m % 20 == 0 && s == 400) segment.text += " Zielvereinbarung";
                transcript.segments.push_back(std::move(segment));
            }
            meeting.transcript = std::move(transcript);
            // Meeting 40 gets tag4 and tag3 (40 % 12 and 40 / 12). The two can coincide: meeting
            // 13 has tag1 twice.
            meeting.tags = {"tag" + std::to_string(m % 12), "tag" + std::to_string((m / 12) % 12)};
            list.push_back(std::move(meeting));
        }
        return list;
    }();
    return meetings;
}

// The search as the list and the search screen run it: the prepared texts, a query and a tag.
void BM_FilterAndGroup(benchmark::State& state, std::string query, std::optional<std::string> tag) {
    const auto& meetings = archive();
    MeetingSearch search;
    // No title or segment contains this word and no tag narrows the list, so the pass finds
    // nothing and leaves only the prepared texts behind.
    search.group(meetings, "warm", std::nullopt, benchNow); // every meeting's texts prepared once
    std::size_t found = 0;
    for (auto _ : state) {
        const auto groups = search.group(meetings, query, tag, benchNow);
        // Reset in each pass, so the counter reports one search's matches and not their sum.
        found = 0;
        for (const auto& g : groups) found += g.meetings.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["matches"] = double(found);
}

// The reference: the filter as the screen describes it, done afresh per search (title, then every
// segment text joined by a space, each compared case-insensitively), then grouped the same way.
void BM_FilterAndGroupReference(benchmark::State& state, std::string query, std::optional<std::string> tag) {
    const auto& meetings = archive();
    const QString needle = QString::fromStdString(query);
    std::size_t found = 0;
    for (auto _ : state) {
        std::vector<const Meeting*> matching;
        for (const Meeting& m : meetings) {
            // The tag is checked first because it is cheap: a meeting without it skips the joining
            // of its 500 segments.
            if (tag && std::find(m.tags.begin(), m.tags.end(), *tag) == m.tags.end()) continue;
            if (QString::fromStdString(m.title).contains(needle, Qt::CaseInsensitive)) {
                matching.push_back(&m);
                continue;
            }
            QString joined;
            for (const auto& s : m.transcript->segments) {
                // The space lets a query of several words match across the border of two segments.
                if (!joined.isEmpty()) joined += QLatin1Char(' ');
                joined += QString::fromStdString(s.text);
            }
            if (joined.contains(needle, Qt::CaseInsensitive)) matching.push_back(&m);
        }
        std::vector<MeetingGroup> groups;
        for (const Meeting* m : matching) {
            const char* title = MeetingSearch::groupTitle(m->date, benchNow);
            // Compares with the last group only, which is enough because the archive is sorted by
            // date; in an unsorted list the same title could open several groups.
            if (groups.empty() || groups.back().title != title) groups.push_back({title, {}});
            groups.back().meetings.push_back(m);
        }
        found = matching.size();
        benchmark::DoNotOptimize(groups);
    }
    state.counters["matches"] = double(found);
}

// Preparing one meeting's texts, paid once per meeting when it is first searched or after a change.
void BM_PrepareOneMeeting(benchmark::State& state) {
    const auto& meetings = archive();
    std::size_t i = 0;
    for (auto _ : state) {
        // A new search in each pass, so no prepared text carries over, even once the index has
        // gone round the archive. No text contains the query, so no early match shortens the work.
        MeetingSearch search;
        benchmark::DoNotOptimize(search.matches(meetings[i++ % meetings.size()], "x"));
    }
}

// The reference finds 21 meetings here. A multiple of 20 never leaves 3 when divided by 12, so
// only the second tag can be tag3, as in meeting 40.
BENCHMARK_CAPTURE(BM_FilterAndGroup, TextAndTag, std::string("Zielvereinbarung"), std::string("tag3"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterAndGroup, TextOnly, std::string("Zielvereinbarung"), std::nullopt)
    ->Unit(benchmark::kMillisecond);
// The worst case for a text search: no meeting matches, so none can be left early.
BENCHMARK_CAPTURE(BM_FilterAndGroup, TextNowhere, std::string("Haushaltssperre"), std::nullopt)
    ->Unit(benchmark::kMillisecond);
// The query is one of the vocabulary's syllables, so practically every transcript contains it and
// the tag does the narrowing.
BENCHMARK_CAPTURE(BM_FilterAndGroup, CommonWordAndTag, std::string("ka"), std::string("tag3"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterAndGroupReference, TextAndTag, std::string("Zielvereinbarung"), std::string("tag3"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterAndGroupReference, TextOnly, std::string("Zielvereinbarung"), std::nullopt)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareOneMeeting)->Unit(benchmark::kMillisecond);

// Forwards to the router and notes when each piece left the language-model client's thread.
class TimedModel final : public LanguageModel {
public:
    explicit TimedModel(LanguageModel& inner) : inner_(inner) {}
    std::string routeGeneration(const GenerationRequest& request) override {
        GenerationRequest timed = request;
        // The request is const, so the callback is replaced in a copy. The time is taken before
        // forwarding, so the cost of the hand-over counts as latency.
        timed.onToken = [this, forward = request.onToken](const std::string& piece) {
            sent.push_back(std::chrono::steady_clock::now());
            if (forward) forward(piece);
        };
        return inner_.routeGeneration(timed);
    }
    std::vector<std::chrono::steady_clock::time_point> sent; // written by the one request's thread

private:
    LanguageModel& inner_;
};

// A chat answer streamed by a fake Ollama server, one line every 20 ms, to the view model's
// streaming text on the UI thread: the time from the client's callback to the UI-thread update.
void BM_ChatTokenDelivery(benchmark::State& state) {
    testsupport::FakeOllamaServer server;
    testsupport::FakeOllamaScript script;
    const int tokens = 100;
    // Leaves only the hundred pieces below in the answer; at 20 ms each it takes about two
    // seconds.
    script.tokens.clear();
    for (int i = 0; i < tokens; ++i) script.tokens.push_back("t" + std::to_string(i) + " ");
    script.tokenDelayMs = 20;
    server.setScript(script);
    if (server.start() < 0) {
        state.SkipWithError("cannot bind a loopback port");
        return;
    }
    testsupport::TempDir temp;
    platform::UserDefaults defaults(temp / "bench-defaults.json");
    OllamaService::Options ollamaOptions;
    ollamaOptions.defaultHost = server.baseUrl();
    ollamaOptions.binaryCandidates = {"/nonexistent/ollama"};
    OllamaService ollama(ollamaOptions);
    AzureOpenAIClient azure(defaults);
    LLMRouter router(defaults, ollama, azure);
    TimedModel timed(router);

    AppServices::Options options;
    options.applicationSupport = temp.path();
    options.defaultsFile = temp / "defaults.json";
    // The services hold a pointer to this wrapper, so it, the router and the clients are declared
    // earlier and outlive them.
    options.languageModel = &timed;
    // The start's leftover sweep looks only at folders of the benchmark's own.
    options.zipExport.destinationFolder = temp / "Downloads";
    options.zipExport.stagingFolder = temp / "export-staging";
    options.zipExport.earlierTemporaryFolder = temp / "tmp";
    options.captureFactory = [](const MeetingStorage& storage, StreamingTranscriber::Backend) {
        AudioCaptureService::Collaborators c;
        c.storage = &storage;
        return std::make_unique<AudioCaptureService>(std::move(c));
    };
    AppServices services(options);
    Meeting meeting = Meeting::startingNow("Bench");
    meeting.transcript = Transcript{{TranscriptSegment{Uuid::random(), "Hallo", 0, 1, "You", AudioSource::microphone}}, "de"};
    if (!services.storage().save(meeting)) {
        state.SkipWithError("the meeting cannot be written");
        return;
    }
    MeetingListViewModel vm(services);

    std::vector<double> latencies;
    int updates = 0;
    for (auto _ : state) {
        std::vector<std::chrono::steady_clock::time_point> arrived;
        const auto connection = QObject::connect(&vm, &MeetingListViewModel::chatStreamingResponseChanged, [&] {
            // An empty text is no piece; counting it would shift every later pair of arrival and
            // sending time.
            if (!vm.chatStreamingResponse().empty()) arrived.push_back(std::chrono::steady_clock::now());
        });
        timed.sent.clear();
        vm.askMeeting(meeting.id, "Frage?");
        // No event loop runs by itself here: updates posted to this thread arrive only while these
        // calls process events.
        while (vm.chatIsThinking()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        // The lambda refers to this pass's `arrived`, while the view model lives on into the next
        // pass.
        QObject::disconnect(connection);
        updates = int(arrived.size());
        // The nth update is paired with the nth piece sent; the shorter list sets the end if the
        // counts differ.
        for (std::size_t i = 0; i < std::min(arrived.size(), timed.sent.size()); ++i)
            latencies.push_back(std::chrono::duration<double, std::milli>(arrived[i] - timed.sent[i]).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // The rank is rounded down: with 300 latencies, 0.5 picks index 149 and 0.99 index 296. The
    // empty case is handled first, since size() - 1 would wrap around.
    const auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[std::size_t(q * (latencies.size() - 1))]; };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latencies.empty() ? 0.0 : latencies.back();
    state.counters["ui_updates_per_answer"] = updates; // one per streamed piece: nothing batched
    state.counters["pieces_per_answer"] = tokens;
}
// Real time, because the answer is mostly waiting and work on other threads, which this thread's
// CPU time would miss. Three answers give up to 300 latencies.
BENCHMARK(BM_ChatTokenDelivery)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
