/*
 * Filters meetings by tag and search text and sorts the hits into date groups. A grouping lowers
 * the query and computes the date limits once, then tests each meeting in rising order of cost:
 * tag, title, signature, transcript. Prepared texts stay in entries_ under the meeting's id and
 * are never compared with the meeting again, so a changed one needs forget() before the next
 * search. The groups point into the caller's vector and hold only as long as its elements stay
 * put.
 */
#include "app/shell/MeetingSearch.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <QDateTime>
#include <QString>

namespace parlora {

namespace {

// Stored texts and query must both pass through here to compare equal. QString also lowers letters
// beyond ASCII, such as Ä.
std::string lowerCase(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

bool contains(const std::string& haystack, const std::string& needle) {
    return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

QDateTime local(Date date) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

Date instant(const QDateTime& time) { return Date(std::chrono::milliseconds(time.toMSecsSinceEpoch())); }

// Whole calendar days from a to b (a <= b): a day passes when the same time of day is reached again,
// so the days around a change of the clock count as whole days whatever their length.
long long forwardDays(const QDateTime& a, const QDateTime& b) {
    // daysTo() counts midnights, so a last day not yet complete is taken off again: Monday 22:00
    // to Wednesday 09:00 gives 2, but Monday plus 2 days is Wednesday 22:00, past b, so the result
    // is 1.
    long long days = a.date().daysTo(b.date());
    if (days > 0 && a.addDays(days) > b) --days;
    return days;
}

} // namespace

std::size_t MeetingSearch::trigramBit(unsigned char a, unsigned char b, unsigned char c) {
    // Packs the three bytes into 24 bits and hashes them by a multiplication that wraps at 32
    // bits, keeping the upper half: bytes 0, 0, 1 give key 1 and bit 40503.
    const std::uint32_t key = (std::uint32_t(a) << 16) | (std::uint32_t(b) << 8) | c;
    return std::size_t((key * 2654435761u) >> 16) & (signatureBits - 1);
}

const MeetingSearch::Entry& MeetingSearch::entry(const Meeting& meeting) {
    // The returned reference survives later insertions into the unordered_map, but not forget() or
    // clear().
    const auto found = entries_.find(meeting.id);
    if (found != entries_.end()) return found->second;
    Entry made;
    made.title = lowerCase(meeting.title);
    if (meeting.transcript) {
        std::string joined;
        for (const TranscriptSegment& segment : meeting.transcript->segments) {
            // Comparing addresses puts the space between segments only, even when the first text
            // is empty; "ab" and "cd" become "ab cd", so a query can span two segments.
            if (&segment != &meeting.transcript->segments.front()) joined += ' ';
            joined += segment.text;
        }
        made.transcript = lowerCase(joined);
    }
    // A short transcript is read faster than its 8 KiB signature is kept.
    if (made.transcript.size() < signatureMinimumBytes) return entries_.emplace(meeting.id, std::move(made)).first->second;
    made.signature = std::make_unique<Signature>();
    const auto& t = made.transcript;
    for (std::size_t i = 0; i + 2 < t.size(); ++i)
        made.signature->set(trigramBit(static_cast<unsigned char>(t[i]), static_cast<unsigned char>(t[i + 1]),
                                       static_cast<unsigned char>(t[i + 2])));
    return entries_.emplace(meeting.id, std::move(made)).first->second;
}

bool MeetingSearch::matches(const Meeting& meeting, const std::string& query, const std::optional<std::string>& tag) {
    return matchesLowered(meeting, lowerCase(query), tag);
}

bool MeetingSearch::matchesLowered(const Meeting& meeting, const std::string& needle,
                                   const std::optional<std::string>& tag) {
    if (tag && std::find(meeting.tags.begin(), meeting.tags.end(), *tag) == meeting.tags.end()) return false;
    // Returns before entry(), so showing the list without a search prepares no texts.
    if (needle.empty()) return true;
    const Entry& e = entry(meeting);
    if (contains(e.title, needle)) return true;
    if (!meeting.transcript) return false;
    // A transcript that lacks one of the query's byte triples cannot hold the query.
    for (std::size_t i = 0; e.signature && i + 2 < needle.size(); ++i)
        if (!e.signature->test(trigramBit(static_cast<unsigned char>(needle[i]), static_cast<unsigned char>(needle[i + 1]),
                                          static_cast<unsigned char>(needle[i + 2]))))
            return false;
    // Different triples can share a bit, so a passed signature only means "maybe" and the text
    // itself decides. Queries under three bytes always end up here if the title does not match.
    return contains(e.transcript, needle);
}

MeetingSearch::Boundaries::Boundaries(Date now) {
    const QDateTime current = local(now);
    const QDate day = current.date();
    // startOfDay() gives the day's first valid moment, which need not be 00:00 where the clock
    // changes at midnight.
    yesterdayStart = instant(day.addDays(-1).startOfDay());
    todayStart = instant(day.startOfDay());
    tomorrowStart = instant(day.addDays(1).startOfDay());
    weekAgo = instant(current.addDays(-7));
}

int MeetingSearch::Boundaries::groupIndex(Date date) const {
    if (date >= todayStart && date < tomorrowStart) return 0;
    if (date >= yesterdayStart && date < todayStart) return 1;
    // At most six whole calendar days old, or ahead of now.
    if (date > weekAgo) return 2;
    // The limit itself counts as older: with now at Wednesday 10:00, a meeting of last Wednesday
    // 10:00 lands here, one of 10:01 does not.
    return 3;
}

const char* MeetingSearch::groupTitle(Date date, Date now) { return titles[Boundaries(now).groupIndex(date)]; }

long long MeetingSearch::wholeDays(Date date, Date now) {
    const QDateTime from = local(date), to = local(now);
    return from <= to ? forwardDays(from, to) : -forwardDays(to, from);
}

std::vector<MeetingGroup> MeetingSearch::group(const std::vector<Meeting>& meetings, const std::string& query,
                                               const std::optional<std::string>& tag, Date now) {
    // The order must match the numbers groupIndex() returns, as they index this vector directly.
    std::vector<MeetingGroup> groups{{today, {}}, {yesterday, {}}, {thisWeek, {}}, {older, {}}};
    const Boundaries boundaries(now);
    const std::string needle = lowerCase(query);
    for (const Meeting& meeting : meetings) {
        if (!matchesLowered(meeting, needle, tag)) continue;
        groups[std::size_t(boundaries.groupIndex(meeting.date))].meetings.push_back(&meeting);
    }
    // Only after the loop: erasing a group earlier would shift the positions the indexes rely on.
    std::erase_if(groups, [](const MeetingGroup& g) { return g.meetings.empty(); });
    return groups;
}

} // namespace parlora
