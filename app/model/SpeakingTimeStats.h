#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/model/Meeting.h"
#include "app/model/Theme.h"

namespace parlora {

// How long each speaker of a meeting talked and what share of the labelled speech that is.
class SpeakingTimeStats {
public:
    struct Speaker {
        std::string id; // the segments' speaker label
        std::string displayName;
        double seconds = 0;
        double share = 0;
        ThemeColor color;

        friend bool operator==(const Speaker&, const Speaker&) = default;
    };

    using DisplayNames = std::map<std::string, std::string>;

    // Rows sorted by seconds, largest first; equal times keep label order. Segments without a
    // label or labelled "Audio" (sound markers) do not count. Names come from `displayNames`
    // (label to name), the speaker directory's legacy names where the application shows them.
    static std::vector<Speaker> computeSpeakingTime(const Meeting& meeting, const DisplayNames& displayNames);

    static Speaker makeSpeaker(const std::string& label, double seconds, double total,
                               const DisplayNames& displayNames);
};

} // namespace parlora
