/*
 * Drives an LSEENDDiarizer with synthetic tones through a test engine working at 8000 Hz and
 * checks the segments in 100-ms frames. The same conversation is streamed in pieces, processed
 * whole and read from a file, and must give the same two segments each time. Enrollment clips pass
 * through the same session as the stream, but their frames are hidden, so visible frame numbers
 * still begin at 0. The last test uses no audio: it resolves model files against a local server
 * and tells downloads from cache hits by the request count.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "platform/audio/WavWriter.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "tests/toolkit/diarization/streaming/StreamingVoices.h"
#include "tests/toolkit/diarization/streaming/lseend/LSEENDTestEngine.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/streaming/lseend/LSEENDDiarizer.h"
#include "toolkit/diarization/streaming/lseend/LSEENDError.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;
using namespace sonexa;
using lseendtest::high;
using lseendtest::low;
using streamingtest::voices;

namespace {

// Evaluated during static initialization, so the environment is changed before the download test
// contacts its local server. That test asserts the result first.
const bool kProxiesCleared = testsupport::clearProxyEnvironment();

// Hands over an engine directly, so the audio tests need neither model resolution nor a download.
std::unique_ptr<LSEENDDiarizer> readyDiarizer() {
    auto diarizer = std::make_unique<LSEENDDiarizer>();
    diarizer->initializeWithEngine(lseendtest::engine());
    return diarizer;
}

struct Range {
    std::int64_t start, end;
};

// Appends tentative segments to the finalized ones, so a check works whether or not the stream was
// finalized. A slot without a speaker gives an empty list, which callers turn into a failed size
// check.
std::vector<Range> segmentsOf(const DiarizerTimeline& timeline, std::int64_t slot) {
    std::vector<Range> out;
    // One local table serves both find and end, since iterators from two different containers must
    // not be compared.
    const auto speakers = timeline.speakers();
    auto it = speakers.find(slot);
    if (it == speakers.end()) return out;
    for (const auto& s : it->second->finalizedSegments()) out.push_back({s.startFrame, s.endFrame});
    for (const auto& s : it->second->tentativeSegments()) out.push_back({s.startFrame, s.endFrame});
    return out;
}

// 0.4 s of silence, 1.2 s of the low voice, 1.2 s of the high voice, 0.4 s of silence: in 100-ms
// frames the low voice speaks [4, 16), the high one [16, 28).
const std::vector<streamingtest::Turn> kConversation{{0, 0.4}, {low, 1.2}, {high, 1.2}, {0, 0.4}};
// A clip of the low voice alone (after a little silence, which the running mean needs).
const std::vector<streamingtest::Turn> kLowClip{{0, 0.4}, {low, 1.0}, {0, 0.2}};

// Returns void because the ASSERT macros need it. A wrong segment count leaves this function
// before lows[0] or highs[0] is read, but the calling test goes on. The bounds may be one frame
// off, as the tones fade and the voices meet at frame 16.
void expectConversation(const DiarizerTimeline& timeline) {
    const auto lows = segmentsOf(timeline, 0);
    const auto highs = segmentsOf(timeline, 1);
    ASSERT_EQ(lows.size(), 1u);
    ASSERT_EQ(highs.size(), 1u);
    EXPECT_NEAR(lows[0].start, 4, 1);
    EXPECT_NEAR(lows[0].end, 16, 1);
    EXPECT_NEAR(highs[0].start, 16, 1);
    EXPECT_NEAR(highs[0].end, 28, 1);
}

// Feeds 800 samples at a time, 100 ms at 8000 Hz, with a shorter last piece if the length does not
// divide evenly. Calls that complete no frame return nothing. `firstStart` must come in negative:
// it takes the start of the first update and is left alone afterwards.
void stream(LSEENDDiarizer& diarizer, const std::vector<float>& audio, std::int64_t* firstStart = nullptr) {
    for (std::size_t at = 0; at < audio.size(); at += 800) {
        const auto update = diarizer.processSamples(std::span(audio).subspan(at, std::min<std::size_t>(800, audio.size() - at)));
        if (update && firstStart && *firstStart < 0) *firstStart = update->chunkResult.startFrame;
    }
}

} // namespace

TEST(LSEENDDiarizerTest, UnloadedAndLoaded) {
    LSEENDDiarizer diarizer(platform::MLComputeUnits::cpuOnly, LSEENDDiarizer::Settings{.minFramesOn = 2});
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.numSpeakers());
    EXPECT_FALSE(diarizer.targetSampleRate());
    // Before a model is loaded the timeline has a placeholder layout of one speaker; the real
    // count of 2 arrives with the engine.
    EXPECT_EQ(diarizer.timelineConfig().numSpeakers, 1);
    EXPECT_FLOAT_EQ(diarizer.timelineConfig().frameDurationSeconds, 0.1f);
    // Adding audio without a model does not throw; the error comes from process. finalize does not
    // throw either and returns nothing.
    diarizer.addAudio(std::vector<float>(100, 0.1f));
    try {
        diarizer.process();
        ADD_FAILURE() << "no error";
    } catch (const LSEENDError& error) {
        EXPECT_STREQ(error.what(), "LS-EEND CoreML prediction failed: LS-EEND processor not initialized. Call initialize() first.");
    }
    EXPECT_THROW(diarizer.enrollSpeaker(std::vector<float>(10), std::nullopt, "Ann", false), LSEENDError);
    EXPECT_FALSE(diarizer.finalize());

    const auto before = diarizer.timeline();
    diarizer.initializeWithEngine(lseendtest::engine());
    EXPECT_TRUE(diarizer.isAvailable());
    // Loading replaces the timeline object, so a pointer taken earlier no longer refers to the one
    // the diarizer fills.
    EXPECT_NE(diarizer.timeline(), before);
    EXPECT_EQ(diarizer.numSpeakers(), 2);
    EXPECT_EQ(diarizer.decodeMaxSpeakers(), 4);
    EXPECT_EQ(diarizer.timelineConfig().numSpeakers, 2);
    // Speaker count and frame length come from the engine, while the minFramesOn given to the
    // constructor has to carry over into the rebuilt configuration.
    EXPECT_EQ(diarizer.timelineConfig().minFramesOn, 2);
    EXPECT_FLOAT_EQ(diarizer.timelineConfig().frameDurationSeconds, 0.1f);
    EXPECT_FALSE(diarizer.process());
    EXPECT_FALSE(diarizer.finalize());

    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_THROW(diarizer.process(), LSEENDError);
}

TEST(LSEENDDiarizerTest, StreamsTwoVoices) {
    auto diarizer = readyDiarizer();
    std::int64_t first = -1;
    stream(*diarizer, voices(kConversation, 8000), &first);
    EXPECT_EQ(first, 0);
    const auto last = diarizer->finalize();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->tentativeFrameCount, 0);
    // The conversation lasts 3.2 s, which is 32 frames of 100 ms. The count is complete only after
    // finalize has flushed the frames still waiting for later audio.
    EXPECT_EQ(diarizer->numFramesProcessed(), 32);
    expectConversation(*diarizer->timeline());

    // Audio at 16 kHz is halved to the model's rate; with the rate given as 8000 it is not.
    diarizer->reset();
    // 16000 samples at 16 kHz become 8000, or 10 frames, and the 8000 samples added next give 10
    // more. Without the conversion the total would be 30.
    diarizer->addAudio(voices({{low, 1.0}}, 16000), 16000.0);
    diarizer->addAudio(voices({{low, 1.0}}, 8000), 8000.0);
    diarizer->process();
    diarizer->finalize();
    EXPECT_EQ(diarizer->numFramesProcessed(), 20);
}

TEST(LSEENDDiarizerTest, WholeRecordings) {
    auto diarizer = readyDiarizer();
    const auto audio = voices(kConversation, 8000);
    std::vector<std::array<std::int64_t, 3>> calls;
    // Named before any audio arrives, to show what processComplete does with speakers when the
    // caller leaves that choice open.
    diarizer->timeline()->addSpeaker("Cid", 1);
    const auto timeline = diarizer->processComplete(audio, std::nullopt, std::nullopt, true,
                                                    [&](std::int64_t a, std::int64_t b, std::int64_t c) { calls.push_back({a, b, c}); });
    // Progress is reported once for the whole recording: 3.2 s x 8000 = 25600 samples done out of
    // 25600.
    EXPECT_EQ(calls, (std::vector<std::array<std::int64_t, 3>>{{25600, 25600, 1}}));
    expectConversation(*timeline);
    // Nothing was streamed before: the named speaker was kept.
    EXPECT_EQ(timeline->speakers().at(1)->name(), "Cid");
    // The recording was already finalized by processComplete, so nothing is left to flush.
    EXPECT_FALSE(diarizer->finalize());

    // After a stream that committed frames, speakers are dropped unless asked otherwise.
    stream(*diarizer, audio);
    EXPECT_GT(diarizer->numFramesProcessed(), 0);
    diarizer->processComplete(audio, 8000.0, std::nullopt, true);
    // Slot 1 is occupied again because the high voice speaks there, but by a new speaker without
    // Cid's name.
    EXPECT_FALSE(diarizer->timeline()->speakers().at(1)->name());

    testsupport::TempDir dir;
    // Written at twice the model's rate, so the file path has to convert it; otherwise the
    // segments would last twice as many frames.
    const auto at16k = voices(kConversation, 16000);
    platform::WavWriter::writeFile(dir / "talk.wav", at16k.data(), at16k.size(), 16000, 1);
    expectConversation(*diarizer->processCompleteFile(dir / "talk.wav", false, true));
}

TEST(LSEENDDiarizerTest, EnrolledClipsStayOutOfTheTimeline) {
    testsupport::ScopedLogSink log;
    auto diarizer = readyDiarizer();
    // An empty clip yields no speaker and a log line rather than an exception.
    EXPECT_FALSE(diarizer->enrollSpeaker({}, std::nullopt, std::nullopt, false));
    EXPECT_TRUE(log->contains("Failed to enroll speaker (no name) because no speech detected"));

    const auto ann = diarizer->enrollSpeaker(voices(kLowClip, 8000), std::nullopt, "Ann", false);
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->index(), 0);
    // The clip of 0.4 + 1.0 + 0.2 s is 12800 samples or 16 frames. The visible offset of 16 hides
    // exactly these, which is why the frame count below is 0.
    EXPECT_TRUE(log->contains("Enrolled speaker named 'Ann' with 12800 samples (1.6s), visible offset=16"));
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());

    // Bob's clip matches Ann's slot: refused, and its frames are hidden as well.
    EXPECT_FALSE(diarizer->enrollSpeaker(voices(kLowClip, 8000), std::nullopt, "Bob", false));
    EXPECT_TRUE(log->contains("Failed to enroll speaker named 'Bob': diarizer matched existing speaker 'Ann' at index 0 "
                              "and overwritingAssignedSpeakerName=false"));
    // The refused attempt must leave the existing name alone.
    EXPECT_EQ(ann->name(), "Ann");

    // The stream continues the enrolled session; its segments are on its own time line.
    std::int64_t first = -1;
    stream(*diarizer, voices(kConversation, 8000), &first);
    // Both clips have gone through the session by now, 32 hidden frames, and the stream's first
    // frame is still numbered 0.
    EXPECT_EQ(first, 0);
    diarizer->finalize();
    expectConversation(*diarizer->timeline());
    // The low voice is matched to the very object that enrollment returned, so a caller's pointer
    // stays valid for the stream. The high voice was not enrolled and gets a default name from its
    // slot index.
    EXPECT_EQ(diarizer->timeline()->speakers().at(0), ann);
    EXPECT_EQ(diarizer->timeline()->speakers().at(1)->displayName(), "Speaker 1");

    const auto bob = diarizer->enrollSpeaker(voices(kLowClip, 8000), std::nullopt, "Bob", true);
    // Overwriting renames the speaker in the slot and creates no new one, so Ann's pointer now
    // carries Bob's name.
    EXPECT_EQ(bob, ann);
    EXPECT_EQ(ann->name(), "Bob");
    EXPECT_TRUE(log->contains("Newly-enrolled speaker named 'Bob' will overwrite the old one named Ann at index 0"));
    EXPECT_TRUE(log->contains("Trying to enroll a speaker while timeline has segments; timeline will be reset"));
    // The timeline reset clears the segments of the earlier stream but keeps both speakers.
    EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);

    // A whole recording through the enrolled session keeps the name and starts at frame 0.
    const auto timeline = diarizer->processComplete(voices(kConversation, 8000), std::nullopt, true, true);
    expectConversation(*timeline);
    EXPECT_EQ(timeline->speakers().at(0)->name(), "Bob");
    EXPECT_FALSE(diarizer->finalize());

    // A full reset drops enrolled speakers too, unlike the reset that enrollment makes on its own.
    diarizer->reset();
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
}

TEST(LSEENDDiarizerTest, ShortClipsAreHiddenToo) {
    testsupport::ScopedLogSink log;
    auto diarizer = readyDiarizer();
    // 600 samples give no feature row: too short, yet they belong to the clip, not to the stream.
    EXPECT_FALSE(diarizer->enrollSpeaker(voices({{0, 0.075}}, 8000), std::nullopt, "Ann", false));
    EXPECT_TRUE(log->contains("Failed to enroll speaker named 'Ann': not enough audio was provided. "
                              "Please provide at least 0.49 seconds of speech."));
    // The stream after the failed clip is what shows whether the 600 samples were hidden or leaked
    // into it.
    std::int64_t first = -1;
    stream(*diarizer, voices({{0, 0.4}, {low, 1.2}, {0, 0.4}}, 8000), &first);
    EXPECT_EQ(first, 0);
    diarizer->finalize();
    const auto lows = segmentsOf(*diarizer->timeline(), 0);
    // Frame k is centred 200 samples into the stream's k-th 100 ms: the voice covers frames 4 to 15.
    // Had the clip's frame opened the stream, every frame would sit one later.
    ASSERT_EQ(lows.size(), 1u);
    // Exact bounds, unlike the one-frame tolerance of expectConversation, because the error looked
    // for here is a shift of just one frame.
    EXPECT_EQ(lows[0].start, 4);
    EXPECT_EQ(lows[0].end, 16);
}

// Resolves the same variant three times, with nothing, everything and all but one file in the
// cache, and compares the server's request total after each. `hub` is the tree the server offers
// and `root` the cache directory, so a file can reach `root` only by download.
TEST(LSEENDDiarizerTest, ResolvesVariantsDownloadingOnlyWhatIsMissing) {
    ASSERT_TRUE(kProxiesCleared);
    testsupport::ScopedLogSink log;
    testsupport::TempDir hub, root;
    const fs::path repo = hub / "Tidewell" / "ls-eend-coreml";
    fs::create_directories(repo / "AMI");
    fs::copy(lseendtest::kModels / "AMI" / "ls_eend_ami_step.mlmodelc", repo / "AMI" / "ls_eend_ami_step.mlmodelc",
             fs::copy_options::recursive);
    fs::copy(lseendtest::kModels / "AMI" / "ls_eend_ami_step.json", repo / "AMI" / "ls_eend_ami_step.json");
    testsupport::FakeRepositoryServer::Options options;
    options.root = hub.path();
    testsupport::FakeRepositoryServer server(options);
    if (!server.start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
    // Redirects model downloads for the whole process, not just for this test; the last line of
    // the test undoes it.
    ModelRegistry::setBaseURL(server.baseURL());
    // Unsets the token within this scope, so the requests do not depend on the environment of the
    // machine.
    testsupport::ScopedEnv noToken("HF_TOKEN", std::nullopt);

    const auto descriptor = LSEENDModelDescriptor::resolve(ModelNames::LSEEND::Variant::ami, root.path());
    EXPECT_EQ(descriptor.modelURL, root / "ls-eend" / "AMI" / "ls_eend_ami_step.mlmodelc");
    EXPECT_TRUE(fs::exists(descriptor.metadataURL));
    EXPECT_TRUE(log->contains("Models not found in cache at " + (root / "ls-eend").string()));
    const auto requests = server.stats()["total"].get<int>();
    EXPECT_GT(requests, 0);

    LSEENDModelDescriptor::resolve(ModelNames::LSEEND::Variant::ami, root.path());
    // An unchanged total means that the complete cache was used without asking the server at all.
    EXPECT_EQ(server.stats()["total"].get<int>(), requests);
    // Removes one of the two items. The model directory is still there, so its presence alone must
    // not count as a complete cache.
    fs::remove(descriptor.metadataURL);
    LSEENDModelDescriptor::resolve(ModelNames::LSEEND::Variant::ami, root.path());
    EXPECT_GT(server.stats()["total"].get<int>(), requests);
    EXPECT_TRUE(fs::exists(descriptor.metadataURL));

    // Folder names keep their spaces; present items are not fetched again.
    fs::create_directories(root / "ls-eend" / "DIHARD III" / "ls_eend_dih3_step.mlmodelc");
    // The temporary stream closes at the end of this statement, so the file is on disk before
    // resolve looks. An empty model directory and a bare {} are enough, because resolving goes by
    // existence and does not load the model.
    std::ofstream(root / "ls-eend" / "DIHARD III" / "ls_eend_dih3_step.json") << "{}";
    const auto total = server.stats()["total"].get<int>();
    const auto dihard = LSEENDModelDescriptor::resolve(ModelNames::LSEEND::Variant::dihard3, root.path());
    EXPECT_EQ(dihard.metadataURL, root / "ls-eend" / "DIHARD III" / "ls_eend_dih3_step.json");
    // The served tree holds only the AMI folder, so this variant can resolve only from the two
    // items placed above.
    EXPECT_EQ(server.stats()["total"].get<int>(), total);
    ModelRegistry::resetBaseURL();
}
