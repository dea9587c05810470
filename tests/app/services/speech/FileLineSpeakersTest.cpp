#include "app/services/speech/FileLineSpeakers.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Voices.h"

using namespace parlora;

namespace {

// A voice's direction by its pitch, as the generated embedding model maps it: a low, a middle and a
// high voice point three ways.
std::optional<std::vector<float>> embedByPitch(const std::vector<float>& samples) {
    // Silence is exactly 0 and crosses nothing; a voice crosses zero about twice per period.
    std::size_t crossings = 0, voiced = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        voiced += std::abs(samples[i]) > 0.02f;
        if (i > 0) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    const double perSecond = voiced ? double(crossings) / (double(voiced) / 16000) : 0;
    if (perSecond < 1000) return std::vector<float>{1, 0, 0};
    if (perSecond < 2500) return std::vector<float>{0, 1, 0};
    return std::vector<float>{0, 0, 1};
}

TranscriptSegment lineOn(AudioSource source, double start, double end, std::optional<std::string> speaker = std::nullopt) {
    TranscriptSegment s;
    s.id = Uuid::random();
    s.text = "Zeile";
    s.startTime = start;
    s.endTime = end;
    s.source = source;
    s.speakerLabel = std::move(speaker);
    return s;
}

constexpr auto micTrack = AudioSource::microphone;
constexpr auto systemTrack = AudioSource::system;

struct VoiceAt {
    double pitchHz, start, end;
};

// The speakers of a track's lines after those without one were named, the lines' order kept; the
// lines of the other track and the lines named before stay as they were.
TEST(FileLineSpeakers, UnnamedLinesAreNamedAsLiveLinesAre) {
    struct Case {
        const char* name;
        AudioSource track;
        std::vector<VoiceAt> voices; // on the track, 12 s long
        std::vector<TranscriptSegment> lines;
        std::vector<std::optional<std::string>> expected;
        bool embeddings = true;
    } cases[] = {
        {"a voice the analysis left unnamed takes the first letter", systemTrack, {{900, 10.5, 11.2}},
         {lineOn(systemTrack, 10.5, 11.2)}, {"Speaker A"}},
        {"the microphone's first voice is the own one", micTrack, {{150, 1, 2}}, {lineOn(micTrack, 1, 2)}, {"You"}},
        {"a line in a named speaker's voice joins that speaker", systemTrack, {{900, 0, 4}, {900, 8, 8.6}},
         {lineOn(systemTrack, 0, 4, "Speaker B"), lineOn(systemTrack, 8, 8.6)}, {"Speaker B", "Speaker B"}},
        {"a new voice beside a named one takes a letter no one there has", systemTrack, {{300, 0, 4}, {900, 8, 8.6}},
         {lineOn(systemTrack, 0, 4, "Speaker A"), lineOn(systemTrack, 8, 8.6)}, {"Speaker A", "Speaker B"}},
        {"two new voices, the one heard first named first", systemTrack, {{2000, 1, 2}, {900, 8, 9}},
         {lineOn(systemTrack, 8, 9), lineOn(systemTrack, 1, 2)}, {"Speaker B", "Speaker A"}},
        {"a quiet line takes the track's label", systemTrack, {}, {lineOn(systemTrack, 3, 4)}, {"Speaker"}},
        {"a quiet line of the microphone", micTrack, {}, {lineOn(micTrack, 3, 4)}, {"You"}},
        {"a voice without an embedding (no speaker models) takes the track's label", systemTrack, {{900, 3, 4}},
         {lineOn(systemTrack, 3, 4)}, {"Speaker"}, false},
        {"a sound marker stays a sound marker and names no speaker", systemTrack, {{300, 0, 4}, {900, 8, 9}},
         {lineOn(systemTrack, 0, 4, "Audio"), lineOn(systemTrack, 8, 9)}, {"Audio", "Speaker A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples(12 * 16000, 0.0f);
        for (const VoiceAt& v : c.voices) testsupport::addVoice(samples, v.pitchHz, v.start, v.end);
        std::vector<TranscriptSegment> lines = c.lines;
        const AudioSource other = c.track == micTrack ? systemTrack : micTrack;
        lines.push_back(lineOn(other, 2, 3)); // on the other track: left alone
        const FileLineSpeakers::Embed embed = c.embeddings ? FileLineSpeakers::Embed(embedByPitch)
                                                           : [](const std::vector<float>&) { return std::optional<std::vector<float>>(); };
        const std::vector<TranscriptSegment> named = FileLineSpeakers::name(lines, c.track, samples, embed);
        ASSERT_EQ(named.size(), lines.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(named[i].id, lines[i].id) << "the lines' order is kept";
            EXPECT_EQ(named[i].speakerLabel, c.expected[i]) << "line " << i;
        }
        EXPECT_FALSE(named.back().speakerLabel) << "a line of the other track was named";
    }
}

// Where the analysis named every line, nothing is embedded: the usual processing costs nothing more.
// A stop leaves what is not named yet with the track's label, without embedding it.
TEST(FileLineSpeakers, NothingIsEmbeddedWhereEveryLineHasASpeakerOrTheWorkStops) {
    std::vector<float> samples(4 * 16000, 0.0f);
    testsupport::addVoice(samples, 900, 0, 4);
    int embedded = 0;
    const FileLineSpeakers::Embed counting = [&](const std::vector<float>& voice) {
        ++embedded;
        return embedByPitch(voice);
    };
    const std::vector<TranscriptSegment> named{lineOn(systemTrack, 0, 2, "Speaker A"), lineOn(systemTrack, 2, 4, "Anna")};
    EXPECT_EQ(FileLineSpeakers::name(named, systemTrack, samples, counting), named);
    EXPECT_EQ(embedded, 0);

    std::stop_source stop;
    stop.request_stop();
    const std::vector<TranscriptSegment> stopped =
        FileLineSpeakers::name({lineOn(systemTrack, 0, 2), lineOn(systemTrack, 2, 4, "Anna")}, systemTrack, samples, counting, stop.get_token());
    EXPECT_EQ(stopped[0].speakerLabel, "Speaker");
    EXPECT_EQ(stopped[1].speakerLabel, "Anna");
    EXPECT_EQ(embedded, 0);
}

} // namespace
