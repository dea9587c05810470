/*
 * Drives AudioStreamTranscriber without a microphone or a model. A fake processor holds audio
 * pushed by the test, a scripted step answers each transcription pass from a queue, and a harness
 * wires both into a configuration and records each state change. Some tests call single passes
 * directly; others run the blocking loop on a second thread, wait for a state, push audio and then
 * stop or join. Data reached from both threads is guarded by mutexes or atomics, and the script's
 * calls are read without a lock only where no loop is running.
 */
#include "engine/core/audio/AudioStreamTranscriber.h"

#include "LogCapture.h"
#include "tests/support/Polling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

namespace {

using auralex::AudioStreamTranscriber;
using auralex::DecodingOptions;
using auralex::TranscriptionProgress;
using auralex::TranscriptionResult;
using auralex::TranscriptionSegment;
using State = AudioStreamTranscriber::State;

// An audio processor whose "capture" is fed by the test: push() appends and calls the buffer
// callback, as a real capture thread does.
class FakeProcessor : public auralex::AudioProcessing {
public:
    // Adds one energy value per call, however many samples it brings. The samples are stored
    // before the callback runs, so the callback finds them already in the buffer.
    void push(std::size_t count, float level, float relativeEnergy) {
        SampleCallback callback;
        std::vector<float> samples(count, level);
        {
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), samples.begin(), samples.end());
            energies_.push_back(relativeEnergy);
            // The callback is copied under the lock and called after it is released. It can come
            // back into this object, for instance to purge audio, and locking this non-recursive
            // mutex twice on one thread would be an error.
            callback = callback_;
        }
        // No callback is set until a capture starts, so tests may push first and then run a pass
        // by hand.
        if (callback) callback(samples);
    }
    std::vector<float> audioSamples() const override { std::lock_guard lock(mutex_); return samples_; }
    void purgeAudioSamples(int64_t keep) override {
        std::lock_guard lock(mutex_);
        // Keeps the newest samples and drops from the front: with 64000 held and keep at 40000,
        // the first 24000 go. A keep at or above the size changes nothing, and it must not be
        // negative. The energies are left as they are.
        if (keep < int64_t(samples_.size())) samples_.erase(samples_.begin(), samples_.end() - keep);
    }
    std::vector<float> relativeEnergy() const override { std::lock_guard lock(mutex_); return energies_; }
    int64_t relativeEnergyWindow() const override { return 20; }
    void setRelativeEnergyWindow(int64_t) override {}
    void startLiveCapture(std::optional<uint32_t>, SampleCallback callback) override {
        // Thrown before anything is counted or stored, so a failed start leaves starts at 0 and no
        // callback behind.
        if (failStart) throw std::runtime_error("no microphone");
        std::lock_guard lock(mutex_);
        ++starts;
        callback_ = std::move(callback);
    }
    std::shared_ptr<auralex::CaptureStream> startLiveCaptureStream(std::optional<uint32_t>) override { return nullptr; }
    void pauseLiveCapture() override {}
    // Counts the call and nothing more. The callback stays set, so a push after a stop would still
    // reach it.
    void stopLiveCapture() override { ++stops; }
    void resumeLiveCapture(std::optional<uint32_t>, SampleCallback) override {}
    std::shared_ptr<auralex::AudioProcessorOutputType> padOrTrimToOutput(const std::vector<float>&, int64_t, int64_t) override {
        return nullptr;
    }

    // A plain bool, so it has to be set before another thread can start a capture. The two
    // counters are atomic because the loop's thread raises them and the test's thread reads them.
    bool failStart = false;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    // Guards the samples, the energies and the callback; mutable so that the const getters can
    // lock it and return copies.
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<float> energies_;
    SampleCallback callback_;
};

// Fields not set here keep their defaults. They still count when segments are compared, which is
// why a test below sets seek on an expected segment.
TranscriptionSegment segment(float start, float end, std::string text = "x") {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    return s;
}

// A transcribe step that answers from a script and records what it was asked.
struct ScriptedTranscription {
    struct Call {
        std::size_t sampleCount;
        std::vector<float> clipTimestamps;
    };
    // One entry per pass, taken from the front. A pass that finds the queue empty fails.
    std::deque<std::vector<TranscriptionSegment>> results;
    std::vector<TranscriptionProgress> progressToReport;
    std::vector<Call> calls;
    // Guards the calls and the results, which the loop's thread changes while a test may be
    // looking.
    std::mutex mutex;

    AudioStreamTranscriber::TranscribeStep step() {
        // The step keeps a pointer to this object, so the script must stay at its address and
        // outlive any transcriber that holds the step.
        return [this](const std::vector<float>& samples, const DecodingOptions& options,
                      const AudioStreamTranscriber::DecodingCallback& callback) {
            std::vector<TranscriptionSegment> segments;
            {
                std::lock_guard lock(mutex);
                // Recorded before the queue is checked, so a pass that fails is counted as a call
                // too.
                calls.push_back({samples.size(), options.clipTimestamps});
                if (results.empty()) throw std::runtime_error("script exhausted");
                segments = results.front();
                results.pop_front();
            }
            // Runs after the lock is released, so a callback may take as long as it needs without
            // blocking a test that reads the calls.
            for (const auto& progress : progressToReport) callback(progress);
            return std::make_shared<TranscriptionResult>("", segments);
        };
    }
};

struct Harness {
    explicit Harness(int64_t required = 2, bool useVAD = false) {
        AudioStreamTranscriber::Configuration configuration;
        configuration.audioProcessor = processor;
        configuration.transcribe = script.step();
        // A constant ratio, so no pass run through the harness depends on the tokens' content.
        configuration.compressionRatio = [](const std::vector<int64_t>&) { return 1.0f; };
        configuration.requiredSegmentsForConfirmation = required;
        configuration.useVAD = useVAD;
        // The tests push energies of 0.0 and 0.9, clearly on either side of this threshold.
        configuration.silenceThreshold = 0.3f;
        // Runs on whichever thread changes the state, hence the lock. The two states are stored as
        // copies and stay valid after the callback returns.
        configuration.stateChangeCallback = [this](const State& before, const State& after) {
            std::lock_guard lock(mutex);
            changes.emplace_back(before, after);
        };
        transcriber = std::make_unique<AudioStreamTranscriber>(configuration);
    }
    std::size_t changeCount() {
        std::lock_guard lock(mutex);
        return changes.size();
    }

    std::shared_ptr<FakeProcessor> processor = std::make_shared<FakeProcessor>();
    ScriptedTranscription script;
    std::mutex mutex;
    std::vector<std::pair<State, State>> changes;
    // Declared last so that it is destroyed first, while the processor, the script, the mutex and
    // the list of changes that its callbacks use still exist.
    std::unique_ptr<AudioStreamTranscriber> transcriber;
};

TEST(StreamTranscriber, confirmsAllButTheNewestSegments) {
    Harness h(2);
    // One sample more than a second at 16 kHz, the least that lets a pass transcribe.
    h.processor->push(16001, 0.1f, 0.0f);
    h.script.results = {
        {segment(0, 1), segment(1, 2), segment(2, 3), segment(3, 4), segment(4, 5)},
    };
    // Taken after the setup, so that the difference counts only the changes made by this pass.
    const std::size_t before = h.changeCount();
    h.transcriber->transcribeNewBuffer();
    const State s = h.transcriber->state();
    EXPECT_EQ(s.lastBufferSize, 16001);
    // Of five segments the newest two stay open and the first three are confirmed, so the
    // confirmed end is the third one's, 3 s.
    EXPECT_EQ(s.confirmedSegments, (std::vector{segment(0, 1), segment(1, 2), segment(2, 3)}));
    EXPECT_EQ(s.unconfirmedSegments, (std::vector{segment(3, 4), segment(4, 5)}));
    EXPECT_FLOAT_EQ(s.lastConfirmedSegmentEndSeconds, 3.0f);
    // lastBufferSize, currentText, unconfirmedText, lastConfirmed..., confirmedSegments, unconfirmedSegments.
    EXPECT_EQ(h.changeCount() - before, 6u);
    ASSERT_EQ(h.script.calls.size(), 1u);
    EXPECT_EQ(h.script.calls[0].clipTimestamps, (std::vector<float>{0.0f}));
}

TEST(StreamTranscriber, confirmationEdgeCases) {
    // As many segments as stay unconfirmed: nothing is confirmed.
    Harness two(2);
    two.processor->push(16001, 0.1f, 0.0f);
    two.script.results = {{segment(0, 1), segment(1, 2)}};
    two.transcriber->transcribeNewBuffer();
    EXPECT_TRUE(two.transcriber->state().confirmedSegments.empty());
    EXPECT_EQ(two.transcriber->state().unconfirmedSegments.size(), 2u);

    // A run already confirmed is not added again, though the confirmed end moves on.
    Harness again(1);
    // Segment a ends later than b although it comes first. The first pass confirms both and takes
    // the end of the last one, 3, not the largest, 9.
    const auto a = segment(0, 9, "a");
    const auto b = segment(2, 3, "b");
    again.script.results = {{a, b, segment(3, 4)}, {a, segment(9, 10)}};
    again.processor->push(16001, 0.1f, 0.0f);
    again.transcriber->transcribeNewBuffer();
    EXPECT_FLOAT_EQ(again.transcriber->state().lastConfirmedSegmentEndSeconds, 3.0f);
    // Another pass needs more than a second of new audio, so the buffer has to grow again first.
    again.processor->push(16001, 0.1f, 0.0f);
    again.transcriber->transcribeNewBuffer();
    EXPECT_FLOAT_EQ(again.transcriber->state().lastConfirmedSegmentEndSeconds, 9.0f);
    // The second pass confirms a alone. It is already in the list, so the list stays a and b while
    // the confirmed end becomes 9.
    EXPECT_EQ(again.transcriber->state().confirmedSegments, (std::vector{a, b}));
}

TEST(StreamTranscriber, passesNeedMoreThanOneSecondAndSpeech) {
    struct Case {
        const char* name;
        bool useVAD;
        std::size_t samples;
        float energy;
        bool transcribes;
    };
    const Case cases[] = {
        {"exactly one second", false, 16000, 0.0f, false},
        {"one sample more", false, 16001, 0.0f, true},
        {"silence with VAD", true, 32000, 0.0f, false},
        {"speech with VAD", true, 32000, 0.9f, true},
    };
    for (const auto& c : cases) {
        // A fresh harness per case, because the script, the state and the recorded changes would
        // otherwise carry over.
        Harness h(2, c.useVAD);
        h.script.results = {{segment(0, 1)}};
        // Pushing in steps of 1600 gives one energy value per tenth of a second: 32000 samples
        // make 20 values, and 16001 make ten full pushes and one of a single sample.
        for (std::size_t pushed = 0; pushed < c.samples; pushed += 1600)
            h.processor->push(std::min<std::size_t>(1600, c.samples - pushed), 0.1f, c.energy);
        testsupport::LogCapture log;
        h.transcriber->transcribeNewBuffer();
        // No audio arrives between the two passes, so a case that transcribed in the first must
        // not do so again. The script holds one answer, and the count of calls stays at 1.
        h.transcriber->transcribeNewBuffer();
        EXPECT_EQ(h.script.calls.size(), c.transcribes ? 1u : 0u) << c.name;
        if (!c.transcribes) {
            EXPECT_EQ(h.transcriber->state().currentText, "Waiting for speech...") << c.name;
            // Set once: the second idle pass finds it no longer empty.
            std::size_t waiting = 0;
            // The comparison adds 1 for each recorded change in which the text differs.
            for (const auto& [before, after] : h.changes) waiting += before.currentText != after.currentText;
            EXPECT_EQ(waiting, 1u) << c.name;
        }
        // Both idle passes log this, hence 2, but only where voice detection is what held them
        // back; too little audio alone is not reported this way.
        EXPECT_EQ(log.count("No voice detected, skipping transcribe"), c.useVAD && !c.transcribes ? 2u : 0u) << c.name;
    }
}

TEST(StreamTranscriber, earlyStopVerdicts) {
    // Holds the tokens the ratio function was last given; left empty, it shows that the function
    // was not asked.
    std::vector<int64_t> seen;
    const AudioStreamTranscriber::CompressionRatio ratio = [&](const std::vector<int64_t>& tokens) {
        seen = tokens;
        // Lies between the two thresholds used below, 2.4 and 3.5, so the threshold alone decides
        // whether the text counts as repetitive.
        return 3.0f;
    };
    auto progress = [](std::size_t tokenCount, std::optional<float> avgLogprob) {
        TranscriptionProgress p;
        // Token i has the value i, so the first value seen tells where the checked window began.
        for (std::size_t i = 0; i < tokenCount; ++i) p.tokens.push_back(int64_t(i));
        p.avgLogprob = avgLogprob;
        return p;
    };
    auto options = [](std::optional<float> compression, std::optional<float> logProb) {
        DecodingOptions::Arguments arguments;
        arguments.compressionRatioThreshold = compression;
        arguments.logProbThreshold = logProb;
        return DecodingOptions(arguments);
    };
    struct Case {
        const char* name;
        TranscriptionProgress progress;
        DecodingOptions options;
        // The cases expect false or no verdict; true is not among them.
        std::optional<bool> verdict;
        bool ratioAsked;
    };
    // The window is 60 tokens: 60 do not exceed it, and 61 do. A ratio of 3.0 over 2.4 gives
    // false, under 3.5 nothing. An average of -1.5 is below -1.0 and gives false even with few
    // tokens, while exactly -1.0 does not. A missing threshold switches its check off.
    const Case cases[] = {
        {"window not exceeded", progress(60, std::nullopt), options(2.4f, -1.0f), std::nullopt, false},
        {"repetitive", progress(61, std::nullopt), options(2.4f, -1.0f), false, true},
        {"ratio under threshold", progress(61, std::nullopt), options(3.5f, -1.0f), std::nullopt, true},
        {"no compression threshold", progress(61, -0.5f), options(std::nullopt, -1.0f), std::nullopt, false},
        {"low confidence", progress(10, -1.5f), options(2.4f, -1.0f), false, false},
        {"at the log-prob threshold", progress(10, -1.0f), options(2.4f, -1.0f), std::nullopt, false},
        {"no log-prob threshold", progress(10, -5.0f), options(2.4f, std::nullopt), std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The tokens seen in one case would otherwise make the next look as if the ratio had been
        // asked for.
        seen.clear();
        EXPECT_EQ(AudioStreamTranscriber::earlyStopVerdict(c.progress, c.options, 60, ratio), c.verdict) << c.name;
        EXPECT_EQ(!seen.empty(), c.ratioAsked) << c.name;
        if (c.ratioAsked) {
            EXPECT_EQ(seen.size(), 60u);
            EXPECT_EQ(seen.front(), 1) << "the newest 60 of 61 tokens";
        }
    }
}

TEST(StreamTranscriber, progressReportsFoldIntoTheState) {
    Harness h;
    auto report = [](std::string text, double fallbacks) {
        TranscriptionProgress p;
        p.text = std::move(text);
        p.timings.totalDecodingFallbacks = fallbacks;
        return p;
    };
    testsupport::LogCapture log;
    h.transcriber->applyDecodingProgress(report("Hallo Welt", 0));
    h.transcriber->applyDecodingProgress(report("Hä", 0));  // shorter, same count: the old text is kept
    h.transcriber->applyDecodingProgress(report("H", 1));   // shorter after a fallback: dropped
    const State s = h.transcriber->state();
    // Only the second report keeps the text before it. The third is shorter as well, but the
    // fallback count rose from 0 to 1, so the text it replaces is dropped.
    EXPECT_EQ(s.unconfirmedText, (std::vector<std::string>{"Hallo Welt"}));
    EXPECT_EQ(s.currentText, "H");
    EXPECT_EQ(s.currentFallbacks, 1);
    EXPECT_EQ(log.count("Fallback occured: 1"), 1u);

    // Every assignment is one callback, even when nothing changes.
    const std::size_t before = h.changeCount();
    h.transcriber->applyDecodingProgress(report("H", 1));
    // A repeated report still causes two callbacks, so a callback by itself does not mean that a
    // value differs.
    EXPECT_EQ(h.changeCount() - before, 2u);
}

TEST(StreamTranscriber, confirmedAudioIsDroppedAndTimesStayInCaptureTime) {
    Harness h(1);
    h.script.results = {
        {segment(0, 1.5f), segment(1.5f, 2.0f)},
        {segment(0.5f, 1.0f), segment(1.0f, 1.5f)}, // seconds from the start of what the pass is given
    };
    // The call blocks until the loop ends, so it needs a thread of its own.
    std::jthread loop([&](std::stop_token stop) { h.transcriber->startStreamTranscription(stop); });
    // The fake processor calls back only once a capture has started, and the dropping of audio
    // checked below depends on that callback.
    ASSERT_TRUE(testsupport::waitFor([&] { return h.transcriber->state().isRecording; }));
    h.processor->push(32000, 0.1f, 0.0f); // 2 s in one buffer
    // With one segment held back, the first pass confirms 0 to 1.5 s. Waiting for it ensures that
    // there is confirmed audio to drop at the next push.
    ASSERT_TRUE(testsupport::waitFor([&] { return h.transcriber->state().lastConfirmedSegmentEndSeconds == 1.5f; }));

    h.processor->push(32000, 0.1f, 0.0f); // 2 s more; its callback drops the confirmed 1.5 s
    // The callback runs inside push on this thread, so the size can be checked at once, without
    // waiting. The 1.5 s are 24000 samples, and 40000 remain.
    EXPECT_EQ(h.processor->audioSamples().size(), 64000u - 24000u);
    // The second pass reports 0.5 to 1.0 s from the start of what it was given. Adding the 1.5 s
    // already dropped makes it 2.0 to 2.5 s of the capture.
    ASSERT_TRUE(testsupport::waitFor([&] { return h.transcriber->state().lastConfirmedSegmentEndSeconds == 2.5f; }));
    h.transcriber->stopStreamTranscription();
    // Joined before the calls are read, as they are read below without the script's lock.
    loop.join();

    ASSERT_EQ(h.script.calls.size(), 2u);
    EXPECT_EQ(h.script.calls[1].sampleCount, 40000u);
    EXPECT_EQ(h.script.calls[1].clipTimestamps, (std::vector<float>{0.0f}));
    const State s = h.transcriber->state();
    // Counts from the start of the capture, dropped audio included: 64000, although the processor
    // holds only 40000.
    EXPECT_EQ(s.lastBufferSize, 64000);
    auto moved = segment(2.0f, 2.5f);
    moved.seek = 24000; // the pass's window started 1.5 s into the capture
    EXPECT_EQ(s.confirmedSegments, (std::vector{segment(0, 1.5f), moved}));
}

TEST(StreamTranscriber, loopRunsUntilStoppedOrFailed) {
    Harness h(0);
    h.script.results = {{segment(0, 1)}}; // the second pass finds the script empty and fails
    // Pushed before the capture starts; the samples wait in the buffer, so the first pass has
    // enough to work on.
    h.processor->push(16001, 0.1f, 0.0f);
    testsupport::LogCapture log;
    std::jthread loop([&](std::stop_token stop) { h.transcriber->startStreamTranscription(stop); });
    // The first pass transcribes; then more audio arrives and the next pass fails.
    ASSERT_TRUE(testsupport::waitFor([&] { std::lock_guard lock(h.script.mutex); return !h.script.calls.empty(); }));
    h.processor->push(16001, 0.1f, 0.0f);
    // Nobody asks for a stop here, so the join returns only because the failed pass ends the loop.
    loop.join();
    EXPECT_EQ(log.count("Error: script exhausted"), 1u);
    EXPECT_FALSE(h.transcriber->state().isRecording);
    EXPECT_EQ(h.processor->stops.load(), 1); // the failed pass closed the capture

    // Started again, it records until stopped from another thread.
    Harness idle;
    std::jthread running([&](std::stop_token stop) { idle.transcriber->startStreamTranscription(stop); });
    ASSERT_TRUE(testsupport::waitFor([&] { return idle.transcriber->state().isRecording; }));
    // The capture also holds the first harness's start line, so the check below compares with a
    // count instead of expecting 1.
    const std::size_t startLines = log.count("Realtime transcription has started");
    // Called on the test's own thread and without a stop token: if it did not return at once, the
    // stop below would never be reached.
    idle.transcriber->startStreamTranscription(); // already recording: returns at once
    EXPECT_EQ(log.count("Realtime transcription has started"), startLines);
    idle.transcriber->stopStreamTranscription();
    running.join();
    EXPECT_EQ(idle.processor->starts.load(), 1);
    // At least one, since the number of times a stop closes the capture is not what this test is
    // about.
    EXPECT_GE(idle.processor->stops.load(), 1);

    // A capture that cannot start fails the call and leaves the transcriber idle.
    Harness broken;
    broken.processor->failStart = true;
    // The processor's own exception reaches the caller, and the call can run on this thread
    // because it fails before any loop begins.
    EXPECT_THROW(broken.transcriber->startStreamTranscription(), std::runtime_error);
    EXPECT_FALSE(broken.transcriber->state().isRecording);
}

TEST(StreamTranscriber, cancellationEndsTheLoop) {
    Harness h;
    std::stop_source stop;
    // A plain thread with a separate stop source, so the only request to stop is the one made
    // below.
    std::thread loop([&] { h.transcriber->startStreamTranscription(stop.get_token()); });
    ASSERT_TRUE(testsupport::waitFor([&] { return h.transcriber->state().isRecording; }));
    stop.request_stop();
    loop.join();
    EXPECT_FALSE(h.transcriber->state().isRecording);
    // The loop closes the capture itself when the token is stopped, and does so once;
    // stopStreamTranscription is not called here.
    EXPECT_EQ(h.processor->stops.load(), 1);
}

} // namespace
