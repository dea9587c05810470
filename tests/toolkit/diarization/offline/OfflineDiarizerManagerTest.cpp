/*
 * Runs the offline diarizer manager end to end and checks its segments, errors, log messages and
 * model handling. Synthetic voices are laid out at known turn times, processed, and scored against
 * those same times. Tests built on readyManager install models directly and fix the clustering
 * seed, while those on HubFixture let the manager download from a local server through a
 * process-wide base URL that is set before preparation and reset afterwards. Log messages are the
 * evidence for steps the result does not show, so a log sink has to exist before the call it
 * observes.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "platform/audio/WavWriter.h"
#include "platform/dispatch/Cancellation.h"
#include "tests/support/DiarizationScorer.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "testing/Voices.h"
#include "tests/toolkit/diarization/offline/OfflineModels.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/OfflineDiarizerManager.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

// Initialised together with the statics that register the tests, so it has run before a test body
// starts; HubFixture asserts it before talking to its local server.
const bool kProxiesCleared = testsupport::clearProxyEnvironment();

// Audio and ground truth share one time axis in seconds, with 16000 samples to the second.
struct Recording {
    std::vector<float> samples;
    std::vector<testsupport::ScoredSegment> reference;
};

// A seeded conversation: turns of 2-8 s by a speaker other than the last one, pauses of 0.3-1.5 s
// between them, or, with `overlapping`, every turn starting 0.3-0.9 s before the previous one ends.
Recording conversation(const std::vector<double>& pitches, double seconds, bool overlapping, std::uint32_t seed) {
    // The same seed repeats the same draws within one build. At least two pitches are needed,
    // since each turn must go to a voice other than the last.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> turn(2.0, 8.0), pause(0.3, 1.5), overlap(0.3, 0.9);
    Recording recording;
    double t = 0.5;
    // An index no speaker can have, so the first turn is free to pick any voice.
    std::size_t last = pitches.size();
    while (true) {
        std::size_t speaker;
        // Draws again until the voice changes; two neighbouring turns by one speaker would blur
        // the turn borders that the reference records.
        do speaker = std::uniform_int_distribution<std::size_t>(0, pitches.size() - 1)(random);
        while (speaker == last);
        // The last turn is cut at the end of the recording. After a cut, the next start lies less
        // than 1 s before the end or beyond it, so the check below ends the loop. With 30 s and a
        // cut turn, an overlap of 0.6 s gives t = 29.4 and at most 0.6 s left.
        const double end = std::min(seconds, t + turn(random));
        if (end - t < 1.0) break;
        testsupport::addVoice(recording.samples, pitches[speaker], t, end);
        // Reference labels are letters by pitch index, 0 giving "A", whereas the diarizer uses
        // names such as "S1"; scoring therefore has to match speakers by time and not by label.
        recording.reference.push_back({std::string(1, static_cast<char>('A' + speaker)), t, end});
        last = speaker;
        // An overlap of at most 0.9 s against uncut turns of at least 2 s keeps time moving
        // forward by 1.1 s or more per turn, and keeps a third voice from reaching back into the
        // first turn.
        t = overlapping ? end - overlap(random) : end + pause(random);
    }
    // Fixes the length whatever the last turn was: 300 s gives 4,800,000 samples, with silence
    // filling a gap at the end.
    recording.samples.resize(static_cast<std::size_t>(seconds * 16000), 0.0f);
    return recording;
}

std::vector<testsupport::ScoredSegment> hypothesis(const DiarizationResult& result) {
    std::vector<testsupport::ScoredSegment> segments;
    for (const auto& s : result.segments) segments.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return segments;
}

std::size_t speakerCount(const DiarizationResult& result) {
    std::set<std::string> speakers;
    for (const auto& s : result.segments) speakers.insert(s.speakerId);
    return speakers.size();
}

// Sums the overlap of neighbouring turns and divides it by the summed turn lengths, so doubly
// spoken time counts twice below the line. Turns at 0.5-5.5 s and 5.0-10.0 s give 0.5 / 10 = 0.05.
// Comparing neighbours is enough because conversation never lets three turns meet.
double overlapShare(const Recording& recording) {
    double overlapped = 0, speech = 0;
    for (std::size_t i = 0; i < recording.reference.size(); ++i) {
        speech += recording.reference[i].end - recording.reference[i].start;
        if (i > 0) overlapped += std::max(0.0, recording.reference[i - 1].end - recording.reference[i].start);
    }
    return overlapped / speech;
}

// A fake model hub serving the diarizer repository, with the toolkit pointed at it.
class HubFixture : public ::testing::Test {
protected:
    // The repository is staged before the server starts on it, and the base URL can be set only
    // after the start, when the server knows its address. A fatal failure here skips the test
    // body.
    void SetUp() override {
        ASSERT_TRUE(kProxiesCleared);
        testsupport::stageOfflineRepository(hub_.path());
        testsupport::FakeRepositoryServer::Options options;
        options.root = hub_.path();
        server_ = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server_->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        ModelRegistry::setBaseURL(server_->baseURL());
    }
    // The base URL is shared by the whole process, so leaving it set would point later tests at a
    // stopped server. GoogleTest calls this even when SetUp failed.
    void TearDown() override { ModelRegistry::resetBaseURL(); }
    // A running total, so tests take a snapshot and compare: an equal value means nothing was
    // fetched in between, a greater one means a download took place.
    std::size_t fileRequests() const { return server_->stats()["files"].get<std::size_t>(); }

    // Destruction runs in reverse order: the server goes first, and the folder it serves is
    // removed after it.
    testsupport::TempDir hub_, root_;
    testsupport::ScopedEnv noToken_{"HF_TOKEN", std::nullopt};
    std::unique_ptr<testsupport::FakeRepositoryServer> server_;
};

// Installing the models up front keeps process from preparing them itself, which would need the
// hub. The fixed k-means seed keeps the clustering start the same from run to run. The
// configuration is taken by value, so callers may change theirs afterwards.
std::unique_ptr<OfflineDiarizerManager> readyManager(OfflineDiarizerConfig config = {}) {
    auto manager = std::make_unique<OfflineDiarizerManager>(std::move(config));
    manager->initializeWithModels(testsupport::offlineModels());
    manager->setKMeansSeed(7);
    return manager;
}

} // namespace

TEST(OfflineDiarizationTest, TwoAndThreeVoicesWithinThreePercent) {
    struct Case {
        std::vector<double> pitches;
        std::uint32_t seed;
    };
    for (const Case& c : {Case{{110, 260}, 1}, Case{{110, 260, 520}, 2}}) {
        const Recording recording = conversation(c.pitches, 300, false, c.seed);
        auto manager = readyManager();
        const DiarizationResult result = manager->process(recording.samples);
        const auto score = testsupport::scoreDiarization(recording.reference, hypothesis(result));
        // At 3 percent, about 9 s of error would be allowed if all 300 s were speech; the pauses
        // make the real allowance smaller.
        EXPECT_LE(score.errorRate(), 0.03) << c.pitches.size() << " voices: missed " << score.missed << " s, false alarm "
                                           << score.falseAlarm << " s, confusion " << score.confusion << " s";
        EXPECT_EQ(speakerCount(result), c.pitches.size());
        ASSERT_TRUE(result.speakerDatabase);
        EXPECT_EQ(result.speakerDatabase->size(), c.pitches.size());
        for (const auto& [speaker, embedding] : *result.speakerDatabase) EXPECT_EQ(embedding.size(), 256u) << speaker;
        ASSERT_TRUE(result.timings);
        const PipelineTimings& t = *result.timings;
        // The samples are handed over in memory, so this stage is exactly zero; the processFile
        // test expects a positive value instead.
        EXPECT_EQ(t.audioLoadingSeconds, 0.0);
        EXPECT_GE(t.postProcessingSeconds, 0.0);
        EXPECT_GT(t.segmentationSeconds, 0.0);
        // Inference covers segmentation, embedding and clustering. Loading, model compilation and
        // post-processing count only in the overall total checked next.
        EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, t.speakerClusteringSeconds + (t.embeddingExtractionSeconds + t.segmentationSeconds));
        EXPECT_DOUBLE_EQ(t.totalProcessingSeconds, t.audioLoadingSeconds + t.modelCompilationSeconds + t.segmentationSeconds +
                                                       t.embeddingExtractionSeconds + t.speakerClusteringSeconds +
                                                       t.postProcessingSeconds);
        for (std::size_t i = 1; i < result.segments.size(); ++i)
            EXPECT_LE(result.segments[i - 1].endTimeSeconds, result.segments[i].startTimeSeconds); // exclusive
    }
}

TEST(OfflineDiarizationTest, OverlappingVoicesWithinFifteenPercent) {
    const Recording recording = conversation({110, 260, 520}, 300, true, 3);
    // Guards the input before judging the output: turns average 5 s and overlaps 0.6 s, so a share
    // near 0.12 is expected and 0.07 to 0.13 accepted. Outside that range the error bound below
    // would measure a different task.
    ASSERT_NEAR(overlapShare(recording), 0.1, 0.03);
    const DiarizationResult result = readyManager()->process(recording.samples);
    const auto score = testsupport::scoreDiarization(recording.reference, hypothesis(result));
    // A timeline that names one voice at a time misses the second voice of each overlap, which at
    // a share of 0.1 already costs about 0.1.
    EXPECT_LE(score.errorRate(), 0.15) << "missed " << score.missed << " s, false alarm " << score.falseAlarm
                                       << " s, confusion " << score.confusion << " s";
    EXPECT_EQ(speakerCount(result), 3u);
}

TEST(OfflineDiarizationTest, AnExactSpeakerCountIsHonoured) {
    const Recording recording = conversation({110, 260, 520}, 120, false, 4);
    testsupport::ScopedLogSink log;
    // Three voices are present but two speakers are requested, so the count cannot come out right
    // by chance; the log line confirms that a second clustering produced it.
    const DiarizationResult result = readyManager(OfflineDiarizerConfig().withSpeakerCount(2))->process(recording.samples);
    EXPECT_EQ(speakerCount(result), 2u);
    EXPECT_TRUE(log->contains("re-clustering to 2"));
}

TEST(OfflineDiarizationTest, SilenceAndEmptyAudioFindNoSpeech) {
    auto manager = readyManager();
    // No samples at all and 12 s of zeros, 192,000 samples, must end in the same error kind and
    // not in an empty result.
    for (const std::size_t samples : {std::size_t(0), std::size_t(16000 * 12)}) {
        try {
            manager->process(std::vector<float>(samples, 0.0f));
            ADD_FAILURE() << "no error for " << samples << " samples";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected) << samples;
        }
    }
}

TEST(OfflineDiarizationTest, ExportsTheEmbeddingsOrFailsTheRun) {
    testsupport::TempDir dir;
    OfflineDiarizerConfig config;
    config.export_.embeddingsPath = (dir / "embeddings.json").string();
    const Recording recording = conversation({110, 260}, 40, false, 5);
    // readyManager receives a copy of the configuration, so the new path set further down does not
    // touch this run.
    const auto result = readyManager(config)->process(recording.samples);
    EXPECT_FALSE(result.segments.empty());
    std::ifstream in(dir / "embeddings.json");
    const auto json = nlohmann::json::parse(in);
    // Without this check an empty export would pass, because the loop over its rows would not run.
    ASSERT_FALSE(json.empty());
    for (const auto& row : json) EXPECT_GE(row["cluster"].get<int>(), 0);

    // The parent folder does not exist. The same recording was diarized successfully above, so the
    // error comes from the export, and the caller gets no result without its file.
    config.export_.embeddingsPath = (dir / "missing" / "embeddings.json").string();
    EXPECT_THROW(readyManager(config)->process(recording.samples), OfflineDiarizationError);
}

TEST(OfflineDiarizationTest, ConcurrentRunsKeepTheirModelsWhileNewOnesAreInstalled) {
    const Recording recording = conversation({110, 260}, 30, false, 6);
    auto manager = readyManager();
    const auto models = testsupport::offlineModels();
    std::atomic<bool> running = true;
    // Keeps replacing the installed models with the same set while the runs below are in progress;
    // a run has to hold on to the models it started with.
    std::thread installer([&] {
        while (running) manager->initializeWithModels(models);
    });
    // Sized before the threads start and not resized later, so each thread can write its own
    // element without a lock.
    std::vector<std::size_t> counts(2);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < counts.size(); ++i)
        runs.emplace_back([&, i] { counts[i] = speakerCount(manager->process(recording.samples)); });
    // The runs are joined before the flag is cleared, so installation goes on for their whole
    // length. Clearing it has to precede the installer's join, which would otherwise wait forever.
    for (auto& run : runs) run.join();
    running = false;
    installer.join();
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 2}));
}

TEST(OfflineDiarizationTest, InvalidConfigurationFailsBeforeAnyModelWork) {
    OfflineDiarizerConfig config;
    // One more than the 32 at which the embedding extractor caps its batch. The extractor clamps
    // such a value, but the manager rejects it.
    config.embedding.batchSize = 33;
    OfflineDiarizerManager manager(config);
    try {
        // The samples are not zero, and no models were installed: the absence of models afterwards
        // shows that validation came before preparation.
        manager.process(std::vector<float>(16000, 0.1f));
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::invalidBatchSize);
    }
    EXPECT_FALSE(manager.models());
}

TEST_F(HubFixture, TheFirstRunPreparesTheModelsOnce) {
    // Redirects the default data folder into the temporary one, since this test passes no folder
    // of its own to the manager.
    testsupport::ScopedEnv data("XDG_DATA_HOME", root_.path().string());
    testsupport::ScopedLogSink log;
    OfflineDiarizerManager manager;
    const Recording recording = conversation({110, 260}, 30, false, 8);
    EXPECT_EQ(speakerCount(manager.process(recording.samples)), 2u);
    EXPECT_TRUE(fs::exists(root_ / "Sonexa" / "Models" / "speaker-diarization" / "Embedding.mlmodelc"));
    EXPECT_TRUE(log->contains("Segmentation model prewarmed in "));
    EXPECT_TRUE(log->contains("Embedding stack prewarmed in "));
    // Taken after the first run has downloaded everything it needs; neither the second run nor the
    // explicit preparation may add to it.
    const auto requests = fileRequests();
    EXPECT_GT(requests, 0u);
    manager.process(recording.samples);
    manager.prepareModels();
    EXPECT_EQ(fileRequests(), requests);
    // Two calls follow the first run, and just one of them may report the skip.
    EXPECT_EQ(log->count("Offline diarizer models already prepared; skipping load"), 1u);
}

TEST_F(HubFixture, AForcedReloadReplacesOnlyTheDiarizerFolder) {
    OfflineDiarizerManager manager;
    const fs::path base = root_ / "models";
    manager.prepareModels(base);
    const auto requests = fileRequests();
    // Two marker files, one beside the diarizer folder and one inside it, show how far the purge
    // reaches.
    testsupport::writeFile(base / "other-repository" / "keep.txt", "kept");
    testsupport::writeFile(base / "speaker-diarization" / "stale.txt", "stale");
    // A roundabout spelling of base, through a folder "sub" that the test never creates; the
    // reload must still act on base itself.
    manager.prepareModels(root_ / "models" / "." / "sub" / "..", true);
    EXPECT_TRUE(fs::exists(base / "other-repository" / "keep.txt"));
    EXPECT_FALSE(fs::exists(base / "speaker-diarization" / "stale.txt"));
    EXPECT_TRUE(fs::exists(base / "speaker-diarization" / "Segmentation.mlmodelc"));
    EXPECT_GT(fileRequests(), requests);
    EXPECT_TRUE(manager.models());
}

TEST_F(HubFixture, AFailedLoadPurgesOnceAndLoadsOnceMore) {
    const fs::path base = root_ / "models";
    OfflineDiarizerManager manager;
    manager.prepareModels(base);
    const auto requests = fileRequests();
    // A damaged parameters file is the manager's to repair: the toolkit's load does not read it.
    testsupport::writeFile(base / "speaker-diarization" / "plda-parameters.json", "{\"tensors\": []}");
    testsupport::ScopedLogSink log;
    // A new manager is needed, because one that already holds models would skip the load and not
    // notice the damaged file.
    OfflineDiarizerManager fresh;
    fresh.prepareModels(base);
    EXPECT_EQ(log->count("Initial offline diarizer model load failed: Processing failed: Failed to decode PLDA psi parameters"), 1u);
    EXPECT_EQ(log->count("Attempting fallback download and compilation"), 1u);
    EXPECT_EQ(log->count("Fallback download + compile completed in "), 1u);
    EXPECT_GT(fileRequests(), requests);
    // The damaged file had no psi values, so 128 of them prove that it was fetched anew.
    EXPECT_EQ(fresh.models()->pldaPsi, std::vector<double>(128, 10.0));

    // A corrupt model is repaired by the download layer's own purge: one purge, one reload, and
    // no second purge on top.
    const auto initialFailures = log->count("Initial offline diarizer model load failed");
    // The temporary stream closes at the end of the statement, so the truncated weights are on
    // disk before the next load.
    std::ofstream(base / "speaker-diarization" / "Embedding.mlmodelc" / "weights" / "weight.bin", std::ios::trunc) << "broken";
    const auto beforeRepair = fileRequests();
    OfflineDiarizerManager repaired;
    repaired.prepareModels(base);
    EXPECT_EQ(log->count("First load failed: "), 1u);
    // The manager's own failure message must not appear again; the count is compared with the
    // earlier one because the sink has been collecting since the first repair.
    EXPECT_EQ(log->count("Initial offline diarizer model load failed"), initialFailures);
    EXPECT_GT(fileRequests(), beforeRepair);
    EXPECT_TRUE(repaired.models());

    // When the repeat fails too, its error is thrown and the installed models stay.
    server_->addRule({"*", 404, "json", -1, 0});
    testsupport::writeFile(base / "speaker-diarization" / "plda-parameters.json", "{}");
    // Holding the old model across the call keeps its address from being reused, so equality below
    // means the very same object is still installed.
    const auto before = fresh.models()->segmentationModel;
    EXPECT_THROW(fresh.prepareModels(base, true), std::exception);
    EXPECT_EQ(fresh.models()->segmentationModel, before);
    EXPECT_TRUE(log->contains("Fallback offline diarizer model load failed: "));
}

TEST(OfflineDiarizationTest, FilesAreConvertedAndTheirTemporaryCopyRemoved) {
    // Two folders are used because the emptiness checks cover all of TMPDIR; the input file in the
    // same place would make them fail.
    testsupport::TempDir temporary, dir;
    testsupport::ScopedEnv tmp("TMPDIR", temporary.path().string());
    const Recording recording = conversation({110, 260}, 30, false, 9);
    // At 48 kHz stereo, so the conversion does real work.
    std::vector<float> frames;
    // Every sample is written for three frames and both channels: 30 s becomes 480,000 x 3 =
    // 1,440,000 frames, or 2,880,000 floats. The writer takes the frame count, hence the division
    // by 2.
    for (std::size_t i = 0; i < recording.samples.size() * 3; ++i) {
        const float v = recording.samples[i / 3];
        frames.push_back(v);
        frames.push_back(v);
    }
    const auto file = dir / "meeting.wav";
    platform::WavWriter::writeFile(file, frames.data(), frames.size() / 2, 48000, 2);
    const auto result = readyManager()->processFile(file);
    EXPECT_EQ(speakerCount(result), 2u);
    EXPECT_GT(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_TRUE(fs::is_empty(temporary.path()));

    // The unwritable export makes the run fail after the file has been converted, so the cleanup
    // is checked on the error path too.
    OfflineDiarizerConfig tooLong;
    tooLong.export_.embeddingsPath = (dir / "missing" / "e.json").string();
    EXPECT_THROW(readyManager(tooLong)->processFile(file), OfflineDiarizationError);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    EXPECT_THROW(readyManager()->processFile(dir / "absent.wav"), std::exception);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

TEST(OfflineDiarizationTest, ACancelledRunStops) {
    std::stop_source stop;
    // Stopped before the run begins, so the outcome does not depend on timing.
    stop.request_stop();
    const Recording recording = conversation({110, 260}, 30, false, 10);
    EXPECT_THROW(readyManager()->process(recording.samples, stop.get_token()), platform::CancellationError);
}

TEST(OfflineDiarizationTest, OneEmbeddingIsOneSpeaker) {
    testsupport::ScopedLogSink log;
    const auto result = readyManager()->process(testsupport::voice(260, 3.0));
    // A single voice of 3 s yields one embedding, so there is nothing to compare it with; it must
    // still become a speaker with one segment.
    EXPECT_TRUE(log->contains("Clustering will use 1/1 embeddings (NaN filtered)"));
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].speakerId, "S1");
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.0, 0.05);
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 3.0, 0.05);
}

TEST(OfflineDiarizationTest, PrewarmFailuresOnlyReachTheDebugLog) {
    testsupport::ScopedLogSink log;
    OfflineDiarizerManager manager;
    auto models = testsupport::offlineModels();
    manager.initializeWithModels(models);
    EXPECT_FALSE(log->contains("prewarmed in"));
    // Installing models did not prewarm them, so the call below is the first attempt. The wrong
    // model makes the segmentation step fail, yet nothing is thrown and the embedding step still
    // runs.
    models.segmentationModel = testsupport::offlineModel("Embedding"); // takes no "audio"
    manager.prewarm(models);
    EXPECT_TRUE(log->contains("Segmentation prewarm skipped: "));
    EXPECT_TRUE(log->contains("Embedding stack prewarmed in "));
}
