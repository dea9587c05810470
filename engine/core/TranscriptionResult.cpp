/*
 * Holds the behaviour of a transcription result: conversion to and from its plain struct, a flat
 * word list, log output, a timing report and the JSON forms. The report works on one copy of the
 * timings, prints a line per pipeline stage, then a summary of load times, throughput and speed.
 * Class and struct use the same JSON keys, but the class is filled through its setters and the
 * struct directly.
 */
#include "engine/core/TranscriptionResult.h"

#include "engine/core/JSONCoding.h"

#include "engine/support/Logging.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace auralex {

using Json = nlohmann::ordered_json;

namespace {

// The pattern must take exactly one double. Text longer than 63 characters is cut off, not written
// past the buffer.
std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// Pads on the right only; a label already at or over the width comes back whole, with no space
// added.
std::string padded(std::string_view label, size_t width) {
    std::string text(label);
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// A double in its usual shortest form, whole numbers with ".0" (3.0, 0.5).
std::string describe(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc{} ? end : buffer);
    // A point, an exponent or the n of "inf" and "nan" marks text that needs no suffix: 3 becomes
    // "3.0", while 0.5 and 1e+20 stay as they are.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

} // namespace

TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                                         TranscriptionTimings timings, std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(timings),
      seekTime_(seekTime) {}

TranscriptionResult::TranscriptionResult(const TranscriptionResultStruct& plain)
    : TranscriptionResult(plain.text, plain.segments, plain.language, plain.timings, plain.seekTime) {}

// Words keep segment order; a segment without word timings adds nothing.
std::vector<WordTiming> TranscriptionResult::allWords() const {
    std::vector<WordTiming> words;
    for (const auto& segment : segments()) {
        if (segment.words) words.insert(words.end(), segment.words->begin(), segment.words->end());
    }
    return words;
}

TranscriptionResultStruct TranscriptionResult::toStruct() const {
    return {text(), segments(), language(), timings(), seekTime()};
}

void TranscriptionResult::logSegments() const {
    // One list serves the whole loop, so the size and the elements always belong together.
    const auto all = segments();
    for (size_t i = 0; i < all.size(); ++i) {
        vantor::Logging::debug({"[Segment " + std::to_string(i) + "] [" + format("%.2f", all[i].start) + " --> " +
                                format("%.2f", all[i].end) + "] " + all[i].text});
    }
}

void TranscriptionResult::logTimings() const { vantor::Logging::info({timingsReport()}); }

std::string TranscriptionResult::timingsReport() const {
    const TranscriptionTimings t = timings();
    // The longer of the two times, in milliseconds, is the whole against which stages are
    // measured. A loop of 2.0 s in a pipeline of 2.5 s gives 2500; if the pipeline time is still
    // 0, the loop time serves.
    const double total = std::max(t.decodingLoop, t.fullPipeline) * 1000;

    struct Stage {
        std::string_view label;
        double time;
        double runs;
    };
    // Steps that happen once have a run count of 1. Word timestamps are timed within windowing, so
    // they are subtracted there: 0.5 s of windowing with 0.2 s of word timestamps shows 0.3 s, and
    // no time is listed twice.
    const Stage stages[] = {
        {"Audio Load:", t.audioLoading, 1},
        {"Audio Processing:", t.audioProcessing, t.totalAudioProcessingRuns},
        {"Mels:", t.logmels, t.totalLogmelRuns},
        {"Encoding:", t.encoding, t.totalEncodingRuns},
        {"Matrices Init:", t.decodingInit, 1},
        {"Prefill:", t.prefill, 1},
        {"Decoding:", t.decodingPredictions, t.totalDecodingLoops},
        {"Non-inference:", t.decodingNonPrediction, t.totalDecodingLoops},
        {"- Logit Filtering:", t.decodingFiltering, t.totalDecodingLoops},
        {"- Sampling:", t.decodingSampling, t.totalDecodingLoops},
        {"- Kv Caching:", t.decodingKvCaching, t.totalKVUpdateRuns},
        {"- Word Timestamps:", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns},
        {"- Windowing:", t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows},
        {"Fallbacks:", t.decodingFallback, t.totalDecodingFallbacks},
        {"Decoding Full Loop:", t.decodingLoop, t.totalDecodingLoops},
    };
    std::string report = "---- Transcription Timings ----";
    for (const Stage& stage : stages) {
        // The longest stage label has 19 characters, so a width of 21 leaves at least two spaces
        // before the figures.
        report += "\n" + padded(stage.label, 21) + vantor::Logging::formatTimingLine(stage.time, stage.runs, total);
    }

    // Counts the tokens stored in the segments. The tokens-per-second line below uses decoding
    // loops instead, so it need not equal this count divided by the duration.
    size_t tokenCount = 0;
    for (const auto& segment : segments()) tokenCount += segment.tokens.size();
    // Processing time per second of audio: 3 s spent on 30 s of audio gives 0.100, and the speed
    // factor, its inverse, 10.000. These are floating-point divisions, so a zero divisor prints as
    // inf or nan.
    const double realTimeFactor = t.fullPipeline / t.inputAudioSeconds;
    const std::pair<std::string_view, std::string> summary[] = {
        {"Model Load Time:", format("%.2f", t.modelLoading) + " seconds"},
        {"- Prewarm:", format("%.2f", t.prewarmLoadTime) + " seconds"},
        {"- Encoder:", format("%.2f", t.encoderLoadTime) + " seconds"},
        {"- Decoder:", format("%.2f", t.decoderLoadTime) + " seconds"},
        {"- Tokenizer:", format("%.2f", t.tokenizerLoadTime) + " seconds"},
        {"Inference Duration (Global):", format("%.2f", t.fullPipeline) + " seconds"},
        {"- Decoding Loop (Avg/window):", format("%.2f", t.decodingLoop / t.totalAudioProcessingRuns) + " seconds"},
        {"- Audio Windows:", format("%.2f", t.totalAudioProcessingRuns)},
        {"Time to first token:", format("%.2f", t.firstTokenTime - t.pipelineStart) + " seconds"},
        {"Total Tokens:", std::to_string(tokenCount)},
        {"Tokens per Second:", format("%.2f", t.totalDecodingLoops / t.fullPipeline) + " tok/s"},
        {"Real Time Factor:", format("%.3f", realTimeFactor)},
        {"Speed Factor:", format("%.3f", 1 / realTimeFactor)},
        {"Fallbacks:", describe(t.totalDecodingFallbacks)},
    };
    // The rule is as wide as the report's title line, and the summary values start at that same
    // column.
    report += "\n" + std::string(31, '-');
    for (const auto& [label, value] : summary) report += "\n" + padded(label, 31) + value;
    return report;
}

void to_json(Json& json, const TranscriptionResult& result) {
    json = Json::object();
    json["text"] = result.text();
    json["segments"] = result.segments();
    json["language"] = result.language();
    json["timings"] = result.timings();
    const auto seekTime = result.seekTime();
    // The key is written even without a seek time, then as null, which the reader below relies on.
    json["seekTime"] = seekTime ? Json(jsoncoding::floatValue(*seekTime)) : Json();
}

void from_json(const Json& json, TranscriptionResult& result) {
    using jsoncoding::required;
    // Tells a missing key from a null one: null passes this test and reaches the optional read at
    // the end, while a missing key goes to the required lookup.
    if (!json.is_object() || !json.contains("seekTime")) required<Json>(json, "seekTime");
    result.setText(required<std::string>(json, "text"));
    result.setSegments(required<Json>(json, "segments").get<std::vector<TranscriptionSegment>>());
    result.setLanguage(required<std::string>(json, "language"));
    result.setTimings(required<Json>(json, "timings").get<TranscriptionTimings>());
    result.setSeekTime(jsoncoding::optional<float>(json, "seekTime"));
}

void to_json(Json& json, const TranscriptionResultStruct& result) {
    json = Json::object();
    json["text"] = result.text;
    json["segments"] = result.segments;
    json["language"] = result.language;
    json["timings"] = result.timings;
    jsoncoding::putOptional(json, "seekTime", result.seekTime);
}

// Fields are replaced one by one, so an exception from a later field leaves the earlier ones
// already overwritten. Unlike the class form, there is no separate test that the seekTime key
// exists.
void from_json(const Json& json, TranscriptionResultStruct& result) {
    using jsoncoding::required;
    result.text = required<std::string>(json, "text");
    result.segments = required<Json>(json, "segments").get<std::vector<TranscriptionSegment>>();
    result.language = required<std::string>(json, "language");
    result.timings = required<Json>(json, "timings").get<TranscriptionTimings>();
    result.seekTime = jsoncoding::optional<float>(json, "seekTime");
}

AURALEX_JSON_PLAIN_FORM(TranscriptionResult)
AURALEX_JSON_PLAIN_FORM(TranscriptionResultStruct)

} // namespace auralex
