// Overlapping chunks of a track (a 5-s chunk every 3 s, and stretches read from the files with 2 s
// around them) hear the words near each seam twice: each is stored once, no word heard is lost,
// and the lines stay the engine's own.
#include <ostream>

#include <gtest/gtest.h>

#include "app/services/speech/ChunkStitch.h"
#include "app/services/speech/StitchedTranscript.h"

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
