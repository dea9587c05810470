/*
 * Exercises speaker naming from the pure steps up to a full run over recordings. Merging and
 * labelling are checked with static calls on hand-written segments, while naming runs through a
 * service whose directory of voice prints sits in a temporary folder. The last group loads real
 * diarizer models and feeds them synthetic voices, so audio loading, embeddings, naming, progress
 * and cancellation are checked together. Expected results are mostly lists of labels in input
 * order, so a segment that moves or changes name shows up directly. Tests that store voices do so
 * at a chosen point, because later naming in the same directory depends on them.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "app/model/SpeakerDirectory.h"
#include "app/services/speech/DiarizationService.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/WavWriter.h"
#include "platform/dispatch/Cancellation.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "testing/TempDir.h"
#include "toolkit/diarization/DiarizerManager.h"

namespace fs = std::filesystem;
using namespace parlora;
using sonexa::TimedSpeakerSegment;

namespace {

// The id is random, so two calls with equal arguments give different segments; a test that
// compares whole segments has to reuse the same objects.
TranscriptSegment segment(double start, double end, std::optional<std::string> label,
                          AudioSource source = AudioSource::microphone, std::string text = "x") {
    TranscriptSegment s;
    s.id = Uuid::random();
    s.text = std::move(text);
    s.startTime = start;
    s.endTime = end;
    s.speakerLabel = std::move(label);
    s.source = source;
    return s;
}

// A missing label is written as "-", which lets one string list tell "no speaker" apart from a
// kept name; no test may therefore use "-" as a real label.
std::vector<std::string> labels(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.speakerLabel.value_or("-"));
    return out;
}

// A unit vector in the plane whose float cosine to (1, 0) lands exactly on `target`, or just below it.
std::vector<float> atSimilarity(float target, bool justBelow) {
    // For a unit vector the cosine to (1, 0) is its x, so x starts at the target and rounding
    // leaves it at most a few floats off. The next loops walk x one representable float at a time,
    // up and then down; y stays fixed because such tiny steps barely change the length.
    float x = target;
    std::vector<float> e{x, std::sqrt(1 - x * x)};
    const std::vector<float> axis{1, 0};
    for (int i = 0; i < 1000 && SpeakerDirectory::cosineSimilarity(axis, e) < target; ++i) e[0] = x = std::nextafter(x, 1.0f);
    for (int i = 0; i < 1000 && SpeakerDirectory::cosineSimilarity(axis, e) > target; ++i) e[0] = x = std::nextafter(x, 0.0f);
    // The walks are capped at 1000 steps, so a target that cannot be hit exactly fails here
    // instead of looping forever.
    EXPECT_EQ(SpeakerDirectory::cosineSimilarity(axis, e), target);
    // Steps down until the cosine first drops under the target, giving a value that a ">=" test
    // must reject by the smallest margin this walk can reach.
    if (justBelow)
        while (SpeakerDirectory::cosineSimilarity(axis, e) >= target) e[0] = x = std::nextafter(x, 0.0f);
    return e;
}

TEST(DiarizationMergeTest, ReducesToTheSpeakersWithTheMostTime) {
    // A 100 s, B 50 s, C 10 s.
    const std::vector<TranscriptSegment> input{
        segment(0, 100, "A"),  segment(100, 150, "B"), segment(160, 165, "C"), segment(90, 95, "C"),
        segment(200, 201, "Audio"), segment(210, 211, std::nullopt)};
    // Distance is taken between start times, not by overlap: the C segment at 90 lies inside A's 0
    // to 100 yet goes to B, 10 s away against 90 s. The one at 160 is 60 s from B and 160 s from
    // A.
    EXPECT_EQ(labels(DiarizationService::mergeToSpeakerCount(input, 2)),
              (std::vector<std::string>{"A", "B", "B", "B", "Audio", "-"})); // starts 90: B (100) is nearer than A (0)
    // Zero means no limit, 3 is the number of speakers present and 7 exceeds it. That 3 changes
    // nothing also shows that "Audio" is not counted as a speaker, since it would make four.
    for (std::int64_t unchanged : {0, 3, 7})
        EXPECT_EQ(labels(DiarizationService::mergeToSpeakerCount(input, unchanged)), labels(input)) << unchanged;
    EXPECT_EQ(labels(DiarizationService::mergeToSpeakerCount(input, 1)),
              (std::vector<std::string>{"A", "A", "A", "A", "Audio", "-"}));
    // Equal distance to two kept segments: the earlier one in the list wins; relabelled segments never count.
    const std::vector<TranscriptSegment> tie{segment(0, 10, "A"), segment(20, 40, "B"), segment(10, 11, "C"),
                                             segment(10.5, 12, "C")};
    // The C at 10 is 10 s from both A and B, so A wins as first in the list. The C at 10.5 is 10.5
    // s from A and 9.5 s from B; had the segment just renamed to A counted, it would be only 0.5 s
    // away and A would win wrongly.
    EXPECT_EQ(labels(DiarizationService::mergeToSpeakerCount(tie, 2)), (std::vector<std::string>{"A", "B", "A", "B"}));
    const std::vector<TranscriptSegment> unlabelled{segment(0, 1, std::nullopt), segment(1, 2, "Audio")};
    // With no real speaker to keep, even a limit of 1 must leave the list alone.
    EXPECT_EQ(labels(DiarizationService::mergeToSpeakerCount(unlabelled, 1)), labels(unlabelled));
}

TEST(DiarizationLabelTest, MidpointInsideADiarizedSegment) {
    const std::vector<TimedSpeakerSegment> diarized{{"1", {}, 0.0f, 2.0f, 1}, {"2", {}, 2.0f, 5.0f, 1},
                                                    {"3", {}, 6.0f, 8.0f, 1}};
    const DiarizationService::LabelMap names{{"1", "You"}, {"2", "Speaker A"}};
    // The first midpoint, 2.0, touches both "1" and "2", and the earlier diarized segment wins.
    // The last one has its midpoint 0.5 inside "1" but belongs to the system track, so only the
    // source check protects its label.
    const auto result = DiarizationService::labelSegments(
        {segment(0, 4, "old"),                          // mid 2.0: the end of "1" counts as inside it
         segment(3, 4, std::nullopt),                   // mid 3.5: "2"
         segment(5.2, 5.6, "live"),                     // a pause: keeps its label
         segment(6, 8, "live"),                         // "3" has no name
         segment(0, 1, "other", AudioSource::system)},  // another track
        AudioSource::microphone, diarized, names);
    EXPECT_EQ(labels(result), (std::vector<std::string>{"You", "Speaker A", "live", "live", "other"}));
}

TEST(DiarizationLabelTest, ASegmentWithoutSpeakerWhoseMidpointIsInAPauseTakesTheSpeakerOverlappingItMost) {
    // "1" speaks 0–2.5 and 3.5–6 with a breath between; "2" from 8; "3" has no name.
    const std::vector<TimedSpeakerSegment> diarized{{"1", {}, 0.0f, 2.5f, 1}, {"1", {}, 3.5f, 6.0f, 1},
                                                    {"3", {}, 6.2f, 6.8f, 1}, {"2", {}, 8.0f, 9.0f, 1}};
    const DiarizationService::LabelMap names{{"1", "Speaker A"}, {"2", "Speaker B"}};
    struct Case {
        const char* name;
        TranscriptSegment input;
        const char* expected;
    };
    // Overlap decides only when the segment has no label and its midpoint hits no diarized
    // segment. For 5.5 to 9.5 the midpoint is 7.5, in the gap before 8; "1" overlaps by 0.5 s, the
    // unnamed "3" by 0.6 s and "2" by 1.0 s, so "2" gives the name.
    const Case cases[] = {
        {"mid 3.0 in the breath: the speaker on both sides", segment(0, 6, std::nullopt, AudioSource::system), "Speaker A"},
        {"mostly over the second speaker", segment(5.5, 9.5, std::nullopt, AudioSource::system), "Speaker B"},
        {"a short turn in the breath overlaps nobody: no name, not the nearest",
         segment(2.6, 3.4, std::nullopt, AudioSource::system), "-"},
        {"only an unnamed speaker overlaps: no name, not the nearest named one",
         segment(6.5, 7.7, std::nullopt, AudioSource::system), "-"},
        {"after everything: no name", segment(12, 14, std::nullopt, AudioSource::system), "-"},
        {"a speaker it has stays in a pause", segment(2.6, 3.4, "live", AudioSource::system), "live"},
        {"another track is not touched", segment(0, 6, std::nullopt, AudioSource::microphone), "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each input goes in alone, so a label can't come from a neighbouring transcript segment.
        EXPECT_EQ(labels(DiarizationService::labelSegments({c.input}, AudioSource::system, diarized, names)),
                  std::vector<std::string>{c.expected});
    }
    // Nothing diarized: nothing to take.
    EXPECT_EQ(labels(DiarizationService::labelSegments({segment(0, 6, std::nullopt, AudioSource::system)},
                                                       AudioSource::system, {}, names)),
              std::vector<std::string>{"-"});
}

// Naming takes its embeddings as arguments, so tests built directly on this fixture need no
// models.
class DiarizationNamingTest : public ::testing::Test {
protected:
    DiarizationNamingTest() : directory(temp.path()) {
        options.directory = &directory;
        // The return type has to be spelled out: a body that only throws would otherwise be
        // deduced as void, which doesn't fit a loader that returns models.
        options.modelLoader = [] () -> sonexa::DiarizerModels { throw std::runtime_error("not needed"); };
    }
    // Must stay declared before the directory: members are built in declaration order and the
    // directory takes its path from here, and in reverse order the folder outlives the directory.
    testsupport::TempDir temp;
    SpeakerDirectory directory;
    DiarizationService::Options options;
};

// A matched voice uses up no letter: once "1" and "4" are known, "2" and "3" become Speaker A and
// B instead of B and C. Letters follow first start time, so "1" at 0 s gets A although "2" is
// listed first.
TEST_F(DiarizationNamingTest, OwnVoiceThenPrintsThenLettersOrTheFixedLabel) {
    // Speakers on orthogonal axes of a 4-d space, listed out of time order; "3" has no embedding.
    const std::vector<TimedSpeakerSegment> diarized{{"2", {}, 1, 2, 1}, {"1", {}, 0, 1, 1}, {"3", {}, 3, 4, 1},
                                                    {"2", {}, 5, 6, 1}, {"4", {}, 7, 8, 1}};
    const DiarizationService::Embeddings embeddings{
        {"1", {1, 0, 0, 0}}, {"2", {0, 1, 0, 0}}, {"4", {0, 0, 0, 1}}};
    DiarizationService service(options);

    struct Case {
        const char* name;
        std::function<void()> prints;
        std::optional<std::string> fixedLabel;
        DiarizationService::LabelMap expected;
        // Counts the embeddings that matched a known voice; speakers named by letter add nothing.
        std::size_t learned;
    };
    const std::vector<Case> cases{
        {"nothing known, microphone", [] {}, "You",
         {{"1", "Speaker A"}, {"2", "Speaker B"}, {"3", "Speaker C"}, {"4", "Speaker D"}}, 0},
        {"own voice and a print",
         [&] {
             // About 0.99 similar to speaker "1" but only about 0.11 to "2", so just one of them
             // can be taken for the own voice. A failing ASSERT here leaves the lambda, not the
             // whole test.
             ASSERT_TRUE(directory.setEnrolledSelf("Ich", std::vector<float>{0.9f, 0.1f, 0, 0}));
             ASSERT_TRUE(directory.learnVoice("Anna", std::vector<float>{0, 0, 0, 1}, VoicePrint::Origin::userAssigned));
         },
         std::nullopt, {{"1", "Ich"}, {"2", "Speaker A"}, {"3", "Speaker B"}, {"4", "Anna"}}, 2},
    };
    // The cases share one directory and must run in this order, as the first expects it to be
    // empty and the second fills it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prints();
        const auto naming = service.nameSpeakers(diarized, embeddings, c.fixedLabel);
        EXPECT_EQ(naming.labels, c.expected);
        EXPECT_EQ(naming.learned.size(), c.learned);
    }
}

TEST_F(DiarizationNamingTest, SingleSpeakersAndSharedPrints) {
    DiarizationService service(options);
    const std::vector<TimedSpeakerSegment> one{{"7", {}, 0, 3, 1}, {"7", {}, 4, 5, 1}};
    const DiarizationService::Embeddings embedding{{"7", {1, 0}}};
    // The fixed label applies when the track has a single speaker and no print matches; without
    // one, the speaker gets a letter like any other. These checks come before a print is learned,
    // because (1, 0) would match it exactly.
    EXPECT_EQ(service.nameSpeakers(one, embedding, "You").labels.at("7"), "You");
    EXPECT_EQ(service.nameSpeakers(one, embedding, std::nullopt).labels.at("7"), "Speaker A");
    EXPECT_EQ(service.nameSpeakers(one, {}, "You").labels.at("7"), "You") << "no embedding: the fixed label";

    ASSERT_TRUE(directory.learnVoice("Bernd", std::vector<float>{1, 0}, VoicePrint::Origin::userAssigned));
    const std::vector<TimedSpeakerSegment> two{{"1", {}, 0, 1, 1}, {"2", {}, 1, 2, 1}};
    // Both embeddings have a cosine of about 0.995 to the stored print, so two diarized speakers
    // may end up under one name, and a match beats the fixed label.
    const auto naming = service.nameSpeakers(two, {{"1", {1, 0.1f}}, {"2", {1, -0.1f}}}, "You");
    EXPECT_EQ(naming.labels, (DiarizationService::LabelMap{{"1", "Bernd"}, {"2", "Bernd"}}));
    ASSERT_EQ(naming.learned.size(), 2u);
    // Each match hands back its own embedding as given, not an average of the two and not scaled
    // to unit length.
    EXPECT_EQ(naming.learned[1].second, (std::vector<float>{1, -0.1f}));
}

// Both limits are inclusive: 0.3 for the own voice and 0.4 for other prints. Going one small step
// below must fall through to a letter.
TEST_F(DiarizationNamingTest, ThresholdsCountTheirOwnValue) {
    struct Case {
        const char* name;
        bool ownVoice;
        float threshold;
        bool justBelow;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"own voice at 0.3", true, 0.3f, false, "Ich"},
        {"own voice just below 0.3", true, 0.3f, true, "Speaker A"},
        {"print at 0.4", false, 0.4f, false, "Carla"},
        {"print just below 0.4", false, 0.4f, true, "Speaker A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case leaves a single stored voice to compare with, so an own voice
        // from one case can't answer for a print in the next.
        testsupport::TempDir folder;
        SpeakerDirectory prints(folder.path());
        if (c.ownVoice) {
            ASSERT_TRUE(prints.setEnrolledSelf("Ich", std::vector<float>{1, 0}));
        } else {
            ASSERT_TRUE(prints.learnVoice("Carla", std::vector<float>{1, 0}, VoicePrint::Origin::userAssigned));
        }
        DiarizationService::Options o = options;
        o.directory = &prints;
        DiarizationService service(o);
        const std::vector<TimedSpeakerSegment> one{{"1", {}, 0, 3, 1}};
        // No fixed label is passed, so a failed match shows up as "Speaker A".
        const auto naming = service.nameSpeakers(one, {{"1", atSimilarity(c.threshold, c.justBelow)}}, std::nullopt);
        EXPECT_EQ(naming.labels.at("1"), c.expected);
    }
}

class DiarizationModelsTest : public DiarizationNamingTest {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the test body be skipped, so absent models give this one
        // message instead of a string of later errors.
        ASSERT_TRUE(fs::exists(testsupport::diarizerModels() / "wespeaker_v2.mlmodelc")) << "generated models missing";
        // Replaces the throwing loader with one that counts its calls. It captures the fixture, so
        // a service holding a copy of these options must not outlive the test.
        options.modelLoader = [this] {
            ++loads;
            return testsupport::loadDiarizerModels();
        };
    }
    fs::path writeWav(const std::string& name, const std::vector<float>& samples) {
        const fs::path path = temp / name;
        platform::WavWriter::writeFile(path, samples.data(), samples.size(), 16000, 1);
        return path;
    }
    int loads = 0;
};

// Models are loaded on first need. A loader failure is turned into an empty result when a single
// embedding is asked for, but passes through to the caller when a meeting is diarized.
TEST_F(DiarizationModelsTest, EmbeddingsLoadTheModelsOnceAndFailQuietly) {
    DiarizationService service(options);
    EXPECT_FALSE(service.manager());
    const auto embedding = service.extractEmbedding(testsupport::voice(150, 3));
    ASSERT_TRUE(embedding);
    EXPECT_EQ(embedding->size(), 256u);
    EXPECT_TRUE(service.manager());
    std::vector<std::string> progress;
    service.loadModels([&](const std::string& text) { progress.push_back(text); });
    EXPECT_TRUE(progress.empty()) << "a loaded diarizer is not loaded again";
    EXPECT_EQ(loads, 1);

    DiarizationService::Options failing = options;
    failing.modelLoader = []() -> sonexa::DiarizerModels { throw std::runtime_error("offline"); };
    DiarizationService broken(failing);
    EXPECT_FALSE(broken.extractEmbedding(testsupport::voice(150, 3)));
    EXPECT_FALSE(broken.manager());
    // Throws even with an empty transcript and no recordings, so the models are required before
    // there is any audio to process.
    EXPECT_THROW(broken.diarizeMeeting({}, std::nullopt, std::nullopt), std::runtime_error);

    DiarizationService fresh(options);
    // The progress list is still empty at this point, which the check above confirmed, so the two
    // messages expected next come from this load alone.
    fresh.loadModels([&](const std::string& text) { progress.push_back(text); });
    EXPECT_EQ(progress, (std::vector<std::string>{"Lade Sprecher-Modell (~30 MB einmalig)…", "Sprecher-Modell bereit"}));
}

TEST_F(DiarizationModelsTest, SlicesOnWholeSecondsAndMeansOverWhatWasSummed) {
    DiarizationService service(options);
    // The manager is null until a load has happened, so this has to come before the dereference
    // below.
    service.loadModels();
    const sonexa::DiarizerManager& diarizer = *service.manager();
    std::vector<float> samples;
    testsupport::addVoice(samples, 150, 0, 6);
    sonexa::DiarizationResult result;
    // Times are cut to whole seconds before slicing: 2.7 to 3.6 becomes 2 to 3, and 4.1 to 6.5
    // becomes 4 to 6, the end of the audio. At 16000 samples per second these are samples 32000 to
    // 48000 and 64000 to 96000.
    result.segments = {{"1", {}, 2.2f, 2.9f, 1}, {"2", {}, 2.7f, 3.6f, 1}, {"2", {}, 4.1f, 6.5f, 1}};
    const auto embeddings = DiarizationService::speakerEmbeddings(samples, result, diarizer);
    EXPECT_FALSE(embeddings.contains("1")) << "2.2 s to 2.9 s truncates to nothing";
    ASSERT_TRUE(embeddings.contains("2"));
    const std::span<const float> all(samples);
    const auto a = diarizer.extractEnrollmentEmbedding(all.subspan(32000, 16000));
    const auto b = diarizer.extractEnrollmentEmbedding(all.subspan(64000, 96000 - 64000));
    // The slices last 1 s and 2 s but weigh the same; the mean is taken over slices, not over
    // duration.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_FLOAT_EQ(embeddings.at("2")[i], (a[i] + b[i]) / 2) << i;
}

TEST_F(DiarizationModelsTest, LoadsRecordingsAsSixteenKilohertzMono) {
    const fs::path stereo = temp / "stereo.wav";
    // One second of interleaved stereo, 0.25 on the left and 0.5 on the right. The writer is given
    // 48000 frames, not the 96000 floats, and mixing to mono should give the mean, 0.375.
    std::vector<float> frames(48000 * 2);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = (i % 2 ? 0.5f : 0.25f);
    platform::WavWriter::writeFile(stereo, frames.data(), 48000, 48000, 2);
    const auto samples = DiarizationService::loadSamples(stereo);
    EXPECT_NEAR(double(samples.size()), 16000, 2);
    // Sample 8000 is the middle of the result, well away from any resampling effects at the ends.
    EXPECT_NEAR(samples[8000], 0.375f, 0.01f);
    testsupport::writeFile(temp / "text.wav", "no audio here");
    EXPECT_THROW(DiarizationService::loadSamples(temp / "text.wav"), platform::AudioError);
    EXPECT_THROW(DiarizationService::loadSamples(temp / "missing.wav"), platform::AudioError);
}

// The order of steps matters: voices are stored first, the print counts are read after exactly one
// run, and further runs follow only then, as a match may add to a print again.
TEST_F(DiarizationModelsTest, NamesTheOwnVoiceAPrintAndTheRestByLetters) {
    DiarizationService service(options);
    // The user's voice at 150 Hz, a guest at 300 Hz on the microphone; "Anna" at 600 Hz on the system track.
    const auto you = service.extractEmbedding(testsupport::voice(150, 6));
    const auto anna = service.extractEmbedding(testsupport::voice(600, 6));
    ASSERT_TRUE(you && anna);
    ASSERT_TRUE(directory.setEnrolledSelf("You", *you));
    ASSERT_TRUE(directory.learnVoice("Anna", *anna, VoicePrint::Origin::userAssigned));

    std::vector<float> mic, system;
    testsupport::addVoice(mic, 150, 0.5, 4.0);
    testsupport::addVoice(mic, 300, 4.6, 9.0);
    testsupport::addVoice(mic, 150, 10.5, 14.0);
    testsupport::addVoice(system, 600, 1.0, 6.0);
    // Sets the system track to 8 s, so it has silence after the voice and a different length from
    // the microphone track.
    system.resize(16000 * 8, 0.0f);
    const fs::path micURL = writeWav("mic.wav", mic), systemURL = writeWav("system.wav", system);

    Transcript transcript;
    transcript.language = "de";
    // All microphone segments start as "You", so the guest's at 4.6 must be renamed. The one from
    // 9.2 to 10.0 has its midpoint in the pause between the voices and keeps its label.
    transcript.segments = {segment(0.5, 4.0, "You"), segment(1.0, 6.0, std::nullopt, AudioSource::system),
                           segment(4.6, 9.0, "You"), segment(9.2, 10.0, "You"), segment(10.5, 14.0, "You")};
    const Transcript named = service.diarizeMeeting(transcript, micURL, systemURL);
    EXPECT_EQ(named.language, "de");
    EXPECT_EQ(labels(named.segments), (std::vector<std::string>{"You", "Anna", "Speaker A", "You", "You"}));
    // Labelling must keep ids and order, so that a segment can still be found by its id
    // afterwards.
    for (std::size_t i = 0; i < named.segments.size(); ++i) EXPECT_EQ(named.segments[i].id, transcript.segments[i].id);

    std::map<std::string, VoicePrint> prints;
    for (const auto& p : directory.prints()) prints.emplace(p.name, p);
    // One sample from enrolment and one from the run make two.
    EXPECT_EQ(prints.at("You").sampleCount, 2) << "the match is folded into the own voice";
    EXPECT_EQ(prints.at("Anna").sampleCount, 2);
    EXPECT_FALSE(prints.contains("Speaker A")) << "generated names are not stored";

    // A recording that doesn't exist is skipped rather than reported, so the system segment stays
    // unnamed, while the limit of one speaker folds the guest into "You".
    const Transcript merged = service.diarizeMeeting(transcript, micURL, temp / "gone.wav", 1);
    EXPECT_EQ(labels(merged.segments), (std::vector<std::string>{"You", "-", "You", "You", "You"}));
    // With neither recording available the transcript comes back unchanged, ids included.
    EXPECT_EQ(service.diarizeMeeting(transcript, std::nullopt, temp / "gone.wav").segments, transcript.segments);

    // Progress chunk by chunk over both recordings; a stop request ends the run at the next chunk.
    std::vector<double> fractions;
    service.diarizeMeeting(transcript, micURL, systemURL, std::nullopt, {}, [&](double f) { fractions.push_back(f); });
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // A first report under one half shows that progress comes in during the first part of the
    // work, not just once per finished recording.
    EXPECT_LT(fractions.front(), 0.5);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    std::stop_source midway;
    int chunks = 0;
    // The stop is requested from inside the first progress call, so the token must be checked
    // again before another chunk is reported; the count of 1 proves it.
    EXPECT_THROW(service.diarizeMeeting(transcript, micURL, systemURL, std::nullopt, midway.get_token(),
                                        [&](double) {
                                            ++chunks;
                                            midway.request_stop();
                                        }),
                 platform::CancellationError);
    EXPECT_EQ(chunks, 1);
}

} // namespace
