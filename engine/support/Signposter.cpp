/*
 * Logs the begin and end of named intervals as debug lines, paired by a number from one
 * process-wide counter. beginInterval returns a state with that number and an ended flag;
 * endInterval needs the same state and name for its line to match. Each category has one shared
 * logger and signposter, built on first use.
 */
#include "engine/support/Signposter.h"

namespace auralex {

namespace {

std::atomic<uint64_t> nextSignpostId{1};

std::string intervalLine(std::string_view edge, std::string_view name, uint64_t id, std::string_view message) {
    std::string line = std::string(edge) + " " + std::string(name) + " [" + std::to_string(id) + "]";
    if (!message.empty()) line += " " + std::string(message);
    return line;
}

} // namespace

void CategoryLogger::log(platform::LogLevel level, std::string_view message) const {
    platform::Log::toSystemLog(level, subsystem, category_, message);
}

Signposter::IntervalState Signposter::beginInterval(std::string_view name) const {
    IntervalState state;
    // The number is drawn even while logging is off, so every state has its own if logging is on
    // by the time the interval ends.
    state.id = nextSignpostId.fetch_add(1);
    if (isEnabled()) logger_.log(platform::LogLevel::debug, intervalLine("begin", name, state.id, {}));
    return state;
}

void Signposter::endInterval(std::string_view name, const IntervalState& state) const {
    // The exchange reads and sets the flag in one step, so of two racing ends only one sees false.
    // It comes before the enabled check so that an unlogged end still counts as the first.
    const bool alreadyEnded = state.ended->exchange(true);
    if (!isEnabled()) return;
    logger_.log(platform::LogLevel::debug,
                intervalLine("end", name, state.id, alreadyEnded ? "[Error] Interval already ended" : ""));
}

const CategoryLogger& audioEncodingLogger() {
    static const CategoryLogger logger("AudioEncoding");
    return logger;
}
const CategoryLogger& featureExtractorLogger() {
    static const CategoryLogger logger("FeatureExtractor");
    return logger;
}
const CategoryLogger& transcribeTaskLogger() {
    static const CategoryLogger logger("TranscribeTask");
    return logger;
}
const Signposter& audioEncodingSignposter() {
    static const Signposter signposter(audioEncodingLogger());
    return signposter;
}
const Signposter& featureExtractorSignposter() {
    static const Signposter signposter(featureExtractorLogger());
    return signposter;
}
const Signposter& transcribeTaskSignposter() {
    static const Signposter signposter(transcribeTaskLogger());
    return signposter;
}

} // namespace auralex
