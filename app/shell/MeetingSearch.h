#pragma once

#include <bitset>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/model/Meeting.h"

namespace parlora {

// One date group of the meeting list: its title and its meetings in list order.
struct MeetingGroup {
    std::string title;
    std::vector<const Meeting*> meetings;

    friend bool operator==(const MeetingGroup&, const MeetingGroup&) = default;
};

// What the meeting list shows of a list of meetings: those whose title or transcript (segment texts
// joined by one space) contains the search text, letter case ignored, diacritics kept, optionally
// only those carrying a tag, grouped by date ("Heute", "Gestern", "Diese Woche", "Älter"). The one
// search and grouping of the meeting list: the screens use it through the view model.
//
// Searching thousands of long transcripts within one frame needs the texts prepared once: each
// meeting keeps its lower-cased texts and, for a long transcript, a signature of the byte triples it
// holds, so a search only reads the transcripts that can hold the query. A meeting's entry is made when it is first
// searched and must be dropped (forget) when the meeting changes.
// Thread rule: one thread (the UI thread).
class MeetingSearch {
public:
    static constexpr const char* today = "Heute";
    static constexpr const char* yesterday = "Gestern";
    static constexpr const char* thisWeek = "Diese Woche";
    static constexpr const char* older = "Älter";

    // Whether the meeting matches `query` (not trimmed; empty matches every meeting) and carries
    // `tag` (exactly; absent: any).
    bool matches(const Meeting& meeting, const std::string& query, const std::optional<std::string>& tag = {});

    // The matching meetings of `meetings` (in their order) by date group, groups in the order of the
    // titles above and empty groups left out. Days are calendar days in the local time zone.
    std::vector<MeetingGroup> group(const std::vector<Meeting>& meetings, const std::string& query,
                                    const std::optional<std::string>& tag, Date now);

    // The instants that separate the groups at one moment, computed once per grouping: the local
    // starts of yesterday, today and tomorrow, and the same wall-clock time seven calendar days
    // before (a day of 23 or 25 hours around a change of the clock counts as one day).
    struct Boundaries {
        explicit Boundaries(Date now);
        Date yesterdayStart, todayStart, tomorrowStart, weekAgo;
        // 0 "Heute", 1 "Gestern", 2 "Diese Woche", 3 "Älter".
        int groupIndex(Date date) const;
    };
    static constexpr const char* titles[] = {today, yesterday, thisWeek, older};

    // The group title of one date.
    static const char* groupTitle(Date date, Date now);
    // Whole calendar days from `date` to `now` in the local time zone, truncated towards zero
    // (negative for a date ahead): a day has passed when the same time of day comes again.
    static long long wholeDays(Date date, Date now);

    void forget(const Uuid& meetingID) { entries_.erase(meetingID); }
    void clear() { entries_.clear(); }

private:
    static constexpr std::size_t signatureBits = 1 << 16;
    using Signature = std::bitset<signatureBits>;
    static constexpr std::size_t signatureMinimumBytes = 4096;
    struct Entry {
        std::string title;      // lower case
        std::string transcript; // lower case, segments joined by one space
        std::unique_ptr<Signature> signature; // null for a short transcript
    };

    const Entry& entry(const Meeting& meeting);
    // `needle` is the query in lower case.
    bool matchesLowered(const Meeting& meeting, const std::string& needle, const std::optional<std::string>& tag);
    static std::size_t trigramBit(unsigned char a, unsigned char b, unsigned char c);

    std::unordered_map<Uuid, Entry> entries_;
};

} // namespace parlora
