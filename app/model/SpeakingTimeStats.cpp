/*
 * Adds up the length of a meeting's labelled segments per speaker label, then turns each sum into
 * a row with name, share and colour, largest time first. The rows are built after the summing pass
 * has ended, because makeSpeaker divides by the total of all labels.
 */
#include "app/model/SpeakingTimeStats.h"

#include <algorithm>
#include <cmath>


namespace parlora {

std::vector<SpeakingTimeStats::Speaker> SpeakingTimeStats::computeSpeakingTime(const Meeting& meeting,
                                                                               const DisplayNames& displayNames)
{
    std::vector<Speaker> rows;
    if (!meeting.transcript)
        return rows;
    // Iterates in label order, which the stable sort below keeps for equal times.
    std::map<std::string, double> secondsByLabel;
    for (const TranscriptSegment& segment : meeting.transcript->segments) {
        if (!segment.speakerLabel || *segment.speakerLabel == "Audio")
            continue;
        secondsByLabel[*segment.speakerLabel] += segment.endTime - segment.startTime;
    }
    double total = 0;
    for (const auto& entry : secondsByLabel)
        total += entry.second;
    // Keeps makeSpeaker from dividing by zero: segments of no length get 0 / 0.001 = 0 as their
    // share.
    if (!(total >= 0.001)) // also catches a total that is not a number
        total = 0.001;
    for (const auto& [label, seconds] : secondsByLabel)
        rows.push_back(makeSpeaker(label, seconds, total, displayNames));
    // A time that is not a number sorts last, so the order stays a strict weak one.
    const auto key = [](const Speaker& s) { return std::isnan(s.seconds) ? -INFINITY : s.seconds; };
    std::stable_sort(rows.begin(), rows.end(), [&](const Speaker& a, const Speaker& b) { return key(a) > key(b); });
    return rows;
}

SpeakingTimeStats::Speaker SpeakingTimeStats::makeSpeaker(const std::string& label, double seconds, double total,
                                                          const DisplayNames& displayNames)
{
    // The colour follows the label, so a new display name leaves it as it was.
    const auto name = displayNames.find(label);
    return Speaker{label, name != displayNames.end() ? name->second : label, seconds, seconds / total,
                   Theme::speakerColor(label)};
}

} // namespace parlora
