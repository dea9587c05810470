// A meeting's speech cut into chunks as the recorder cuts it, each chunk heard by an engine that
// loses, guesses or writes in part the words its edges cut and now and then writes a word with
// other case or punctuation: the stitched transcript holds each word said once. And heard by a
// decoder as they are: one that misses words it heard whole, writes some words another way, at an
// irregular pace with pauses inside sentences its lines span, that guesses words its chunk's edges
// cut as other words, or that hears a word two chunks share as another word in one of them: it
// loses hardly more words than a cut in the middle of each overlap by the true times, and stores
// hardly more twice than the stitch that slid one chunk's words over the other's.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "app/services/speech/ChunkStitch.h"
#include "app/services/speech/StitchedTranscript.h"
#include "tests/app/services/speech/AlignedChunkStitch.h"
#include "tests/app/services/speech/PreviousChunkStitch.h"

using namespace parlora;

namespace {

const char* const sentences[] = {
    "Guten Morgen zusammen, schön dass ihr alle da seid.",
    "Wir fangen heute mit dem Budget für das nächste Quartal an.",
    "Das Budget reicht nach meiner Rechnung bis Ende März.",
    "Danach wird es ohne zusätzliche Mittel ziemlich eng.",
    "Können wir die Reisekosten nicht einfach halbieren?",
    "Ich glaube, das wird schwierig, weil die Messe in Hamburg schon gebucht ist.",
    "Genau so.",
    "Ja.",
    "Dann schlage ich vor, dass wir die Entscheidung auf Donnerstag vertagen.",
    "Bis dahin schicke ich euch die aktuellen Zahlen per Mail.",
    "Hört ihr mich gut?",
    "Die Verbindung bricht bei mir immer wieder ab.",
    "Punkt zwei ist die Einstellung der neuen Kollegin im Vertrieb.",
    "Sie fängt am ersten April an und sitzt zunächst in Köln.",
    "Wer übernimmt die Einarbeitung in den ersten zwei Wochen?",
    "Das mache ich gerne, ich habe im April noch etwas Luft.",
    "Danke schön.",
    "Gibt es noch Fragen zum Vertrag oder zur Probezeit?",
    "Nein, von meiner Seite ist alles klar.",
    "Let's move on to the roadmap for the second half of the year.",
    "The new release is planned for the end of September.",
    "We still need two more engineers to make that date.",
    "I think we should talk to the recruiting team this week.",
    "Sounds good to me.",
    "Can you share the slides after the meeting?",
    "Of course, I will send them around this afternoon.",
    "Okay, thanks everyone.",
    "Wir sehen uns morgen früh um neun im Büro.",
    "Morgen früh passt mir leider nicht, ich habe einen Arzttermin.",
    "Dann verschieben wir es auf Mittwoch um zehn Uhr.",
    "Hat jemand die Präsentation vom letzten Mal noch?",
    "Die liegt im gemeinsamen Ordner unter Projekte und dann Planung.",
    "Ich weiß nicht, ob die Zahlen dort schon aktuell sind.",
    "Das prüfe ich nachher und sage dir Bescheid.",
    "Ja, ja, ja, das kennen wir schon.",
    "Also gut, dann machen wir es so.",
    "Der Kunde hat gestern angerufen und nach dem Liefertermin gefragt.",
    "Wir können frühestens in drei Wochen liefern, eher in vier.",
    "Das sollten wir ihm heute noch schriftlich bestätigen.",
    "Übernimmst du das, Anna?",
};

// Sentences whose words a decoder may write another way.
const char* const sentencesWithOtherWritings[] = {
    "Okay, dann schicke ich dir die E-Mail heute noch.",
    "Wir treffen uns um zehn im großen Raum.",
    "Okay, das sind zwei oder drei Punkte, vielleicht vier.",
    "Schick mir bitte eine E-Mail mit den Zahlen bis zehn.",
    "Okay.",
};

// How a decoder writes some words, and how they were said.
const std::pair<const char*, const char*> otherWritings[] = {
    {"Okay", "OK"}, {"E-Mail", "Email"}, {"zehn", "10"}, {"zwei", "2"}, {"drei", "3"}, {"vier", "4"},
};

struct SaidWord {
    std::string text;
    double start = 0, end = 0;
    bool endsSentence = false;
    // Where the word lies in a stretch two chunks share, the one that hears it as `heardAs`
    // instead: 1 the earlier of the two, 2 the later; 0 both hear it.
    int misheardBy = 0;
    std::string heardAs;
};

// Words with the times a speaker says them: about 16 letters a second, short gaps between words,
// pauses between sentences, now and then a long one.
// A speaker at an irregular pace says each word in 0.6 to 1.7 times its usual length and pauses
// now and then inside a sentence.
struct Speaker {
    std::mt19937& random;
    std::vector<SaidWord> said;
    bool irregular = false;

    double sentence(double at) {
        const std::size_t choices = std::size(sentences) + (irregular ? std::size(sentencesWithOtherWritings) : 0);
        const std::size_t chosen = std::uniform_int_distribution<std::size_t>(0, choices - 1)(random);
        const std::string text = chosen < std::size(sentences) ? sentences[chosen]
                                                               : sentencesWithOtherWritings[chosen - std::size(sentences)];
        std::size_t from = 0;
        while (from < text.size()) {
            std::size_t to = text.find(' ', from);
            if (to == std::string::npos) to = text.size();
            const std::string word = text.substr(from, to - from);
            const double length = irregular ? (0.05 + 0.055 * double(word.size())) * std::uniform_real_distribution<double>(0.6, 1.7)(random)
                                            : 0.05 + 0.055 * double(word.size()) * std::uniform_real_distribution<double>(0.8, 1.2)(random);
            said.push_back({word, at, at + length, to == text.size(), 0, {}});
            at += length + std::uniform_real_distribution<double>(0.03, 0.15)(random);
            if (irregular && to != text.size() && std::uniform_real_distribution<double>(0, 1)(random) < 0.12)
                at += std::uniform_real_distribution<double>(0.3, 1.2)(random);
            from = to + 1;
        }
        return at;
    }
    double pause(double at) {
        std::uniform_real_distribution<double> chance(0, 1);
        return at + (chance(random) < 0.1 ? std::uniform_real_distribution<double>(1.5, 4.0)(random)
                                          : std::uniform_real_distribution<double>(0.15, 0.9)(random));
    }
};

// How the engine writes a word: now and then with other case or punctuation; a decoder that
// writes words another way does so for half of those it knows another writing of.
std::string written(std::string word, std::mt19937& random, bool otherWriting = false) {
    std::uniform_real_distribution<double> chance(0, 1);
    if (otherWriting) {
        std::size_t core = word.size();
        while (core > 0 && (word[core - 1] == '.' || word[core - 1] == ',' || word[core - 1] == '?')) --core;
        for (const auto& [as, other] : otherWritings)
            if (word.substr(0, core) == as && chance(random) < 0.5) word = other + word.substr(core);
    }
    if (chance(random) >= 0.04) return word;
    switch (std::uniform_int_distribution<int>(0, 2)(random)) {
    case 0: return QString::fromStdString(word).toUpper().toStdString();
    case 1: return QString::fromStdString(word).toLower().toStdString();
    default:
        while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == '?')) word.pop_back();
        return word + (chance(random) < 0.5 ? "," : ".");
    }
}

// The part of a word a chunk's edge leaves: its end (the chunk starts inside it) or its start.
std::string partOf(const std::string& word, double share, bool end) {
    const QString w = QString::fromStdString(word);
    const qsizetype keep = std::clamp<qsizetype>(qsizetype(std::lround(share * double(w.size()))), 1, w.size() - 1);
    return (end ? w.right(keep) : w.left(keep)).toStdString();
}

struct Window {
    double start, end;
};

// The windows of a track's chunks as the recorder cuts them: 5 s, each next one 2 s before the end
// of the one before, grown now and then by a chunk that took long; the tail at the stop.
std::vector<Window> chunkWindows(double length, std::mt19937& random) {
    std::vector<Window> windows;
    std::uniform_real_distribution<double> chance(0, 1);
    double start = 0, end = 5;
    while (end <= length) {
        windows.push_back({start, end});
        start = end - 2;
        end = start + 5 + (chance(random) < 0.25 ? std::uniform_real_distribution<double>(0, 2)(random) : 0);
    }
    if (length > start + 2) windows.push_back({start, length});
    return windows;
}

// A decoder as they are: it misses a share of the words it heard whole, each chunk on its own,
// writes some words another way, and stretches its lines to the chunk's edges; one guesses a share
// of the cut words it keeps as another word with the same first letter, as speech models do with
// the first or last syllables of a window; one hears a share of the words two chunks share as
// another word in one of the two (the words' `misheardBy`).
struct Decoder {
    double missed = 0;
    bool otherWritings = false;
    bool edgeTimes = false;
    double guessedCuts = 0;
    double misheard = 0;
};

std::string bare(std::string word) {
    while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.back()))) word.pop_back();
    return word;
}

// Another word a model may guess for a cut one: the same first letter, neither the word nor its
// start.
std::string guessFor(const std::string& word, std::mt19937& random) {
    static const std::vector<std::string> vocabulary = [] {
        std::vector<std::string> words;
        const auto add = [&](const char* sentence) {
            const QString text = QString::fromUtf8(sentence);
            for (const auto& [from, to] : ChunkStitch::pieces(text)) words.push_back(bare(text.mid(from, to - from).toStdString()));
        };
        for (const char* sentence : sentences) add(sentence);
        for (const char* sentence : sentencesWithOtherWritings) add(sentence);
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        return words;
    }();
    const QString key = ChunkStitch::wordKey(QString::fromStdString(word));
    std::vector<const std::string*> choices;
    for (const std::string& other : vocabulary) {
        const QString otherKey = ChunkStitch::wordKey(QString::fromStdString(other));
        if (!key.isEmpty() && !otherKey.isEmpty() && otherKey.front() == key.front() && otherKey != key && !key.startsWith(otherKey))
            choices.push_back(&other);
    }
    if (choices.empty()) return word;
    return *choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

// Marks a share of a track's words as heard otherwise by one of the two chunks sharing them.
void mishear(std::vector<SaidWord>& said, double share, std::mt19937& random) {
    std::uniform_real_distribution<double> chance(0, 1);
    for (SaidWord& word : said) {
        if (chance(random) >= share) continue;
        word.misheardBy = chance(random) < 0.5 ? 1 : 2;
        const SaidWord& other = said[std::uniform_int_distribution<std::size_t>(0, said.size() - 1)(random)];
        word.heardAs = bare(other.text) == bare(word.text) ? "Kaffee" : bare(other.text);
        word.heardAs += word.text.substr(bare(word.text).size());
    }
}

// What the engine makes of one chunk: its lines, with or without word times. `said` gets, for each
// piece of each line, the middle of the word it was heard from.
// `sharedUntil` is where the chunk's stretch shared with the one before it ends, `sharedFrom` where
// the one shared with the next starts.
HeardChunk hear(const std::vector<SaidWord>& said, AudioSource source, Window window, bool wordTimes,
                std::mt19937& random, Decoder decoder = {}, std::vector<std::vector<double>>* saidAt = nullptr,
                double sharedUntil = -1, double sharedFrom = 1e9) {
    std::uniform_real_distribution<double> chance(0, 1);
    struct Piece {
        std::string text;
        double start, end;
        bool opensLine;
        double middle;
    };
    std::vector<Piece> pieces;
    bool sentenceEnded = true;
    double lastEnd = -1;
    for (const SaidWord& word : said) {
        if (word.end <= window.start || word.start >= window.end) continue;
        const bool cutAtStart = word.start < window.start, cutAtEnd = word.end > window.end;
        if (decoder.missed > 0 && !cutAtStart && !cutAtEnd && chance(random) < decoder.missed) continue;
        std::string text = written(word.text, random, decoder.otherWritings);
        const bool inSharedBefore = word.start >= window.start && word.end <= sharedUntil;
        const bool inSharedAfter = word.start >= sharedFrom && word.end <= window.end;
        if ((word.misheardBy == 2 && inSharedBefore) || (word.misheardBy == 1 && inSharedAfter)) text = word.heardAs;
        double start = word.start, end = word.end;
        if (cutAtStart || cutAtEnd) {
            const double heardShare = (std::min(word.end, window.end) - std::max(word.start, window.start)) / (word.end - word.start);
            const double fate = chance(random);
            if (fate < 1.0 / 3) continue; // dropped
            if (decoder.guessedCuts > 0 && chance(random) < decoder.guessedCuts) {
                // The guess keeps the punctuation the chunk heard after the word.
                text = guessFor(text, random) + (cutAtStart ? text.substr(bare(text).size()) : "");
            } else if (fate < 2.0 / 3 && QString::fromStdString(text).size() > 1) {
                text = partOf(text, heardShare, cutAtStart);
            }
            start = std::max(start, window.start);
            end = std::min(end, window.end);
        }
        // The engine ends a line at most sentence ends, and at a pause.
        const bool opens = pieces.empty() || (sentenceEnded && (chance(random) < 0.6 || start - lastEnd > 0.5));
        pieces.push_back({text, start, end, opens, (word.start + word.end) / 2});
        sentenceEnded = word.endsSentence;
        lastEnd = end;
    }
    HeardChunk chunk{source, window.start, window.end, {}};
    for (const Piece& piece : pieces) {
        if (piece.opensLine) {
            HeardLine line;
            line.segment.id = Uuid::random();
            line.segment.source = source;
            line.segment.startTime = std::max(window.start, piece.start - std::uniform_real_distribution<double>(0, 0.15)(random));
            chunk.lines.push_back(line);
            if (saidAt) saidAt->emplace_back();
        }
        if (saidAt) saidAt->back().push_back(piece.middle);
        HeardLine& line = chunk.lines.back();
        line.segment.text += (line.segment.text.empty() ? "" : " ") + piece.text;
        line.segment.endTime = std::min(window.end, piece.end + std::uniform_real_distribution<double>(0, 0.15)(random));
        if (wordTimes) {
            const double jitter = std::uniform_real_distribution<double>(-0.05, 0.05)(random);
            line.words.push_back({piece.start + jitter, piece.end + jitter});
        }
    }
    // It often times its first line from the chunk's start and its last to the chunk's end.
    if (decoder.edgeTimes && !chunk.lines.empty()) {
        if (chance(random) < 0.5) chunk.lines.front().segment.startTime = window.start;
        if (chance(random) < 0.5) chunk.lines.back().segment.endTime = window.end;
    }
    return chunk;
}

std::vector<QString> keysOf(const std::string& text) {
    const QString q = QString::fromStdString(text);
    std::vector<QString> keys;
    for (const auto& [from, to] : ChunkStitch::pieces(q)) {
        QString key = ChunkStitch::wordKey(q.mid(from, to - from));
        if (!key.isEmpty()) keys.push_back(std::move(key));
    }
    return keys;
}

struct Tally {
    std::size_t said = 0, twice = 0, lost = 0;
};

// The stored words against the said ones, by the fewest edits: a stored word more is a word
// stored twice (or a piece of one), a said word missing or written otherwise is lost.
Tally compare(const std::vector<QString>& said, const std::vector<QString>& stored) {
    const std::size_t n = said.size(), m = stored.size();
    std::vector<std::uint32_t> cost((n + 1) * (m + 1));
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return cost[i * (m + 1) + j]; };
    for (std::size_t i = 0; i <= n; ++i) at(i, 0) = std::uint32_t(i);
    for (std::size_t j = 0; j <= m; ++j) at(0, j) = std::uint32_t(j);
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (said[i - 1] == stored[j - 1] ? 0u : 1u)});
    Tally tally{n, 0, 0};
    std::size_t i = n, j = m;
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + (said[i - 1] == stored[j - 1] ? 0u : 1u)) {
            if (said[i - 1] != stored[j - 1]) ++tally.lost;
            --i, --j;
        } else if (j > 0 && at(i, j) == at(i, j - 1) + 1) {
            ++tally.twice;
            --j;
        } else {
            ++tally.lost;
            --i;
        }
    }
    return tally;
}

struct Meeting {
    std::map<AudioSource, std::vector<SaidWord>> said;
    double length = 0;
};

Meeting oneTrack(std::mt19937& random, double minutes, bool irregular = false) {
    Meeting meeting;
    Speaker speaker{random, {}, irregular};
    double at = 0.3;
    while (at < minutes * 60 - 10) at = speaker.pause(speaker.sentence(at));
    meeting.said[AudioSource::microphone] = std::move(speaker.said);
    meeting.length = minutes * 60;
    return meeting;
}

// The two tracks take turns of one to four sentences; the next turn starts up to 0.8 s before the
// last one ended, or after a short gap.
Meeting inTurns(std::mt19937& random, double minutes, bool irregular = false) {
    Meeting meeting;
    Speaker mic{random, {}, irregular}, system{random, {}, irregular};
    double at = 0.3;
    bool micSpeaks = true;
    while (at < minutes * 60 - 15) {
        Speaker& speaker = micSpeaks ? mic : system;
        for (int s = std::uniform_int_distribution<int>(1, 4)(random); s > 0; --s) at = speaker.sentence(at) + 0.3;
        at += std::uniform_real_distribution<double>(-0.8, 0.6)(random);
        micSpeaks = !micSpeaks;
    }
    meeting.said[AudioSource::microphone] = std::move(mic.said);
    meeting.said[AudioSource::system] = std::move(system.said);
    meeting.length = minutes * 60;
    return meeting;
}

TEST(StitchedTranscript, AMeetingCutIntoOverlappingChunksIsStoredWithEachWordOnce) {
    struct Case {
        const char* name;
        bool bothTracks;
        bool wordTimes;
    };
    for (const Case c : {Case{"one track, lines without word times", false, false},
                         Case{"one track, with the engine's word times", false, true},
                         Case{"both tracks in turns, lines without word times", true, false},
                         Case{"both tracks in turns, with the engine's word times", true, true}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(20261214);
        const Meeting meeting = c.bothTracks ? inTurns(random, 10) : oneTrack(random, 10);

        // Every chunk of both tracks, in the order they come back: by their end.
        struct Sent {
            AudioSource source;
            Window window;
        };
        std::vector<Sent> sent;
        for (const auto& [source, words] : meeting.said)
            for (const Window& w : chunkWindows(meeting.length, random)) sent.push_back({source, w});
        std::stable_sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.window.end < b.window.end; });

        StitchedTranscript transcript;
        std::map<Uuid, Window> heardIn;
        std::map<AudioSource, std::vector<HeardChunk>> byTrack;
        for (const Sent& s : sent) {
            HeardChunk chunk = hear(meeting.said.at(s.source), s.source, s.window, c.wordTimes, random);
            for (const HeardLine& line : chunk.lines) heardIn[line.segment.id] = s.window;
            byTrack[s.source].push_back(chunk);
            transcript.add(std::move(chunk));
        }
        const std::vector<TranscriptSegment> stored = transcript.segments();

        for (const auto& [source, words] : meeting.said) {
            SCOPED_TRACE(std::string(toString(source)));
            std::vector<QString> said, kept;
            for (const SaidWord& w : words)
                for (QString& key : keysOf(w.text)) said.push_back(std::move(key));
            for (const TranscriptSegment& line : stored)
                if (line.source == source)
                    for (QString& key : keysOf(line.text)) kept.push_back(std::move(key));
            const Tally tally = compare(said, kept);
            ASSERT_GT(tally.said, c.bothTracks ? 450u : 1000u);
            EXPECT_EQ(tally.twice, 0u) << tally.twice << " of " << tally.said << " twice";
            EXPECT_EQ(tally.lost, 0u) << tally.lost << " of " << tally.said << " lost";
            std::cout << c.name << ", " << toString(source) << ": " << tally.said << " words said, " << tally.twice
                      << " stored twice, " << tally.lost << " lost\n";
        }
        // No line reaches beyond the chunk that heard it.
        for (const TranscriptSegment& line : stored) {
            const Window w = heardIn.at(line.id);
            EXPECT_TRUE(line.startTime >= w.start && line.endTime <= w.end && line.startTime <= line.endTime)
                << line.text << " " << line.startTime << "-" << line.endTime << " heard in " << w.start << "-" << w.end;
        }
        // Stitching what was stitched again changes nothing.
        for (auto& [source, chunks] : byTrack) {
            for (std::size_t i = 1; i < chunks.size(); ++i) ChunkStitch::stitch(chunks[i - 1], chunks[i]);
            std::vector<std::vector<HeardLine>> once;
            for (const HeardChunk& chunk : chunks) once.push_back(chunk.lines);
            for (std::size_t i = 1; i < chunks.size(); ++i) ChunkStitch::stitch(chunks[i - 1], chunks[i]);
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                ASSERT_EQ(chunks[i].lines.size(), once[i].size());
                for (std::size_t l = 0; l < once[i].size(); ++l) EXPECT_EQ(chunks[i].lines[l].segment, once[i][l].segment);
            }
            std::size_t lines = 0;
            for (const HeardChunk& chunk : chunks) lines += chunk.lines.size();
            EXPECT_EQ(lines, std::size_t(std::count_if(stored.begin(), stored.end(),
                                                       [&](const TranscriptSegment& s) { return s.source == source; })))
                << "the transcript stitched them the same way";
        }
    }
}

// The keys of a track's stored words, a word written another way counted as the word said.
std::vector<QString> saidKeysOf(const std::vector<std::string>& lines) {
    std::vector<QString> keys;
    for (const std::string& line : lines)
        for (QString& key : keysOf(line)) {
            for (const auto& [as, other] : otherWritings)
                if (key == QString::fromUtf8(other).toLower()) key = QString::fromUtf8(as).toLower();
            keys.push_back(std::move(key));
        }
    return keys;
}

std::vector<std::string> textsOf(std::vector<TranscriptSegment> lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.startTime < b.startTime; });
    std::vector<std::string> texts;
    for (const TranscriptSegment& line : lines) texts.push_back(line.text);
    return texts;
}

// How each stitch did over the same decodings: words said, stored twice and lost.
struct Tallies {
    Tally now, aligned, previous, middle;
};

std::string percent(std::size_t n, std::size_t of) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 100.0 * double(n) / double(of));
    return text;
}

TEST(StitchedTranscript, ADecoderAsTheyAreLosesHardlyMoreThanAMiddleCutAndStoresHardlyMoreTwiceThanBefore) {
    struct Case {
        const char* name;
        bool bothTracks;
        Decoder decoder;
    };
    const Decoder missing3{0.03, true, true}, missing6{0.06, true, true};
    const auto guessing = [](Decoder d) { d.guessedCuts = 0.3; return d; };
    const auto mishearing = [](Decoder d) { d.misheard = 0.03; return d; };
    const Case cases[] = {
        {"one track, 3 % of the words missed", false, missing3},
        {"one track, 6 % missed", false, missing6},
        {"both tracks in turns, 3 % missed", true, missing3},
        {"both tracks in turns, 6 % missed", true, missing6},
        {"one track, 3 % missed, 30 % of the kept cut words guessed", false, guessing(missing3)},
        {"one track, 6 % missed, 30 % of the kept cut words guessed", false, guessing(missing6)},
        {"both tracks, 3 % missed, 30 % of the kept cut words guessed", true, guessing(missing3)},
        {"both tracks, 6 % missed, 30 % of the kept cut words guessed", true, guessing(missing6)},
        {"one track, 3 % missed, 3 % of the shared words heard otherwise", false, mishearing(missing3)},
        {"one track, 6 % missed, 3 % of the shared words heard otherwise", false, mishearing(missing6)},
        {"both tracks, 3 % missed, 3 % of the shared words heard otherwise", true, mishearing(missing3)},
        {"both tracks, 6 % missed, 3 % of the shared words heard otherwise", true, mishearing(missing6)},
    };
    std::string table = "case | now lost / twice % | before this issue | PreviousChunkStitch | middle cut\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tallies tallies;
        // Two dozen meetings, so that the figures rest on over twenty thousand words each.
        for (unsigned seed = 80; seed < 104; ++seed) {
            std::mt19937 random(seed);
            Meeting meeting = c.bothTracks ? inTurns(random, 10, true) : oneTrack(random, 10, true);
            if (c.decoder.misheard > 0)
                for (auto& [source, words] : meeting.said) mishear(words, c.decoder.misheard, random);
            struct Decoded {
                AudioSource source;
                Window window;
                HeardChunk chunk;
                std::vector<std::vector<double>> saidAt;
            };
            std::vector<Decoded> decoded;
            for (const auto& [source, words] : meeting.said) {
                const std::vector<Window> windows = chunkWindows(meeting.length, random);
                for (std::size_t k = 0; k < windows.size(); ++k) {
                    Decoded d{source, windows[k], {}, {}};
                    d.chunk = hear(words, source, windows[k], false, random, c.decoder, &d.saidAt,
                                   k == 0 ? -1 : windows[k - 1].end, k + 1 == windows.size() ? 1e9 : windows[k + 1].start);
                    decoded.push_back(std::move(d));
                }
            }
            std::stable_sort(decoded.begin(), decoded.end(), [](const Decoded& a, const Decoded& b) { return a.window.end < b.window.end; });

            StitchedTranscript transcript;
            std::map<Uuid, Window> heardIn;
            std::map<AudioSource, std::vector<HeardChunk>> previousOnes, alignedOnes, ours;
            const auto stitchLast = [](std::vector<HeardChunk>& track, const HeardChunk& chunk, auto stitch) {
                track.push_back(chunk);
                if (track.size() > 1) stitch(track[track.size() - 2], track.back());
            };
            for (const Decoded& d : decoded) {
                for (const HeardLine& line : d.chunk.lines) heardIn[line.segment.id] = d.window;
                transcript.add(d.chunk);
                stitchLast(previousOnes[d.source], d.chunk, previous::stitch);
                stitchLast(alignedOnes[d.source], d.chunk, aligned::stitch);
                stitchLast(ours[d.source], d.chunk, ChunkStitch::stitch);
            }
            // Stitching what was stitched again changes nothing.
            for (auto& [source, chunks] : ours) {
                std::vector<std::vector<HeardLine>> once;
                for (const HeardChunk& chunk : chunks) once.push_back(chunk.lines);
                for (std::size_t i = 1; i < chunks.size(); ++i) ChunkStitch::stitch(chunks[i - 1], chunks[i]);
                for (std::size_t i = 0; i < chunks.size(); ++i) {
                    ASSERT_EQ(chunks[i].lines.size(), once[i].size());
                    for (std::size_t l = 0; l < once[i].size(); ++l) EXPECT_EQ(chunks[i].lines[l].segment, once[i][l].segment);
                }
            }
            const std::vector<TranscriptSegment> stored = transcript.segments();
            for (const TranscriptSegment& line : stored) {
                const Window w = heardIn.at(line.id);
                EXPECT_TRUE(line.startTime >= w.start && line.endTime <= w.end && line.startTime <= line.endTime)
                    << line.text << " " << line.startTime << "-" << line.endTime << " heard in " << w.start << "-" << w.end;
            }

            for (const auto& [source, words] : meeting.said) {
                std::vector<QString> said;
                for (const SaidWord& w : words)
                    for (QString& key : keysOf(w.text)) said.push_back(std::move(key));
                const auto add = [&](Tally& into, const std::vector<std::string>& lines) {
                    const Tally t = compare(said, saidKeysOf(lines));
                    into.said += t.said, into.twice += t.twice, into.lost += t.lost;
                };
                const auto linesOfTrack = [&](const std::map<AudioSource, std::vector<HeardChunk>>& chunks) {
                    std::vector<TranscriptSegment> lines;
                    for (const HeardChunk& chunk : chunks.at(source))
                        for (const HeardLine& line : chunk.lines) lines.push_back(line.segment);
                    return textsOf(lines);
                };
                std::vector<TranscriptSegment> mine;
                for (const TranscriptSegment& line : stored)
                    if (line.source == source) mine.push_back(line);
                add(tallies.now, textsOf(mine));
                add(tallies.aligned, linesOfTrack(alignedOnes));
                add(tallies.previous, linesOfTrack(previousOnes));
                // The middle cut: each chunk keeps the words it wrote whose true time lies between
                // the middles of its overlaps with its neighbours.
                std::vector<const Decoded*> chunks;
                for (const Decoded& d : decoded)
                    if (d.source == source) chunks.push_back(&d);
                std::vector<std::string> cut;
                for (std::size_t k = 0; k < chunks.size(); ++k) {
                    const double from = k == 0 ? -1 : (chunks[k]->window.start + chunks[k - 1]->window.end) / 2;
                    const double to = k + 1 == chunks.size() ? 1e9 : (chunks[k + 1]->window.start + chunks[k]->window.end) / 2;
                    for (std::size_t l = 0; l < chunks[k]->chunk.lines.size(); ++l) {
                        const QString text = QString::fromStdString(chunks[k]->chunk.lines[l].segment.text);
                        const auto pieces = ChunkStitch::pieces(text);
                        ASSERT_EQ(pieces.size(), chunks[k]->saidAt[l].size());
                        for (std::size_t p = 0; p < pieces.size(); ++p)
                            if (chunks[k]->saidAt[l][p] >= from && chunks[k]->saidAt[l][p] < to)
                                cut.push_back(text.mid(pieces[p].first, pieces[p].second - pieces[p].first).toStdString());
                    }
                }
                add(tallies.middle, cut);
            }
        }
        const std::size_t said = tallies.now.said;
        const auto share = [&](std::size_t n) { return 100.0 * double(n) / double(said); };
        const auto both = [&](const Tally& t) { return percent(t.lost, said) + " / " + percent(t.twice, said); };
        table += std::string(c.name) + " (" + std::to_string(said) + " words) | " + both(tallies.now) + " | "
                 + both(tallies.aligned) + " | " + both(tallies.previous) + " | " + both(tallies.middle) + "\n";
        EXPECT_LE(share(tallies.now.lost), share(tallies.middle.lost) + 0.2) << "lost, against the middle cut";
        EXPECT_LE(share(tallies.now.twice), share(tallies.previous.twice) + 0.3) << "twice, against PreviousChunkStitch";
    }
    std::cout << table;
}

} // namespace
