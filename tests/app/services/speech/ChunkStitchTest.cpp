// Overlapping chunks of a track (a 5-s chunk every 3 s, and stretches read from the files with 2 s
// around them) hear the words near each seam twice: each is stored once, no word heard is lost,
// and the lines stay the engine's own.
#include <ostream>
#include <random>

#include <gtest/gtest.h>

#include "app/services/speech/ChunkStitch.h"
#include "app/services/speech/StitchedTranscript.h"
#include "tests/app/services/speech/PreviousChunkStitch.h"

using namespace parlora;

namespace {

constexpr AudioSource mic = AudioSource::microphone, sys = AudioSource::system;

struct Said {
    std::string text;
    double start, end;
};

struct Chunk {
    double start, end;
    std::vector<Said> lines;
    AudioSource source = mic;
};

// A stored line as the table names it.
struct Stored {
    std::string text;
    AudioSource source = mic;
    friend bool operator==(const Stored&, const Stored&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Stored& s) {
        return out << '"' << s.text << "\" " << toString(s.source);
    }
};

HeardChunk heard(const Chunk& chunk) {
    HeardChunk made{chunk.source, chunk.start, chunk.end, {}};
    for (const Said& said : chunk.lines) {
        TranscriptSegment segment;
        segment.id = Uuid::random();
        segment.text = said.text;
        segment.startTime = said.start;
        segment.endTime = said.end;
        segment.source = chunk.source;
        made.lines.push_back({segment, {}});
    }
    return made;
}

std::vector<Stored> storedOf(const std::vector<TranscriptSegment>& segments) {
    std::vector<Stored> stored;
    for (const TranscriptSegment& s : segments) stored.push_back({s.text, s.source});
    return stored;
}

// Each chunk stitched to the one before it of its track, as the chunks come back.
void stitchInTurn(std::vector<HeardChunk>& all) {
    for (std::size_t i = 1; i < all.size(); ++i)
        for (std::size_t before = i; before-- > 0;)
            if (all[before].source == all[i].source) {
                ChunkStitch::stitch(all[before], all[i]);
                break;
            }
}

std::vector<HeardChunk> stitchedInTurn(const std::vector<Chunk>& chunks) {
    std::vector<HeardChunk> all;
    for (const Chunk& c : chunks) all.push_back(heard(c));
    stitchInTurn(all);
    return all;
}

std::vector<TranscriptSegment> linesOf(const std::vector<HeardChunk>& chunks) {
    std::vector<TranscriptSegment> lines;
    for (const HeardChunk& chunk : chunks)
        for (const HeardLine& line : chunk.lines) lines.push_back(line.segment);
    return lines;
}

TEST(ChunkStitch, StoresEachWordOfATrackOnceWhereItsChunksOverlapAndKeepsTheEnginesLines) {
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<Stored> stored;
    };
    const Case cases[] = {
        // A chunk's window starts inside a word: the engine drops it, guesses it whole or writes
        // what it heard; the earlier chunk heard it whole.
        {"the later chunk writes the cut word in part",
         {{0, 5, {{"Wir fangen mit dem Budget an.", 2.6, 4.9}}}, {3, 8, {{"dget an. Das ist knapp.", 3.0, 6.5}}}},
         {{"Wir fangen mit dem Budget an."}, {"Das ist knapp."}}},
        {"the later chunk drops the cut word",
         {{0, 5, {{"Wir fangen mit dem Budget an.", 2.6, 4.9}}}, {3, 8, {{"an. Das ist knapp.", 3.6, 6.5}}}},
         {{"Wir fangen mit dem Budget an."}, {"Das ist knapp."}}},
        {"the later chunk guesses the cut word whole",
         {{0, 5, {{"Wir fangen mit dem Budget an.", 2.6, 4.9}}}, {3, 8, {{"Budget an. Das ist knapp.", 3.0, 6.5}}}},
         {{"Wir fangen mit dem Budget an."}, {"Das ist knapp."}}},
        {"the earlier chunk writes the word its end cut in part",
         {{0, 5, {{"Wir fangen jetzt an mit dem Bud", 0.4, 5.0}}},
          {3, 8, {{"an mit dem Budget. Das ist knapp.", 3.1, 7.6}}}},
         {{"Wir fangen jetzt"}, {"an mit dem Budget. Das ist knapp."}}},
        {"letter case and punctuation differ between the chunks",
         {{0, 5, {{"Also, das Budget reicht bis März.", 1.0, 4.9}}},
          {3, 8, {{"bis märz, danach wird es eng.", 3.9, 7.0}}}},
         {{"Also, das Budget reicht bis März."}, {"danach wird es eng."}}},
        {"the later chunk times the shared words later",
         {{0, 5, {{"Wir sehen uns morgen früh.", 2.0, 4.6}}}, {3, 8, {{"morgen früh um neun im Büro.", 5.0, 7.8}}}},
         {{"Wir sehen uns morgen früh."}, {"um neun im Büro."}}},
        // The examples of the single-line rule, the two lines now from overlapping chunks.
        {"an exact repeat 4.1 s after a line ending at 4.0 s is dropped",
         {{0, 5, {{"Guten Morgen zusammen", 2.6, 4.0}}}, {3, 8, {{"Guten Morgen zusammen", 4.1, 5.5}}}},
         {{"Guten Morgen zusammen"}}},
        {"letter case ignored",
         {{0, 5, {{"Guten Morgen zusammen", 2.6, 4.0}}}, {3, 8, {{"GUTEN MORGEN ZUSAMMEN", 4.1, 5.5}}}},
         {{"Guten Morgen zusammen"}}},
        {"letter case ignored beyond ASCII",
         {{0, 5, {{"Änderungen der Übersicht", 2.4, 4.0}}}, {3, 8, {{"ÄNDERUNGEN DER ÜBERSICHT", 3.9, 5.6}}}},
         {{"Änderungen der Übersicht"}}},
        {"the other track in between: the repeat is still found",
         {{0, 5, {{"Guten Morgen zusammen", 2.6, 4.0}}},
          {0, 5, {{"Hallo", 3.0, 3.5}}, sys},
          {3, 8, {{"Guten Morgen zusammen", 3.6, 5.0}}}},
         {{"Guten Morgen zusammen"}, {"Hallo", sys}}},
        {"the same words on the other track are the other side's",
         {{0, 5, {{"Guten Morgen zusammen", 2.6, 4.0}}, mic}, {0, 5, {{"Guten Morgen zusammen", 2.7, 4.1}}, sys}},
         {{"Guten Morgen zusammen", mic}, {"Guten Morgen zusammen", sys}}},
        {"both tracks speak, every chunk through",
         {{0, 5, {{"Guten Morgen, wir fangen mit dem Budget an.", 0.5, 4.9}}, mic},
          {0, 5, {{"Ich höre euch gut, wir können loslegen.", 1.0, 4.8}}, sys},
          {3, 8, {{"wir fangen mit dem Budget an. Das ist knapp.", 3.1, 7.5}}, mic},
          {3, 8, {{"Wir können loslegen. Zuerst die Zahlen.", 3.2, 7.8}}, sys}},
         {{"Guten Morgen, wir fangen mit dem Budget an.", mic},
          {"Ich höre euch gut, wir können loslegen.", sys},
          {"Das ist knapp.", mic},
          {"Zuerst die Zahlen.", sys}}},
        {"a line the later chunk repeats, then one it never heard",
         {{0, 5, {{"Das Budget reicht bis März.", 1.0, 4.4}, {"Genau.", 4.4, 4.9}}},
          {3, 8, {{"reicht bis März.", 3.6, 4.5}}}},
         {{"Das Budget reicht bis März."}, {"Genau."}}},
        // A failed chunk's stretch from the files, read with 2 s around it (3-8 s), between live chunks.
        {"both tracks speak, the second chunk of each fails",
         {{0, 5, {{"Wir haben das gestern besprochen.", 0.5, 5.0}}, sys},
          {0, 5, {{"Das Budget reicht bis März.", 1.0, 5.0}}, mic},
          {3, 8, {{"gestern besprochen und dann vertagt.", 3.4, 6.6}}, sys},
          {3, 8, {{"bis März, danach wird es eng.", 4.0, 6.5}}, mic},
          {6, 11, {{"dann vertagt. Heute entscheiden wir.", 6.0, 9.0}}, sys},
          {6, 11, {{"es eng. Aber machbar.", 6.0, 8.5}}, mic}},
         {{"Wir haben das gestern besprochen.", sys},
          {"Das Budget reicht bis März.", mic},
          {"danach wird es eng.", mic},
          {"und dann vertagt.", sys},
          {"Aber machbar.", mic},
          {"Heute entscheiden wir.", sys}}},
        {"a live line cut at its chunk's end, the whole sentence from the files",
         {{1, 6, {{"Wir fangen an", 4.0, 6.0}}}, {4, 9, {{"Wir fangen an mit dem Budget.", 4.2, 7.5}}}},
         {{"Wir fangen an mit dem Budget."}}},
        {"a sentence opening like one said before the shared stretch",
         {{0, 5, {{"Ich glaube, wir sollten jetzt anfangen.", 0.0, 4.0}}}, {3, 8, {{"Ich glaube, das passt so.", 4.1, 6.0}}}},
         {{"Ich glaube, wir sollten jetzt anfangen."}, {"Ich glaube, das passt so."}}},
        {"one word in common before and after the shared stretch is no word heard twice",
         {{0, 5, {{"Wir reden über die Kosten.", 0.5, 3.1}}}, {3, 8, {{"die Frage ist offen.", 5.3, 7.5}}}},
         {{"Wir reden über die Kosten."}, {"die Frage ist offen."}}},
        {"nothing heard in the shared stretch",
         {{0, 5, {{"Erster Punkt.", 0.5, 2.0}}}, {3, 8, {{"Zweiter Punkt.", 5.5, 7.0}}}},
         {{"Erster Punkt."}, {"Zweiter Punkt."}}},
        {"a chunk that failed leaves its neighbours nothing to share",
         {{0, 5, {{"Wir fangen an.", 3.0, 4.9}}}, {6, 11, {{"Dann die Zahlen.", 6.0, 8.0}}}},
         {{"Wir fangen an."}, {"Dann die Zahlen."}}},
        // Lines of one chunk are never compared with each other.
        {"a line repeating the end of the one before in its chunk",
         {{0, 5, {{"Hallo, hört ihr mich?", 0.5, 2.5}, {"Hört ihr mich?", 2.5, 4.2}}},
          {3, 8, {{"ihr mich? Ja, klar.", 3.0, 5.5}}}},
         {{"Hallo, hört ihr mich?"}, {"Hört ihr mich?"}, {"Ja, klar."}}},
        {"the same line twice in a row",
         {{0, 5, {{"Genau so.", 3.0, 3.6}, {"Genau so.", 3.8, 4.4}}},
          {3, 8, {{"Genau so.", 3.1, 3.7}, {"Genau so.", 3.9, 4.5}, {"Weiter.", 5.0, 5.5}}}},
         {{"Genau so."}, {"Genau so."}, {"Weiter."}}},
        {"a sentence opening with the last words of the one before",
         {{0, 5, {{"Wir kommen zu Punkt zwei.", 0.2, 2.0}, {"Punkt zwei ist das Budget.", 2.2, 4.6}}},
          {3, 8, {{"ist das Budget. Es reicht nicht.", 3.1, 7.0}}}},
         {{"Wir kommen zu Punkt zwei."}, {"Punkt zwei ist das Budget."}, {"Es reicht nicht."}}},
        {"two lines sharing a word and a tenth of a second",
         {{0, 5, {{"Das weiß ich.", 1.0, 2.6}, {"Ich glaube, ja.", 2.5, 4.2}}}, {3, 8, {{"glaube, ja. Gut.", 3.0, 5.0}}}},
         {{"Das weiß ich."}, {"Ich glaube, ja."}, {"Gut."}}},
        {"a short line inside a longer one that holds its word",
         {{0, 5, {{"Ja, ja, das machen wir so.", 0.5, 3.5}, {"Ja.", 3.0, 3.3}}}, {3, 8, {{"Ja. Dann bis morgen.", 3.0, 5.5}}}},
         {{"Ja, ja, das machen wir so."}, {"Ja. Dann bis morgen."}}},
        {"two people saying the same one after the other",
         {{0, 5, {{"Danke schön.", 3.2, 3.8}, {"Danke schön.", 4.0, 4.6}}, sys},
          {3, 8, {{"Danke schön.", 3.2, 3.8}, {"Danke schön.", 4.0, 4.6}, {"Gern.", 5.2, 5.6}}, sys}},
         {{"Danke schön.", sys}, {"Danke schön.", sys}, {"Gern.", sys}}},
        {"ja, ja, ja",
         {{0, 5, {{"Ja, ja, ja.", 3.0, 4.5}}}, {3, 8, {{"ja, ja, ja. Genau.", 3.0, 5.5}}}},
         {{"ja, ja, ja. Genau."}}},
        {"punctuation alone repeats nothing",
         {{0, 5, {{"…", 3.0, 4.0}}}, {3, 8, {{"…", 3.5, 4.5}}}},
         {{"…"}, {"…"}}},
        // The two chunks disagree inside the shared stretch: a word only one heard, one word
        // written two ways, nothing alike, a short word said again a second later.
        {"a word only one chunk heard stays with it",
         {{0, 5, {{"eins zwei drei vier fünf", 1.0, 5.0}}}, {3, 8, {{"drei fünf sechs sieben", 3.0, 7.0}}}},
         {{"eins zwei drei vier fünf"}, {"sechs sieben"}}},
        {"a word the later chunk alone heard stays with it",
         {{0, 5, {{"Wir fangen mit dem Budget an.", 1.0, 4.9}}}, {3, 8, {{"mit dem neuen Budget an. Gut.", 3.0, 6.5}}}},
         {{"Wir fangen"}, {"mit dem neuen Budget an. Gut."}}},
        {"one word written two ways, nothing else alike: kept once",
         {{0, 5, {{"Das Budget reicht. Okay.", 0.5, 5.0}}}, {3, 8, {{"OK. Weiter geht's.", 3.0, 6.0}}}},
         {{"Das Budget reicht. Okay."}, {"Weiter geht's."}}},
        {"a hyphen written by one chunk only",
         {{0, 5, {{"Schick mir die E-Mail", 2.0, 5.0}}}, {3, 8, {{"Email bis morgen.", 3.5, 6.0}}}},
         {{"Schick mir die E-Mail"}, {"bis morgen."}}},
        {"a number as a word and as digits",
         {{0, 5, {{"Wir treffen uns um zehn", 1.5, 5.0}}}, {3, 8, {{"um 10 Uhr im Büro.", 3.6, 6.5}}}},
         {{"Wir treffen uns um zehn"}, {"Uhr im Büro."}}},
        {"nothing alike and the earlier line timed to its chunk's end",
         {{0, 5, {{"Okay, also", 3.0, 5.0}}}, {3, 8, {{"gut, dann los.", 4.2, 5.5}}}},
         {{"Okay, also"}, {"gut, dann los."}}},
        {"a short word said again about a second later",
         {{0, 5, {{"Ja.", 2.5, 2.8}, {"Ja.", 4.0, 4.3}}}, {3, 8, {{"Ja.", 4.0, 4.3}, {"Ja.", 5.0, 5.3}}}},
         {{"Ja."}, {"Ja."}, {"Ja."}}},
        {"a word said again within the lines, both hearing one of them",
         {{0, 5, {{"Das Budget, ja, das Budget", 1.6, 4.5}}}, {3, 8, {{"das Budget. Und das Budget reicht.", 3.3, 7.3}}}},
         {{"Das Budget, ja, das Budget"}, {"Und das Budget reicht."}}},
        {"the same sound over three chunks",
         {{0, 5, {{"[Musik]", 0, 5}}}, {3, 8, {{"[Musik]", 3, 8}}}, {6, 11, {{"[Musik]", 6, 11}}}},
         {{"[Musik]"}, {"[Musik]"}, {"[Musik]"}}},
        // One moment heard twice, two ways: a model guesses a word its chunk's edge cut as another
        // word, or two chunks hear one word differently. One hearing is stored, the one heard
        // farther from its chunk's edge.
        {"the earlier chunk's cut last word, guessed as another",
         {{0, 5, {{"Wir treffen uns vor dem Rad", 1.0, 5.0}}}, {3, 8, {{"vor dem Rathaus um acht.", 3.4, 6.2}}}},
         {{"Wir treffen uns"}, {"vor dem Rathaus um acht."}}},
        {"the later chunk's cut first word, guessed as another",
         {{0, 5, {{"Bitte schick den Vertrag an alle", 0.6, 5.0}}}, {3, 8, {{"Vorrat an alle bis Freitag.", 3.0, 6.8}}}},
         {{"Bitte schick den Vertrag an alle"}, {"bis Freitag."}}},
        {"one moment heard as two words",
         {{0, 5, {{"Das Paket kommt am Freitag an", 1.0, 5.0}}}, {3, 8, {{"am Donnerstag an, sagt der Bote.", 3.6, 7.0}}}},
         {{"Das Paket kommt"}, {"am Donnerstag an, sagt der Bote."}}},
        // A line the engine placed after its chunk's end, clamped there by the live road: the next
        // chunk heard that time; the recording's last chunk keeps such a line.
        {"a line placed after its chunk's end",
         {{0, 5, {{"Wir sind fertig.", 1.0, 3.5}, {"Vielen Dank.", 5.0, 5.0}}},
          {3, 8, {{"Bis nächste Woche.", 5.3, 6.6}, {"Tschüss.", 8.0, 8.0}}}},
         {{"Wir sind fertig."}, {"Bis nächste Woche."}, {"Tschüss."}}},
        // The later chunk missed "Plan." and "Team.": their closing punctuation says the earlier
        // chunk heard them to their end, no cut start of "Planung" or "Teamleiter".
        {"a whole word with its full stop is no cut piece of a longer one",
         {{0, 5, {{"Gib mir den Plan.", 2.0, 5.0}}}, {3, 8, {{"Planung beginnt morgen.", 4.3, 7.0}}}},
         {{"Gib mir den Plan."}, {"Planung beginnt morgen."}}},
        {"a whole word with its full stop after the words both heard",
         {{0, 5, {{"Wir planen das Budget mit dem Team.", 1.0, 5.0}}},
          {3, 8, {{"mit dem Teamleiter. Danach essen wir.", 3.5, 7.5}}}},
         {{"Wir planen das Budget mit dem Team."}, {"Teamleiter. Danach essen wir."}}},
        // Running speech without a pause: every chunk opens with the last words of the one before.
        {"running speech stays in lines no longer than their chunks",
         {{0, 5, {{"eins zwei drei vier fünf sechs sieben", 0.0, 5.0}}},
          {3, 8, {{"sechs sieben acht neun zehn elf", 3.0, 8.0}}},
          {6, 11, {{"zehn elf zwölf dreizehn vierzehn", 6.0, 11.0}}}},
         {{"eins zwei drei vier fünf sechs sieben"}, {"acht neun zehn elf"}, {"zwölf dreizehn vierzehn"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StitchedTranscript transcript;
        for (const Chunk& chunk : c.chunks) transcript.add(heard(chunk));
        const std::vector<TranscriptSegment> stored = transcript.segments();
        EXPECT_EQ(storedOf(stored), c.stored);
        // No line grows: each stays within the line it came from.
        for (const TranscriptSegment& line : stored) {
            bool within = false;
            for (const Chunk& chunk : c.chunks)
                for (const Said& said : chunk.lines)
                    within = within || (chunk.source == line.source && said.text.find(line.text) != std::string::npos
                                         && line.startTime >= said.start && line.endTime <= said.end
                                         && line.startTime <= line.endTime);
            EXPECT_TRUE(within) << line.text << " " << line.startTime << "-" << line.endTime;
        }
        // Stitching the stitched chunks again changes nothing.
        std::vector<HeardChunk> once = stitchedInTurn(c.chunks);
        const std::vector<TranscriptSegment> first = linesOf(once);
        stitchInTurn(once);
        EXPECT_EQ(linesOf(once), first);
    }
}

// A cut line keeps its id, speaker and source; its start or end moves to the cut, where the other
// chunk's line takes over.
TEST(ChunkStitch, ACutLineKeepsItsIdentityAndMeetsItsNeighbourAtTheCut) {
    HeardChunk earlier = heard({0, 5, {{"Wir fangen jetzt an mit dem Bud", 0.4, 5.0}}});
    HeardChunk later = heard({3, 8, {{"an mit dem Budget. Das ist knapp.", 3.1, 7.6}}});
    earlier.lines[0].segment.speakerLabel = "You";
    later.lines[0].segment.speakerLabel = "Speaker A";
    const TranscriptSegment before = earlier.lines[0].segment, laterBefore = later.lines[0].segment;
    ChunkStitch::stitch(earlier, later);
    ASSERT_EQ(earlier.lines.size(), 1u);
    ASSERT_EQ(later.lines.size(), 1u);
    const TranscriptSegment& cut = earlier.lines[0].segment;
    EXPECT_EQ(cut.id, before.id);
    EXPECT_EQ(cut.speakerLabel, "You");
    EXPECT_EQ(cut.text, "Wir fangen jetzt");
    EXPECT_EQ(cut.startTime, before.startTime);
    EXPECT_LT(cut.endTime, before.endTime);
    EXPECT_EQ(later.lines[0].segment, laterBefore) << "the later line kept every word";
    // The chunks no longer share a stretch: the earlier one ends where the later one starts.
    EXPECT_EQ(earlier.end, later.start);
    EXPECT_EQ(cut.endTime, earlier.end);
    EXPECT_GE(earlier.end, 3.0) << "within the stretch both heard";
    EXPECT_LE(earlier.end, 5.0);
}

// Where the engine gives word times they place the words: spread over the line by characters,
// the words after a pause inside it would seem said seconds earlier and not align.
TEST(ChunkStitch, TheEnginesWordTimesPlaceTheWordsOfALine) {
    HeardChunk earlier = heard({0, 5, {{"Ja. Das Budget.", 0.2, 4.9}}});
    earlier.lines[0].words = {{0.2, 0.5}, {4.0, 4.3}, {4.4, 4.9}};
    HeardChunk later = heard({3, 8, {{"Das Budget. Gut.", 4.0, 6.0}}});
    later.lines[0].words = {{4.1, 4.4}, {4.5, 5.0}, {5.6, 6.0}};
    ChunkStitch::stitch(earlier, later);
    std::vector<HeardChunk> both{earlier, later};
    EXPECT_EQ(storedOf(linesOf(both)), (std::vector<Stored>{{"Ja. Das Budget."}, {"Gut."}}));
    ASSERT_EQ(later.lines.size(), 1u);
    EXPECT_EQ(later.lines[0].words.size(), 1u) << "a cut line keeps the times of the words it keeps";
}

} // namespace

namespace {

// A sound heard over whole chunks is stored once over each stretch: the lines of one marker meet
// and never overlap, and together they still span what was heard. A different sound, or words,
// beside it are kept as they are.
TEST(ChunkStitch, ASoundBothChunksHeardIsStoredOnceOverTheStretchTheyShare) {
    StitchedTranscript transcript;
    transcript.add(heard({0, 5, {{"[Musik]", 0, 5}}}));
    transcript.add(heard({3, 8, {{"[MUSIK]", 3, 6.5}, {"Hallo zusammen.", 6.5, 8.0}}}));
    transcript.add(heard({6, 11, {{"Hallo zusammen.", 6.5, 8.0}, {"(Applaus)", 8.0, 11}}}));
    transcript.add(heard({9, 14, {{"[Applaus]", 9, 12}, {"[Musik]", 12, 14}}}));
    const std::vector<TranscriptSegment> stored = transcript.segments();
    EXPECT_EQ(storedOf(stored), (std::vector<Stored>{{"[Musik]"}, {"[MUSIK]"}, {"Hallo zusammen."}, {"(Applaus)"},
                                                      {"[Applaus]"}, {"[Musik]"}}));
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[0].startTime, 0);
    EXPECT_EQ(stored[0].endTime, stored[1].startTime) << "the two meet at the cut";
    EXPECT_GE(stored[1].startTime, 3);
    EXPECT_LE(stored[1].startTime, 5);
    EXPECT_EQ(stored[1].endTime, 6.5);
    EXPECT_EQ(stored[3].endTime, stored[4].startTime) << "brackets or parentheses, one sound";
    EXPECT_EQ(stored[4].endTime, 12);
    EXPECT_EQ(stored[5].startTime, 12);
    for (std::size_t a = 0; a < stored.size(); ++a)
        for (std::size_t b = a + 1; b < stored.size(); ++b) {
            const bool sameSound = ChunkStitch::soundMarker(QString::fromStdString(stored[a].text))
                                   == ChunkStitch::soundMarker(QString::fromStdString(stored[b].text));
            const bool overlap = stored[a].startTime < stored[b].endTime && stored[b].startTime < stored[a].endTime;
            EXPECT_FALSE(sameSound && overlap) << stored[a].text << " and " << stored[b].text << " overlap";
        }
}

// Words two chunks write differently are one word where they are spoken alike, and only there.
TEST(ChunkStitch, TwoWritingsOfOneSpokenWordShareTheirKey) {
    const auto same = [](const char* a, const char* b) {
        return ChunkStitch::spokenKey(QString::fromUtf8(a)) == ChunkStitch::spokenKey(QString::fromUtf8(b));
    };
    for (const auto& [a, b] : {std::pair{"Okay,", "OK."}, {"o.k.", "okay"}, {"E-Mail", "Email"}, {"zehn", "10"},
                               {"Zwanzig", "20"}, {"twelve", "12"}, {"dreißig", "30"}, {"geht's", "gehts"},
                               {"Straße", "Strasse"}, {"ÄNDERUNG", "Änderung"}})
        EXPECT_TRUE(same(a, b)) << a << " / " << b;
    for (const auto& [a, b] : {std::pair{"3,5", "35"}, {"ein", "1"}, {"zehn", "elf"}, {"um", "äh"}, {"Bud", "Budget"}})
        EXPECT_FALSE(same(a, b)) << a << " / " << b;
    EXPECT_EQ(ChunkStitch::soundMarker(QStringLiteral(" [Musik] ")), QStringLiteral("musik"));
    EXPECT_EQ(ChunkStitch::soundMarker(QStringLiteral("♪ ♪")), QStringLiteral("♪"));
    for (const char* words : {"[Musik] und dann", "Musik", "[Musik] [Applaus]", "(", "[]"})
        EXPECT_TRUE(ChunkStitch::soundMarker(QString::fromUtf8(words)).isEmpty()) << words;
}

} // namespace

namespace {

// A few words said again and again ("das" six times in ten seconds) at an irregular pace, heard by
// two chunks (0-5 s and 3-8 s) as one line each, each dropping the words its edges cut; with the
// lines timed by the words heard, and with each line's start or end stretched to its chunk's edge
// as engines do. Which "das" of one chunk is which of the other's is for the times to tell: where
// they do not, the stitch keeps both rather than losing one.
TEST(ChunkStitch, WordsSaidAgainAndAgainAcrossTheSeamAreAlmostNeverLost) {
    for (const bool stretched : {false, true}) {
        SCOPED_TRACE(stretched ? "lines stretched to their chunk's edges" : "lines timed by their words");
        const char* const vocabulary[] = {"das", "das", "das", "Budget", "Budget", "ja", "ist", "gut", "nein"};
        std::mt19937 random(stretched ? 801 : 800);
        std::uniform_real_distribution<double> chance(0, 1);
        std::size_t said = 0, lost = 0, twice = 0, lostBefore = 0;
        for (int run = 0; run < 2000; ++run) {
            struct Word {
                std::string text;
                double start, end;
            };
            std::vector<Word> words;
            for (double at = 0.2; at < 10;) {
                const std::string text = vocabulary[random() % std::size(vocabulary)];
                const double length = (0.05 + 0.055 * double(text.size())) * std::uniform_real_distribution<double>(0.6, 1.7)(random);
                words.push_back({text, at, at + length});
                at += length + std::uniform_real_distribution<double>(0.03, 0.3)(random) + (chance(random) < 0.12 ? 0.6 : 0);
            }
            const auto hear = [&](double start, double end) {
                HeardChunk chunk{mic, start, end, {}};
                TranscriptSegment line;
                line.id = Uuid::random();
                line.startTime = -1;
                for (const Word& w : words) {
                    if (w.start < start || w.end > end) continue;
                    if (line.startTime < 0) line.startTime = w.start;
                    line.text += (line.text.empty() ? "" : " ") + w.text;
                    line.endTime = w.end;
                }
                if (line.text.empty()) return chunk;
                if (stretched && chance(random) < 0.5) line.startTime = start;
                if (stretched && chance(random) < 0.5) line.endTime = end;
                chunk.lines.push_back({line, {}});
                return chunk;
            };
            const auto countOf = [](const HeardChunk& a, const HeardChunk& b) {
                std::size_t n = 0;
                for (const HeardChunk* c : {&a, &b})
                    for (const HeardLine& l : c->lines) n += ChunkStitch::pieces(QString::fromStdString(l.segment.text)).size();
                return n;
            };
            // Every word one of the two heard whole, once.
            std::size_t heardOnce = 0;
            for (const Word& w : words) heardOnce += w.end <= 8 && (w.end <= 5 || w.start >= 3) ? 1 : 0;
            HeardChunk earlier = hear(0, 5), later = hear(3, 8);
            HeardChunk earlierBefore = earlier, laterBefore = later;
            ChunkStitch::stitch(earlier, later);
            previous::stitch(earlierBefore, laterBefore);
            const std::size_t stored = countOf(earlier, later), storedBefore = countOf(earlierBefore, laterBefore);
            said += heardOnce;
            lost += heardOnce > stored ? heardOnce - stored : 0;
            twice += stored > heardOnce ? stored - heardOnce : 0;
            lostBefore += heardOnce > storedBefore ? heardOnce - storedBefore : 0;
        }
        std::cout << (stretched ? "stretched lines" : "lines timed by their words") << ": " << said << " words heard, "
                  << lost << " lost, " << twice << " twice; the stitch before lost " << lostBefore << "\n";
        EXPECT_LT(double(lost), (stretched ? 0.0025 : 0.001) * double(said));
        EXPECT_LT(4 * lost, lostBefore);
    }
}

} // namespace
