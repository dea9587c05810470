/*
 * Writes one progress entry as a compact JSON object and reads it back; both methods spell out the
 * same five keys, so a key renamed in one has to be renamed in the other.
 */
#include "toolkit/diarization/streaming/lseend/LSEENDResults.h"

#include <nlohmann/json.hpp>

namespace sonexa {

std::string LSEENDStreamingProgress::toJSON() const {
    return nlohmann::json{{"chunkIndex", chunkIndex},
                          {"bufferSeconds", bufferSeconds},
                          {"numFramesEmitted", numFramesEmitted},
                          {"totalFramesEmitted", totalFramesEmitted},
                          {"flush", flush}}
        .dump();
}

LSEENDStreamingProgress LSEENDStreamingProgress::fromJSON(const std::string& text) {
    const auto j = nlohmann::json::parse(text);
    LSEENDStreamingProgress progress;
    // JSON numbers convert here, so 3.0 reads as 3 for an integer field, whereas flush takes only
    // a boolean.
    progress.chunkIndex = j.at("chunkIndex").get<std::int64_t>();
    progress.bufferSeconds = j.at("bufferSeconds").get<double>();
    progress.numFramesEmitted = j.at("numFramesEmitted").get<std::int64_t>();
    progress.totalFramesEmitted = j.at("totalFramesEmitted").get<std::int64_t>();
    progress.flush = j.at("flush").get<bool>();
    return progress;
}

} // namespace sonexa
