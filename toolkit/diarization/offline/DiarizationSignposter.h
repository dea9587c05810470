#pragma once

#include <chrono>
#include <string>

#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Marks the offline diarizer's stages as named intervals on one points-of-interest log, so a trace
// shows where a run spent its time. Intervals are debug records: free when debug logging is off.
// Thread rule: immutable; any thread; each interval is ended once by its owner.
class DiarizationSignposter {
public:
    static constexpr const char* kSubsystem = "com.parlora.sonexa.diarization";

    DiarizationSignposter() : logger_(kSubsystem, "PointsOfInterest") {}

    struct Interval {
        std::string name;
        std::chrono::steady_clock::time_point started;
    };

    Interval beginInterval(std::string name) const {
        logger_.debug("begin " + name);
        return {std::move(name), std::chrono::steady_clock::now()};
    }
    void endInterval(const Interval& interval) const {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - interval.started).count();
        logger_.debug("end " + interval.name + " after " + std::to_string(ms) + " ms");
    }

private:
    AppLogger logger_;
};

} // namespace sonexa
