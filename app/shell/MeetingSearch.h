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

// What the meeting list and the search screen show of a list of meetings: those whose title or
// transcript (segment texts joined by one space) contains the search text, letter case ignored,
// optionally only those carrying a tag, grouped by date ("Heute", "Gestern", "Diese Woche", "Älter").
//
// Searching thousands of long transcripts within one frame needs the texts prepared once: each
// meeting keeps its lower-cased texts and a signature of the byte triples they contain, so a search
// only reads the transcripts that can hold the query. A meeting's entry is made when it is first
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

    // The group title of one date.
    static const char* groupTitle(Date date, Date now);

    void forget(const Uuid& meetingID) { entries_.erase(meetingID); }
    void clear() { entries_.clear(); }

private:
    static constexpr std::size_t signatureBits = 1 << 16;
    using Signature = std::bitset<signatureBits>;
    struct Entry {
        std::string title;      // lower case
        std::string transcript; // lower case, segments joined by one space
        std::unique_ptr<Signature> signature;
    };

    const Entry& entry(const Meeting& meeting);
    static std::size_t trigramBit(unsigned char a, unsigned char b, unsigned char c);

    std::unordered_map<Uuid, Entry> entries_;
};

} // namespace parlora
