/*
 * Builds decoding options from an argument set, derives the temperatures to try from them, and
 * carries them to and from JSON. The constructor settles the arguments left unset, so the JSON
 * writer sees concrete values for those fields. The reader assigns each field from the JSON and
 * applies none of the constructor's defaults. Writer and reader share their key names as plain
 * strings, so a key changed in one must change in the other.
 */
#include "engine/core/DecodingOptions.h"

#include "engine/core/JSONCoding.h"

#include <algorithm>

namespace auralex {

// Three arguments get a value when unset: detectLanguage becomes the opposite of usePrefillPrompt,
// supressTokens becomes an empty list, and concurrentWorkerCount becomes 16. An explicit
// detectLanguage wins, whatever usePrefillPrompt says.
DecodingOptions::DecodingOptions(const Arguments& a)
    : verbose(a.verbose),
      task(a.task),
      language(a.language),
      temperature(a.temperature),
      temperatureIncrementOnFallback(a.temperatureIncrementOnFallback),
      temperatureFallbackCount(a.temperatureFallbackCount),
      sampleLength(a.sampleLength),
      topK(a.topK),
      usePrefillPrompt(a.usePrefillPrompt),
      usePrefillCache(a.usePrefillCache),
      detectLanguage(a.detectLanguage.value_or(!a.usePrefillPrompt)),
      skipSpecialTokens(a.skipSpecialTokens),
      withoutTimestamps(a.withoutTimestamps),
      wordTimestamps(a.wordTimestamps),
      maxInitialTimestamp(a.maxInitialTimestamp),
      maxWindowSeek(a.maxWindowSeek),
      clipTimestamps(a.clipTimestamps),
      windowClipTime(a.windowClipTime),
      promptTokens(a.promptTokens),
      prefixTokens(a.prefixTokens),
      suppressBlank(a.suppressBlank),
      supressTokens(a.supressTokens.value_or(std::vector<int64_t>{})),
      compressionRatioThreshold(a.compressionRatioThreshold),
      logProbThreshold(a.logProbThreshold),
      firstTokenLogProbThreshold(a.firstTokenLogProbThreshold),
      noSpeechThreshold(a.noSpeechThreshold),
      concurrentWorkerCount(a.concurrentWorkerCount.value_or(16)),
      chunkingStrategy(a.chunkingStrategy) {}

// Gives start + i * increment for i from 0 to the fallback count, so a count of 5 yields six
// temperatures. Each entry is computed from the start and not from the entry before it, so
// rounding errors do not pile up along the schedule.
std::vector<_Float16> DecodingOptions::temperatureSchedule() const {
    const auto start = static_cast<_Float16>(temperature);
    const auto increment = static_cast<_Float16>(temperatureIncrementOnFallback);
    std::vector<_Float16> schedule;
    // A negative count is treated as 0, so the schedule always holds at least the starting
    // temperature.
    const int64_t count = std::max<int64_t>(temperatureFallbackCount, 0);
    for (int64_t i = 0; i <= count; ++i) {
        // Each operation is rounded to half precision on its own. Two halves multiply exactly
        // in float and add exactly in double, so each cast is the only rounding.
        const auto product = static_cast<_Float16>(static_cast<float>(static_cast<_Float16>(i)) * static_cast<float>(increment));
        // The half-precision steps show in the values: an increment of 0.2 is held as
        // 0.199951171875, and three times that rounds to 0.599609375, not to 0.60009765625, the
        // half nearest 0.6.
        schedule.push_back(static_cast<_Float16>(static_cast<double>(start) + static_cast<double>(product)));
    }
    return schedule;
}

void to_json(nlohmann::ordered_json& json, const DecodingOptions& o) {
    using jsoncoding::floatValue;
    using jsoncoding::putOptional;
    // Starts from a fresh object, so nothing the target held before survives. ordered_json keeps
    // insertion order, which makes the order of the statements below the order of the keys in the
    // output.
    json = nlohmann::ordered_json::object();
    json["verbose"] = o.verbose;
    json["task"] = o.task;
    putOptional(json, "language", o.language);
    json["temperature"] = floatValue(o.temperature);
    json["temperatureIncrementOnFallback"] = floatValue(o.temperatureIncrementOnFallback);
    json["temperatureFallbackCount"] = o.temperatureFallbackCount;
    json["sampleLength"] = o.sampleLength;
    json["topK"] = o.topK;
    json["usePrefillPrompt"] = o.usePrefillPrompt;
    json["usePrefillCache"] = o.usePrefillCache;
    json["detectLanguage"] = o.detectLanguage;
    json["skipSpecialTokens"] = o.skipSpecialTokens;
    json["withoutTimestamps"] = o.withoutTimestamps;
    json["wordTimestamps"] = o.wordTimestamps;
    putOptional(json, "maxInitialTimestamp", o.maxInitialTimestamp);
    putOptional(json, "maxWindowSeek", o.maxWindowSeek);
    json["clipTimestamps"] = jsoncoding::floatArray(o.clipTimestamps);
    json["windowClipTime"] = floatValue(o.windowClipTime);
    putOptional(json, "promptTokens", o.promptTokens);
    putOptional(json, "prefixTokens", o.prefixTokens);
    json["suppressBlank"] = o.suppressBlank;
    // The key is spelled as the field is, and the reader looks for this same spelling.
    json["supressTokens"] = o.supressTokens;
    putOptional(json, "compressionRatioThreshold", o.compressionRatioThreshold);
    putOptional(json, "logProbThreshold", o.logProbThreshold);
    putOptional(json, "firstTokenLogProbThreshold", o.firstTokenLogProbThreshold);
    putOptional(json, "noSpeechThreshold", o.noSpeechThreshold);
    json["concurrentWorkerCount"] = o.concurrentWorkerCount;
    // Without a strategy the key is left out altogether, which differs from writing "none".
    if (o.chunkingStrategy) json["chunkingStrategy"] = *o.chunkingStrategy;
}

// Fields are assigned one at a time, so an exception partway leaves the target with the fields
// read so far already changed. Pass a fresh object if the old options must survive a failed read.
void from_json(const nlohmann::ordered_json& json, DecodingOptions& o) {
    using jsoncoding::optional;
    using jsoncoding::required;
    using Json = nlohmann::ordered_json;
    using Ids = std::vector<int64_t>;
    o.verbose = required<bool>(json, "verbose");
    // Fetched as raw JSON first, then converted, so that the task type's own conversion decides
    // which values are valid.
    o.task = required<Json>(json, "task").get<DecodingTask>();
    o.language = optional<std::string>(json, "language");
    o.temperature = required<float>(json, "temperature");
    o.temperatureIncrementOnFallback = required<float>(json, "temperatureIncrementOnFallback");
    o.temperatureFallbackCount = required<int64_t>(json, "temperatureFallbackCount");
    o.sampleLength = required<int64_t>(json, "sampleLength");
    o.topK = required<int64_t>(json, "topK");
    o.usePrefillPrompt = required<bool>(json, "usePrefillPrompt");
    o.usePrefillCache = required<bool>(json, "usePrefillCache");
    // Read as stored and not derived from usePrefillPrompt again, so an edited usePrefillPrompt
    // leaves it unchanged.
    o.detectLanguage = required<bool>(json, "detectLanguage");
    o.skipSpecialTokens = required<bool>(json, "skipSpecialTokens");
    o.withoutTimestamps = required<bool>(json, "withoutTimestamps");
    o.wordTimestamps = required<bool>(json, "wordTimestamps");
    o.maxInitialTimestamp = optional<float>(json, "maxInitialTimestamp");
    o.maxWindowSeek = optional<int64_t>(json, "maxWindowSeek");
    o.clipTimestamps = required<std::vector<float>>(json, "clipTimestamps");
    o.windowClipTime = required<float>(json, "windowClipTime");
    o.promptTokens = optional<Ids>(json, "promptTokens");
    o.prefixTokens = optional<Ids>(json, "prefixTokens");
    o.suppressBlank = required<bool>(json, "suppressBlank");
    o.supressTokens = required<Ids>(json, "supressTokens");
    o.compressionRatioThreshold = optional<float>(json, "compressionRatioThreshold");
    o.logProbThreshold = optional<float>(json, "logProbThreshold");
    o.firstTokenLogProbThreshold = optional<float>(json, "firstTokenLogProbThreshold");
    o.noSpeechThreshold = optional<float>(json, "noSpeechThreshold");
    o.concurrentWorkerCount = required<int64_t>(json, "concurrentWorkerCount");
    const auto strategy = optional<Json>(json, "chunkingStrategy");
    // An absent strategy clears any value the target already had. A present one goes through the
    // ChunkingStrategy reader, which throws on text other than "none" or "vad".
    o.chunkingStrategy = strategy ? std::optional(strategy->get<ChunkingStrategy>()) : std::nullopt;
}

AURALEX_JSON_PLAIN_FORM(DecodingOptions)

} // namespace auralex
