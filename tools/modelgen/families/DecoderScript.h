#pragma once

// The token script of the scripted text-decoder test models, shared by the generator and the tests
// that check what the script implies. Ids follow the multilingual Whisper vocabulary (51865 tokens);
// word ids are those of the test tokenizer the generator writes beside the models.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace decoderscript {

constexpr int64_t vocabularySize = 51865;
constexpr int64_t embedDim = 8;           // E of the key and value caches
constexpr int64_t maxSequenceLength = 224; // S
constexpr int64_t encoderFrames = 1500;    // F
constexpr int64_t encoderWidth = 4;        // the test audio encoder's output width
constexpr int64_t prefillLength = 3;

constexpr int64_t endOfText = 50257, startOfTranscript = 50258, english = 50259, chinese = 50260, german = 50261;
constexpr int64_t translate = 50358, transcribe = 50359, startOfPrevious = 50361, noSpeech = 50362, noTimestamps = 50363;
constexpr int64_t timeTokenBegin = 50364;
// Emitted when the decoder finds its cache broken, or when language detection sees more than position 0.
constexpr int64_t brokenCacheToken = 666;
constexpr int64_t leakedLanguageToken = chinese;

inline int64_t timestamp(double seconds) { return timeTokenBegin + static_cast<int64_t>(seconds / 0.02 + 0.5); }

// The words of the test tokenizer beyond its 256 byte tokens (id = byte value).
inline const std::vector<std::pair<std::string, int64_t>>& words() {
    static const std::vector<std::pair<std::string, int64_t>> table = {
        {" Hello", 300}, {" world", 301}, {" How", 302}, {" are", 303}, {" you", 304}, {" I", 305}, {" am", 306},
        {" fine", 307}, {" Good", 308}, {" bye", 309}, {" The", 310}, {" end", 311}, {" (", 312}, {"hello", 313},
    };
    return table;
}

// One scripted token: what the decoder emits, the window time (seconds) its alignment peaks at, and
// the score it gets over the other ids (which score 0; a row may hold its timestamps lower).
struct Event {
    int64_t token;
    double seconds;
    float score = 20.0f;
};

// One row per kind of window; a window's row is chosen by the strongest band of its first half
// second of encoder output (band 0: a 300 Hz tone, band 1: 1200 Hz, band 2: 2500 Hz).
// Position p of a row is the token predicted at cache position p; positions 0 to 2 are the prompt
// (position 0 answers language detection), position 3 follows "<|0.00|>".
inline std::vector<std::vector<Event>> rows() {
    auto ts = [](double s) { return Event{timestamp(s), s}; };
    const Event language{german, 0}, task{transcribe, 0}, zero{timestamp(0), 0};
    return {
        {language, task, zero, {300, 0.5}, {301, 1.5}, ts(5.0), ts(5.0), {302, 6.0}, {303, 7.0}, {304, 8.0}, ts(12.4),
         ts(12.4), {305, 13.0}, {306, 14.0}, {307, 15.0}, {'.', 15.5}, ts(25.0), {endOfText, 25.0}},
        {language, task, zero, {308, 1.0}, {309, 2.0}, ts(10.0), ts(10.0), {310, 12.0}, {311, 14.0}, ts(30.0),
         {endOfText, 30.0}},
        {language, task, zero, {312, 0.5}, {313, 1.0}, {')', 1.5}, ts(4.0), {endOfText, 4.0}},
    };
}

// The repetitive decoder's single row: " Hello" at every position after the prompt.
inline std::vector<std::vector<Event>> repetitiveRows() {
    std::vector<Event> row = {{english, 0}, {transcribe, 0}, {timestamp(0), 0}};
    while (static_cast<int64_t>(row.size()) < maxSequenceLength) row.push_back({300, 1.0});
    return {row};
}

// The unsure decoders' row: the prompt, a plausible first word, then words the model barely prefers
// (each about e^-6.8 likely) and a closing timestamp. The silent decoder answers the start of
// transcript with Whisper's no-speech marker; the merely unsure one with a language.
inline constexpr float unsureScore = 4.0f;
inline constexpr float unsureTimestampScore = -30.0f; // keeps the timestamps from outweighing the words
inline std::vector<std::vector<Event>> unsureRows(bool silent) {
    const float low = unsureScore;
    return {{silent ? Event{noSpeech, 0} : Event{german, 0}, {transcribe, 0}, {timestamp(0), 0}, {300, 0.5, 12.0f},
             {301, 1.0, low}, {302, 1.5, low}, {303, 2.0, low}, {304, 2.5, low}, {timestamp(2.8), 2.8}, {endOfText, 2.8}}};
}

// The English-only decoder (vocabulary 51864) speaks the ids of the published English vocabulary,
// where every control token sits one below its multilingual place and "<|0.00|>" is 50363. Its prompt
// is the start of transcript and "<|0.00|>" alone, so its first sampled token is at position 1.
namespace englishOnly {
constexpr int64_t vocabularySize = 51864;
constexpr int64_t endOfText = 50256, startOfTranscript = 50257, transcribe = 50358, noCaptions = 50361;
constexpr int64_t timeTokenBegin = 50363;
constexpr int64_t hello = 18435, world = 995, how = 1374, are = 389; // " Hello", " world", " How", " are"
inline int64_t timestamp(double seconds) { return timeTokenBegin + static_cast<int64_t>(seconds / 0.02 + 0.5); }
inline std::vector<std::vector<Event>> rows() {
    auto ts = [](double s) { return Event{timestamp(s), s}; };
    return {{{transcribe, 0}, {hello, 0.3}, {world, 0.7}, ts(1.0), ts(1.0), {how, 1.4}, {are, 2.0}, ts(2.5),
             {endOfText, 2.5}}};
}
} // namespace englishOnly

} // namespace decoderscript
