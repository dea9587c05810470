/*
 * Runs whole transcriptions with scripted models, from downloaded folders, files, sample arrays
 * and batches to long audio cut into chunks. The scripted models answer each tone with a fixed
 * text, so a test builds its audio from tones and knows the words and segment times to expect.
 * Most tests watch a run through the engine's callbacks, which may be called from several workers
 * and therefore fill their containers under a mutex. The rest of the checks concern what surrounds
 * a run: state changes, signpost intervals, progress objects, cancellation and how one failing
 * input affects the others.
 */
#include "RepositoryFixture.h"

#include "engine/core/WhisperError.h"
#include "engine/core/audio/VADAudioChunker.h"
#include "engine/core/models/FeatureExtractor.h"
#include "engine/support/Signposter.h"
#include "platform/log/Log.h"
#include "platform/audio/WavWriter.h"
#include "platform/dispatch/Cancellation.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

using namespace auralex;
using vantor::ModelState;
namespace fs = std::filesystem;

namespace {

// The texts that the scripted models give for the tones `rowHello`, `rowGoodBye` and
// `rowParenthesis`, with their segments already joined.
const std::string helloText = "Hello world How are you I am fine.";
const std::string goodByeText = "Good bye The end";
const std::string parenthesisText = "(hello)";

using StateChange = std::pair<std::optional<ModelState>, ModelState>;

// An engine that watches its model state from the very start of its construction.
class WatchedEngine : public Auralex {
public:
    // The base is built with its fields only, which leaves the moment of loading to
    // `completeSetUp`. The callback is installed in between; with the usual constructor the load
    // would be over before anyone could listen. `changes` is kept by reference and must outlive
    // the engine.
    WatchedEngine(const AuralexConfig& config, std::vector<StateChange>& changes) : Auralex(config, FieldsOnly{}) {
        setModelStateCallback([&changes](std::optional<ModelState> from, ModelState to) { changes.emplace_back(from, to); });
        completeSetUp(config);
    }
};

void writeWav(const fs::path& path, const std::vector<float>& samples) {
    platform::WavWriter::writeFile(path, samples.data(), samples.size(), 16000, 1);
}

// A tone over the whole length at 16000 samples a second. `marker` replaces the first sample, so
// that a stage can tell inputs apart; `seconds` must be long enough to give at least one sample.
std::vector<float> toneArray(double hz, double seconds, float marker = 0.0f) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
    testsupport::addTone(samples, hz, 0, seconds);
    samples[0] = marker;
    return samples;
}

std::vector<float> starts(const std::vector<TranscriptionSegment>& segments) {
    std::vector<float> values;
    for (const auto& segment : segments) values.push_back(segment.start);
    return values;
}

class EngineTranscription : public ::testing::Test {
protected:
    void SetUp() override { testsupport::assembleScriptedModelFolder(folder); }
    // `load` is left unset and a folder is given, so the engine returns with its models loaded.
    std::unique_ptr<Auralex> loadedEngine() {
        AuralexConfig config = testsupport::quietConfig();
        config.modelFolder = folder.string();
        return std::make_unique<Auralex>(config);
    }
    // Without arguments these are the default options; `workers` limits how many inputs run at
    // once, and `vad` turns on cutting at silences.
    static DecodingOptions options(std::optional<int64_t> workers = std::nullopt, bool vad = false) {
        DecodingOptions::Arguments arguments;
        arguments.concurrentWorkerCount = workers;
        if (vad) arguments.chunkingStrategy = ChunkingStrategy::vad;
        return DecodingOptions(arguments);
    }

    // Declared before `folder`, which takes its path from here when the fixture is built.
    testsupport::TempDir root;
    fs::path folder = root.path() / "models";
};

} // namespace

using EngineEndToEnd = RepositoryFixture;

TEST_F(EngineEndToEnd, DownloadedModelsTranscribeFilesAndSamplesAndStayCached) {
    addScriptedModel("openai_whisper-base");
    AuralexConfig config = testsupport::quietConfig();
    config.download = true;
    config.downloadBase = cache.path();
    config.modelEndpoint = endpoint();
    config.load = true;
    config.verbose = true;
    config.logLevel = vantor::Logging::LogLevel::debug;
    std::vector<StateChange> changes;
    testsupport::EngineLogLines log;
    // Downloading and loading both happen inside this constructor, and the list already holds the
    // two changes when it returns.
    WatchedEngine engine(config, changes);
    EXPECT_EQ(engine.modelFolder(), localRepo() / "openai_whisper-base");
    EXPECT_EQ(changes, (std::vector<StateChange>{{ModelState::unloaded, ModelState::loading}, {ModelState::loading, ModelState::loaded}}));
    EXPECT_TRUE(log.inOrder({"Loading feature extractor", "Loading text decoder prefill data", "Loading text decoder",
                             "Loading audio encoder"}));

    const std::vector<float> recording = testsupport::threeWindowRecording();
    const fs::path wav = cache.path() / "recording.wav";
    writeWav(wav, recording);
    std::vector<TranscriptionState> states;
    engine.setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });
    const auto fromFile = engine.transcribeFile(wav.string());
    ASSERT_EQ(fromFile.size(), 1u);
    // One text for each of the three windows, joined by single spaces.
    EXPECT_EQ(fromFile[0]->text(), helloText + " " + goodByeText + " " + parenthesisText);
    // `convertingAudio` belongs to the reading of the file; the run itself reports the other two.
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                                       TranscriptionState::finished}));
    EXPECT_GT(engine.currentTimings().audioLoading, 0);

    const auto fromSamples = engine.transcribeSamples(recording);
    ASSERT_EQ(fromSamples.size(), 1u);
    EXPECT_EQ(fromSamples[0]->text(), fromFile[0]->text());
    EXPECT_EQ(fromSamples[0]->segments(), fromFile[0]->segments());
    // The first three starts belong to the hello text, the next two to the good-bye text and the
    // last to the parenthesis. The second good-bye segment lies 10 s into its window, so a window
    // that begins at 25 s puts it at 25 + 10 = 35 s.
    EXPECT_EQ(starts(fromSamples[0]->segments()), (std::vector<float>{0.0f, 5.0f, 12.4f, 25.0f, 35.0f, 55.0f}));

    // A second engine on the downloaded folder needs no host at all.
    const int requests = requestCount();
    AuralexConfig cached = testsupport::quietConfig();
    cached.modelFolder = engine.modelFolder()->string();
    cached.downloadBase = cache.path();
    cached.modelEndpoint = endpoint();
    Auralex second(cached);
    // The same text also shows that the downloaded folder is complete, as this engine has nothing
    // else to load from.
    EXPECT_EQ(second.transcribeFileFirst(wav.string())->text(), fromFile[0]->text());
    EXPECT_EQ(requestCount(), requests);
}

TEST_F(EngineEndToEnd, AFailedDownloadIsReportedAsUnavailableModels) {
    AuralexConfig config = testsupport::quietConfig();
    config.download = true;
    // The repository of this test has no such model, so the search comes back empty.
    config.model = "large-v3";
    config.downloadBase = cache.path();
    config.modelEndpoint = endpoint();
    try {
        Auralex engine(config);
        ADD_FAILURE() << "built without models";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
        // The search's own message is kept after "Error: ", below the general advice, so the
        // pattern that found nothing stays visible.
        EXPECT_EQ(error.message(), "Model not found. Please check the model or repo name and try again.\nError: No models found "
                                   "matching \"*openai*large-v3/*\" in ziverozez/auralex-coreml");
    }
    // A folder wins over the download flag; no folder and no download change nothing.
    config.modelFolder = "/some/folder";
    // `download` is still true here. Loading is turned off because the folder does not exist and
    // only the choice of the path is of interest.
    config.load = false;
    EXPECT_EQ(Auralex(config).modelFolder(), fs::path("/some/folder"));
    AuralexConfig nothing = testsupport::quietConfig();
    EXPECT_EQ(Auralex(nothing).modelFolder(), std::nullopt);
    // The count covers all three constructions of this test, the failed download included.
    EXPECT_EQ(requestCount(), 2);
}

TEST_F(EngineTranscription, UnloadedModelsAreLoadedAgainForTheNextRun) {
    auto engine = loadedEngine();
    engine->unloadModels();
    std::vector<StateChange> changes;
    // Installed after the unload, so the list holds only what the next run causes.
    engine->setModelStateCallback([&](std::optional<ModelState> from, ModelState to) { changes.emplace_back(from, to); });
    const auto results = engine->transcribeSamples(toneArray(testsupport::rowParenthesis, 5));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->text(), parenthesisText);
    EXPECT_EQ(changes, (std::vector<StateChange>{{ModelState::unloaded, ModelState::loading}, {ModelState::loading, ModelState::loaded}}));
}

TEST_F(EngineTranscription, EachStageOfARunIsASignpostIntervalInTheDebugLog) {
    auto engine = loadedEngine();
    std::mutex mutex;
    std::vector<std::string> lines;
    // The minimum level holds for the whole process; it is remembered here and put back after the
    // run.
    const platform::LogLevel previous = platform::Log::minimumLevel();
    platform::Log::setMinimumLevel(platform::LogLevel::debug);
    // The hook writes to locals of this test by reference, so it has to be removed before they go
    // out of scope. It may be called from several threads, hence the lock.
    const auto hook = platform::Log::addHook(
        [&](const platform::LogRecord& record) {
            std::lock_guard lock(mutex);
            if (record.subsystem == CategoryLogger::subsystem) lines.push_back(record.category + ": " + record.message);
        },
        false);
    const auto results = engine->transcribeSamples(toneArray(testsupport::rowParenthesis, 5));
    platform::Log::removeHook(hook);
    platform::Log::setMinimumLevel(previous);
    // Asserted only after the hook is gone and the level restored: a failing assertion leaves the
    // test at once and would skip that clean-up.
    ASSERT_EQ(results.size(), 1u);

    // Compares beginnings only, so whatever a message adds after the interval's name does not
    // matter.
    auto count = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
    };
    for (const char* interval : {"FeatureExtractor: % ExtractAudioFeatures", "AudioEncoding: % EncodeAudio",
                                 "TranscribeTask: % TranscribeAudio", "TranscribeTask: % Decode"}) {
        // The percent sign holds the place of the event: "AudioEncoding: % EncodeAudio" becomes
        // "AudioEncoding: begin EncodeAudio" and "AudioEncoding: end EncodeAudio".
        std::string begin = interval, end = interval;
        begin.replace(begin.find('%'), 1, "begin");
        end.replace(end.find('%'), 1, "end");
        EXPECT_GE(count(begin), 1) << begin;
        EXPECT_EQ(count(begin), count(end)) << "every interval that begins ends: " << interval;
    }
    for (const auto& line : lines) EXPECT_EQ(line.find("[Error]"), std::string::npos) << line;
}

TEST_F(EngineTranscription, FileErrorsAndMissingFilesInBatches) {
    auto engine = loadedEngine();
    std::vector<TranscriptionState> states;
    engine->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });
    EXPECT_ANY_THROW(engine->transcribeFile((root.path() / "missing.wav").string()));
    // The file fails while it is being read, so neither `transcribing` nor `finished` may follow.
    EXPECT_EQ(states, std::vector<TranscriptionState>{TranscriptionState::convertingAudio});

    writeWav(root.path() / "a.wav", toneArray(testsupport::rowHello, 3));
    writeWav(root.path() / "c.wav", toneArray(testsupport::rowGoodBye, 3));
    states.clear();
    const auto results = engine->transcribeFiles(
        {(root.path() / "a.wav").string(), (root.path() / "missing.wav").string(), (root.path() / "c.wav").string()});
    ASSERT_EQ(results.size(), 3u);
    // Each file keeps its place in the results, and an empty optional marks the one that failed.
    // The two others are dereferenced below, so they are asserted first.
    ASSERT_TRUE(results[0] && results[2]);
    EXPECT_FALSE(results[1]);
    EXPECT_EQ(results[0]->front()->text(), helloText);
    EXPECT_EQ(results[2]->front()->text(), goodByeText);
    // A batch reports its states once for all files together, and a missing file among them does
    // not keep it from finishing.
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                                       TranscriptionState::finished}));
}

namespace {

// The mel stage, watching which input (told by its first sample) runs when; input 3 fails.
class WatchingExtractor : public FeatureExtractor {
public:
    // One entry when an input enters the stage and one when it leaves, in the order in which that
    // happened. The test reads from this list which inputs overlapped.
    struct Event {
        int input;
        bool start;
    };

    std::shared_ptr<FeatureExtractorOutputType> logMelSpectrogram(std::shared_ptr<const AudioProcessorOutputType> audio,
                                                                  std::stop_token stop) override {
        // Recovers the input's index from its marker: input 3 is marked 0.4, and 0.4 * 10 rounds
        // to 4, less 1 is 3. Rounding is needed because tenths are not exact in floating point,
        // and cutting off the fraction could give the index below.
        const int input = static_cast<int>(std::lround(multiArrayOf(audio.get())->value(0) * 10.0f)) - 1;
        {
            // The lock covers only the bookkeeping. The inner block ends before the real work
            // starts, otherwise the inputs would run one after the other and could never overlap.
            std::unique_lock lock(mutex_);
            events.push_back({input, true});
            ++inFlight;
            largestInFlight = std::max(largestInFlight, inFlight);
            changed_.notify_all();
            // The first two inputs wait for each other: they can only meet when they run together.
            if (input < 2) changed_.wait_for(lock, std::chrono::seconds(5), [&] { return started(0) && started(1); });
        }
        std::shared_ptr<FeatureExtractorOutputType> features;
        // The failure is held back until the end of the input has been recorded. Leaving directly
        // would keep `inFlight` one too high and leave the input without an end event, which the
        // check of the batches relies on.
        std::exception_ptr failure;
        try {
            if (input == 3) throw WhisperError(WhisperError::Kind::audioProcessingFailed, "input 3 is marked to fail");
            features = FeatureExtractor::logMelSpectrogram(std::move(audio), stop);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        events.push_back({input, false});
        --inFlight;
        if (failure) std::rethrow_exception(failure);
        return features;
    }

    // Written under the mutex while a run is going on, and read by the test without it once the
    // run has returned.
    std::vector<Event> events;
    int inFlight = 0;
    int largestInFlight = 0;

private:
    // Call with `mutex_` held; the wait above evaluates its condition under the lock.
    bool started(int input) const {
        return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.input == input && e.start; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace

TEST_F(EngineTranscription, BatchesRunTogetherKeepOrderAndFailAlone) {
    auto watching = std::make_shared<WatchingExtractor>();
    AuralexConfig config = testsupport::quietConfig();
    config.modelFolder = folder.string();
    config.featureExtractor = watching;
    Auralex engine(config);

    const double tones[] = {testsupport::rowHello, testsupport::rowGoodBye, testsupport::rowParenthesis, testsupport::rowHello,
                            testsupport::rowGoodBye};
    const std::string texts[] = {helloText, goodByeText, parenthesisText, helloText, goodByeText};
    std::vector<std::vector<float>> arrays;
    // The markers run from 0.1 to 0.5. They start above zero so that an unmarked array, whose
    // first sample is 0, is not taken for input 0.
    for (int k = 0; k < 5; ++k) arrays.push_back(toneArray(tones[k], 4, 0.1f * static_cast<float>(k + 1)));
    // In samples, one second apart: array 4 is placed at 64000 / 16000 = 4 s.
    const std::vector<int64_t> offsets = {0, 16000, 32000, 48000, 64000};

    // Two workers run at a time, so both callbacks below can be entered together.
    std::mutex mutex;
    std::set<int64_t> windowIds;
    std::map<int64_t, std::vector<float>> segmentStarts; // by the seek of the segments
    engine.setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
        std::lock_guard lock(mutex);
        for (const auto& segment : segments) segmentStarts[segment.seek].push_back(segment.start);
    });
    // Every array gets options with two workers, which splits the five arrays into batches of two,
    // two and one.
    const auto results = engine.transcribeSampleArraysWithOptions(
        arrays, std::vector<std::optional<DecodingOptions>>(5, options(2)), offsets, [&](const TranscriptionProgress& progress) {
            std::lock_guard lock(mutex);
            windowIds.insert(progress.windowId);
            return std::optional<bool>();
        });

    ASSERT_EQ(results.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        const auto* success = std::get_if<Auralex::Results>(&results[k]);
        // Only the marked input may fail, and it keeps its place: `get_if` gives null because this
        // entry holds an exception. Input 2 from the same batch and input 4 from the next one must
        // still succeed.
        if (k == 3) {
            EXPECT_EQ(success, nullptr);
            continue;
        }
        ASSERT_NE(success, nullptr) << k;
        EXPECT_EQ(success->front()->text(), texts[k]) << k;
    }
    EXPECT_EQ(watching->largestInFlight, 2);
    // Batches 2/2/1: every input of a batch ends before any input of the next one starts.
    const int batchOf[] = {0, 0, 1, 1, 2};
    const int batchSize[] = {2, 2, 1};
    int endedIn[] = {0, 0, 0}; // inputs of each batch that have ended so far
    std::vector<int> started;
    for (const auto& event : watching->events) {
        const int batch = batchOf[event.input];
        if (!event.start) {
            ++endedIn[batch];
            continue;
        }
        // An input of a later batch may start only when the batch before it is complete: input 2
        // needs `endedIn[0]` to be 2. The first batch has none before it, and the test for 0 also
        // keeps the index from going below zero.
        started.push_back(event.input);
        EXPECT_TRUE(batch == 0 || endedIn[batch - 1] == batchSize[batch - 1])
            << "input " << event.input << " started early";
    }
    // Within a batch the order of the starts is left to the threads, so the inputs are sorted
    // before they are compared. The comparison shows that each one came through the stage exactly
    // once.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
    // Progress carries the position of the array in the batch as its window id. Array 4 reports
    // under 4, array 3 fails before it has any progress to report, and there is no array 5.
    EXPECT_TRUE(windowIds.count(4));
    EXPECT_FALSE(windowIds.count(3));
    EXPECT_FALSE(windowIds.count(5));
    // Segments reach the engine's callback moved by their array's offset, seek and times alike; the
    // script's second segment (10 s into a 4 s array) is held at the array's end, 8 s on the timeline.
    ASSERT_TRUE(segmentStarts.count(64000));
    EXPECT_EQ(segmentStarts[64000], (std::vector<float>{4.0f, 8.0f}));
}

TEST_F(EngineTranscription, UnbalancedBatchesGiveOneFailure) {
    auto engine = loadedEngine();
    const std::vector<std::vector<float>> arrays(2, std::vector<float>(16000, 0.0f));
    // Both cases use two arrays, first with three options and then with a single offset.
    const std::vector<std::pair<std::vector<Auralex::ItemResult>, std::string>> cases = {
        {engine->transcribeSampleArraysWithOptions(arrays, std::vector<std::optional<DecodingOptions>>(3)),
         "The number of audio arrays and decoding options must be balanced."},
        {engine->transcribeSampleArraysWithOptions(arrays, std::vector<std::optional<DecodingOptions>>(2),
                                                   std::vector<int64_t>{0}),
         "The number of audio arrays and seek offset indexes must be balanced."},
    };
    for (const auto& [results, message] : cases) {
        // The lists don't fit together, so no array can be blamed: there is one failure for the
        // whole call, not one for each array.
        ASSERT_EQ(results.size(), 1u);
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(results[0]));
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::transcriptionFailed);
            EXPECT_EQ(error.message(), message);
        }
    }
    // Nothing to do is no failure: the result is simply empty.
    EXPECT_TRUE(engine->transcribeSampleArrays({}, options(2)).empty());
}

TEST_F(EngineTranscription, LongAudioIsChunkedAtSilencesOntoItsOwnTimeLine) {
    auto engine = loadedEngine();
    // Forty seconds, more than the 480000 samples (30 s) of one window, so the audio has to be
    // cut.
    std::vector<float> samples(40 * 16000, 0.0f);
    testsupport::addTone(samples, testsupport::rowHello, 0, 2);
    testsupport::addTone(samples, testsupport::rowGoodBye, 26, 28);
    testsupport::addTone(samples, testsupport::rowGoodBye, 2, 26, 0.004); // a hum below the detector's threshold

    // What each chunk gives on its own, moved to where the chunk lies.
    const auto chunks = VADAudioChunker().chunkAll(samples, 480000, options(std::nullopt, true));
    ASSERT_GE(chunks.size(), 2u);
    std::vector<std::vector<TranscriptionSegment>> expected;
    for (const AudioChunk& chunk : chunks) {
        // Has to run before the callback below is installed: these runs pass no callback of their
        // own, so their segments would go to the engine's and fail the test.
        auto segments = engine->transcribeSamples(chunk.audioSamples).front()->segments();
        shiftSegments(segments, chunk.seekOffsetIndex);
        expected.push_back(segments);
    }

    std::mutex mutex;
    std::vector<TranscriptionSegment> delivered;
    std::set<int64_t> windowIds;
    // Must never be called: a callback handed over with the run takes the place of the engine's
    // own.
    engine->setSegmentDiscoveryCallback([](const std::vector<TranscriptionSegment>&) { ADD_FAILURE() << "the caller's callback is given"; });
    DecodingOptions chunking = options(std::nullopt, true);
    // The expected chunks were made from options without this line; clipping from 0 onwards must
    // not change where the audio is cut.
    chunking.clipTimestamps = {0};
    const auto results = engine->transcribeSamples(
        samples, chunking,
        [&](const TranscriptionProgress& progress) {
            std::lock_guard lock(mutex);
            windowIds.insert(progress.windowId);
            return std::optional<bool>();
        },
        [&](const std::vector<TranscriptionSegment>& segments) {
            std::lock_guard lock(mutex);
            delivered.insert(delivered.end(), segments.begin(), segments.end());
        });
    ASSERT_EQ(results.size(), chunks.size());
    std::vector<TranscriptionSegment> all;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(results[i]->segments(), expected[i]) << i;
        // The offset counts samples and the result's time counts seconds, so an offset of 160000
        // would read 10 s.
        EXPECT_EQ(results[i]->seekTime(), static_cast<float>(chunks[i].seekOffsetIndex) / 16000.0f) << i;
        all.insert(all.end(), expected[i].begin(), expected[i].end());
    }
    // Guards the comparisons above: if every chunk lay at 0, a missing shift would go unnoticed.
    EXPECT_GT(chunks[1].seekOffsetIndex, 0);
    // Chunks may deliver their segments in any order, so these are put back on the time line by
    // their seek.
    std::sort(delivered.begin(), delivered.end(), [](const auto& a, const auto& b) { return a.seek < b.seek; });
    EXPECT_EQ(starts(delivered), starts(all));
    // Each chunk reports its progress under an id of its own.
    EXPECT_EQ(windowIds.size(), chunks.size());

    // Up to one window nothing is chunked, and without options never.
    engine->setSegmentDiscoveryCallback(nullptr);
    // Exactly one window long, the greatest length that is not cut. A result that comes from no
    // chunk has no seek time.
    const std::vector<float> window(samples.begin(), samples.begin() + 480000);
    EXPECT_EQ(engine->transcribeSamples(window, options(std::nullopt, true)).front()->seekTime(), std::nullopt);
    EXPECT_EQ(engine->transcribeSamples(samples).size(), 1u);
}

TEST_F(EngineTranscription, AnEngineDetectorCutsTheChunks) {
    // Quiet means below 0.3 here, far above what the energy detector counts as silence.
    class LoudnessDetector : public VoiceActivityDetector {
    public:
        LoudnessDetector() : VoiceActivityDetector(16000, 1600, 0) {}
        std::vector<bool> voiceActivity(const std::vector<float>& samples) const override {
            ++calls;
            // Rounded up, so that a last incomplete frame gets its flag too: 640000 samples give
            // 400 flags, 640001 give 401.
            std::vector<bool> flags((samples.size() + 1599) / 1600, false);
            // A single loud sample is enough to make the whole frame of 1600 samples, a tenth of a
            // second, count as voice.
            for (std::size_t i = 0; i < samples.size(); ++i) flags[i / 1600] = flags[i / 1600] || std::fabs(samples[i]) > 0.3f;
            return flags;
        }
        // Mutable because the method that counts is const, and atomic so that calls from several
        // threads are not lost.
        mutable std::atomic<int> calls{0};
    };
    auto engine = loadedEngine();
    auto detector = std::make_shared<LoudnessDetector>();
    engine->setVoiceActivityDetector(detector);
    std::vector<float> samples(40 * 16000, 0.0f);
    testsupport::addTone(samples, testsupport::rowHello, 0, 20);
    // At 0.1 this stretch is below the limit of 0.3 and is the only quiet one for this detector.
    testsupport::addTone(samples, testsupport::rowHello, 20, 22, 0.1);
    testsupport::addTone(samples, testsupport::rowHello, 22, 40);
    const auto results = engine->transcribeSamples(samples, options(std::nullopt, true));
    EXPECT_GT(detector->calls.load(), 0);
    ASSERT_EQ(results.size(), 2u);
    // The cut falls in the middle of the quiet stretch from 20 s to 22 s, at sample 336000.
    EXPECT_EQ(results[1]->seekTime(), 21.0f);
}

TEST_F(EngineTranscription, ProgressIsRenewedWhenFinishedOrCancelled) {
    auto engine = loadedEngine();
    // Kept from before the run, because the engine puts a new object in its place when the run
    // ends. The old one can then still be asked how it finished.
    const auto before = engine->progress();
    engine->transcribeSamples(toneArray(testsupport::rowParenthesis, 2));
    EXPECT_EQ(before->childCount(), 1u);
    EXPECT_TRUE(before->isFinished());
    EXPECT_NE(engine->progress(), before);

    std::stop_source cancelled;
    // The stop is requested before the run starts, so the outcome does not depend on timing.
    cancelled.request_stop();
    const auto current = engine->progress();
    current->setTotalUnitCount(5);
    EXPECT_THROW(engine->transcribeSamples(toneArray(testsupport::rowParenthesis, 2), std::nullopt, {}, {}, cancelled.get_token()),
                 platform::CancellationError);
    // A cancelled run renews the progress just like a finished one, so the next run does not start
    // with the children or the unit count of this one.
    EXPECT_NE(engine->progress(), current);
    EXPECT_EQ(engine->progress()->childCount(), 0u);

    // A cancelled batch fails item by item; a cancelled chunked run fails as a whole.
    const auto batch = engine->transcribeSampleArraysWithResults({toneArray(testsupport::rowHello, 1)}, std::nullopt, {},
                                                                  cancelled.get_token());
    // The call itself returns normally; the cancellation is found in the item's own place as an
    // exception.
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(batch[0]));
    // Longer than one window, so that the run takes the path through the chunks; the content does
    // not matter, as it is never transcribed to the end.
    std::vector<float> longAudio(40 * 16000, 0.0f);
    EXPECT_THROW(engine->transcribeSamples(longAudio, options(std::nullopt, true), {}, {}, cancelled.get_token()),
                 platform::CancellationError);
}
