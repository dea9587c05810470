/*
 * Checks the streaming side of speech detection, where each chunk yields a new state and at most
 * one start or end event. Scripted probabilities drive the state machine directly, without a
 * model; later tests send samples through a test model, including two threads that share one
 * manager. The caller owns the stream state: it passes the current one in, takes the next from the
 * result and has to feed that into the following call, or positions and pending ends are lost.
 */
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VadTestModels.h"
#include "toolkit/asr/vad/VadManager.h"

using namespace sonexa;

namespace {

using Kind = VadStreamEvent::Kind;

// One chunk and what has to hold after it: the input is its length and probability, the rest is
// the expected event, whether speech is open, and the tentative end, if any.
struct Step {
    std::int64_t samples;
    float probability;
    std::optional<VadStreamEvent> event;
    bool triggered;
    std::optional<std::int64_t> tempEnd;
};

// Leaves the time empty, as expected when seconds are not requested, so comparisons rest on the
// kind and the sample position.
VadStreamEvent start(std::int64_t at) { return {Kind::speechStart, at, std::nullopt}; }
VadStreamEvent end(std::int64_t at) { return {Kind::speechEnd, at, std::nullopt}; }

// Drives the state machine through the steps, checking each event and state.
void drive(const VadManager& manager, const std::vector<Step>& steps,
           const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) {
    VadStreamState state = VadManager::makeStreamState();
    std::int64_t position = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        VadState model = VadState::initial();
        // Marks the model state with the step number, so a result that kept the state of an
        // earlier step would not compare equal.
        model.hiddenState[0] = float(i);
        const VadStreamResult result =
            manager.advanceStreamState(state, model, step.samples, step.probability, config, false, 1);
        // Counted independently of the manager, so the processed total is checked against the sum
        // of the chunk lengths so far.
        position += step.samples;
        EXPECT_EQ(result.event, step.event);
        EXPECT_EQ(result.state.triggered, step.triggered);
        EXPECT_EQ(result.state.tempEndSample, step.tempEnd);
        EXPECT_EQ(result.state.processedSamples, position);
        EXPECT_EQ(result.state.modelState, model);
        EXPECT_EQ(result.probability, step.probability);
        // Carries the result forward; each step therefore builds on the outcome of the previous
        // ones, and one wrong step can make later ones fail too.
        state = result.state;
    }
}

} // namespace

TEST(VadStreamingTest, EventsFromTheStateMachine) {
    const VadManager manager(VadConfig::defaultConfig(), nullptr);
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A start is the processed total minus the chunk's length and the padding: 8192 - 4096 - 1600
    // = 2496, or 0 where that would be negative. The first silent chunk sets the tentative end to
    // the total after it, 20480. Three chunks later 12288 samples have passed, at least the 12000
    // needed, and the end is reported at that chunk's start plus padding, 16384 + 1600 = 17984.
    // Chunks between the thresholds leave the tentative end alone but do not confirm it, however
    // much time has passed.
    const Case cases[] = {
        {"speech in the second chunk starts a padding before it",
         {{4096, 0.1f, {}, false, {}}, {4096, 0.9f, start(2496), true, {}}}},
        {"speech in the first chunk starts at 0", {{4096, 0.9f, start(0), true, {}}}},
        {"the end follows 12000 samples after the tentative end",
         {{4096, 0.9f, start(0), true, {}},
          {4096, 0.9f, {}, true, {}},
          {4096, 0.9f, {}, true, {}},
          {4096, 0.9f, {}, true, {}},
          {4096, 0.1f, {}, true, 20480},
          {4096, 0.1f, {}, true, 20480},
          {4096, 0.1f, {}, true, 20480},
          {4096, 0.1f, end(17984), false, {}}}},
        {"between the thresholds keeps the tentative end",
         {{4096, 0.9f, start(0), true, {}},
          {4096, 0.1f, {}, true, 8192},
          {4096, 0.75f, {}, true, 8192},
          {4096, 0.75f, {}, true, 8192},
          {4096, 0.75f, {}, true, 8192},
          {4096, 0.1f, end(4096 + 1600), false, {}}}},
        {"speech after a tentative end clears it without an event",
         {{4096, 0.9f, start(0), true, {}},
          {4096, 0.1f, {}, true, 8192},
          {4096, 0.9f, {}, true, {}},
          {4096, 0.1f, {}, true, 16384}}},
        {"silence and in-between chunks outside speech change nothing",
         {{4096, 0.1f, {}, false, {}}, {4096, 0.75f, {}, false, {}}, {4096, 0.8f, {}, false, {}}}},
        {"a start counts the chunk's own length", {{5000, 0.1f, {}, false, {}}, {1000, 0.9f, start(3400), true, {}}}},
        // The end lies a padding after the start of the first silent chunk, also when a long chunk
        // confirms it (the length of the confirming chunk would put it at 0, before the start).
        {"an end confirmed by a long chunk",
         {{4096, 0.1f, {}, false, {}},
          {4096, 0.9f, start(2496), true, {}},
          {4096, 0.9f, {}, true, {}},
          {4096, 0.1f, {}, true, 16384},
          {32000, 0.1f, end(16384 - 4096 + 1600), false, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive(manager, c.steps);
    }
}

TEST(VadStreamingTest, ThresholdsFollowTheConfiguration) {
    const VadManager manager(VadConfig::defaultConfig(), nullptr);
    VadSegmentationConfig config;
    config.negativeThreshold = 0.3f; // speech from 0.45, silence below 0.3
    // With no minimum silence, the chunk that opens a silence also ends the speech, so no
    // tentative end is left in the state. The middle chunk, 0.35, lies between 0.3 and 0.45 and
    // changes nothing.
    config.minSilenceDuration = 0;
    // Without padding the events fall on chunk borders: the third chunk starts at 8192, and that
    // is the reported end.
    config.speechPadding = 0;
    drive(manager,
          {{4096, 0.5f, start(0), true, {}}, {4096, 0.35f, {}, true, {}}, {4096, 0.2f, end(8192), false, {}}}, config);
}

TEST(VadStreamingTest, EventTimesOnlyWhenAskedRoundedToTheResolution) {
    const VadManager manager(VadConfig::defaultConfig(), nullptr);
    VadStreamState state;
    state.processedSamples = 4096;
    // Reads the shared state by reference but does not store the result, so each call starts from
    // the same position until the test changes it. The event can be dereferenced because 0.9
    // starts speech in a state that is not triggered.
    const auto at = [&](bool seconds, int resolution) {
        return manager
            .advanceStreamState(state, VadState::initial(), 4096, 0.9f, VadSegmentationConfig::defaultConfig(),
                                seconds, resolution)
            .event->time;
    };
    EXPECT_EQ(at(false, 1), std::nullopt);
    // The start lies at 8192 - 4096 - 1600 = 2496 samples, or 0.156 s, which is 0.2 with one
    // decimal and 0 with none.
    EXPECT_EQ(at(true, 1), 0.2);
    EXPECT_EQ(at(true, 3), 0.156);
    EXPECT_EQ(at(true, 0), 0.0);
    EXPECT_EQ(at(true, 400), 0.156); // too fine to scale: unrounded
    // The call adds 4096 to these 9600 samples, and 13696 - 4096 - 1600 = 8000.
    state.processedSamples = 4096 + 8000 - 2496; // the start lands at 8000: 0.5 s
    EXPECT_EQ(at(true, 0), 1.0);                 // halves away from zero
}

TEST(VadStreamingTest, ChunksThroughTheModelGiveEventsAndCarryTheModelState) {
    VadManager manager(VadConfig::defaultConfig(), vadtest::model());
    // Silence, 1 s of tone from sample 8192, then 2 s of silence, in 4096-sample chunks.
    std::vector<float> samples(8192 + 16384 + 32768, 0.0f);
    // The tone covers four whole chunks, 8192 to 24576, so the event positions follow from chunk
    // borders without rounding.
    vadtest::addTone(samples, 8192, 16384);
    VadStreamState state = VadManager::makeStreamState();
    std::vector<VadStreamEvent> events;
    for (std::size_t from = 0; from < samples.size(); from += 4096) {
        const VadStreamResult result =
            manager.processStreamingChunk(std::span(samples).subspan(from, 4096), state, {}, true, 3);
        if (result.event) events.push_back(*result.event);
        state = result.state;
    }
    // 6592 / 16000 = 0.412 and 26176 / 16000 = 1.636, both exact at the three decimals requested.
    EXPECT_EQ(events, (std::vector<VadStreamEvent>{{Kind::speechStart, 8192 - 1600, 0.412},
                                                   {Kind::speechEnd, 24576 + 1600, 1.636}}));
    EXPECT_EQ(state.processedSamples, std::int64_t(samples.size()));
    // The expected value is the number of chunks, 57344 / 4096 = 14, in all 128 places.
    EXPECT_EQ(state.modelState.hiddenState, std::vector<float>(128, float(samples.size() / 4096)));

    // A failed chunk leaves the caller's state alone: it only ever gets the returned one.
    VadManager empty(VadConfig::defaultConfig(), nullptr);
    // Copied before the call, so the comparison afterwards would show any change made before the
    // exception was thrown.
    const VadStreamState before = state;
    EXPECT_THROW(empty.processStreamingChunk(std::span(samples).first(4096), state), VadError);
    EXPECT_EQ(state, before);
}

TEST(VadStreamingTest, StreamsSharingOneDetectorKeepTheirOwnState) {
    VadManager manager(VadConfig::defaultConfig(), vadtest::model());
    std::vector<float> first(40 * 4096, 0.0f), second(40 * 4096, 0.0f);
    vadtest::addTone(first, 4 * 4096, 8 * 4096);
    // The second tone starts at chunk 20, long after the first one ended at chunk 12, so a state
    // mixed up between the streams would show as events at the wrong positions.
    vadtest::addTone(second, 20 * 4096, 6 * 4096);
    const auto stream = [&](const std::vector<float>& samples) {
        std::vector<VadStreamEvent> events;
        // Local to each call, so the two threads share the manager but not a stream state.
        VadStreamState state = VadManager::makeStreamState();
        for (std::size_t from = 0; from < samples.size(); from += 4096) {
            const auto result = manager.processStreamingChunk(std::span(samples).subspan(from, 4096), state);
            if (result.event) events.push_back(*result.event);
            state = result.state;
        }
        return events;
    };
    // The runs on their own come first and serve as the reference for the concurrent ones.
    const auto firstAlone = stream(first);
    const auto secondAlone = stream(second);
    std::vector<VadStreamEvent> firstTogether, secondTogether;
    // Each thread writes its own result vector, and both are joined before the vectors are read,
    // so the test itself needs no lock.
    std::thread a([&] { firstTogether = stream(first); });
    std::thread b([&] { secondTogether = stream(second); });
    a.join();
    b.join();
    EXPECT_EQ(firstTogether, firstAlone);
    EXPECT_EQ(secondTogether, secondAlone);
    // Anchors the reference to known positions, 16384 - 1600 and 49152 + 1600; otherwise two runs
    // that were wrong in the same way would still agree.
    EXPECT_EQ(firstAlone, (std::vector<VadStreamEvent>{{Kind::speechStart, 4 * 4096 - 1600, std::nullopt},
                                                       {Kind::speechEnd, 12 * 4096 + 1600, std::nullopt}}));
}
