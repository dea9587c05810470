#include "app/shell/MeetingSearch.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <QDateTime>
#include <QString>

namespace parlora {

namespace {

std::string lowerCase(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

bool contains(const std::string& haystack, const std::string& needle) {
    return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

QDate localDay(Date date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).date();
}

} // namespace

std::size_t MeetingSearch::trigramBit(unsigned char a, unsigned char b, unsigned char c) {
    const std::uint32_t key = (std::uint32_t(a) << 16) | (std::uint32_t(b) << 8) | c;
    return std::size_t((key * 2654435761u) >> 16) & (signatureBits - 1);
}

const MeetingSearch::Entry& MeetingSearch::entry(const Meeting& meeting) {
    const auto found = entries_.find(meeting.id);
    if (found != entries_.end()) return found->second;
    Entry made;
    made.title = lowerCase(meeting.title);
    if (meeting.transcript) {
        std::string joined;
        for (const TranscriptSegment& segment : meeting.transcript->segments) {
            if (&segment != &meeting.transcript->segments.front()) joined += ' ';
            joined += segment.text;
        }
        made.transcript = lowerCase(joined);
    }
    made.signature = std::make_unique<Signature>();
    const auto& t = made.transcript;
    for (std::size_t i = 0; i + 2 < t.size(); ++i)
        made.signature->set(trigramBit(static_cast<unsigned char>(t[i]), static_cast<unsigned char>(t[i + 1]),
                                       static_cast<unsigned char>(t[i + 2])));
    return entries_.emplace(meeting.id, std::move(made)).first->second;
}

bool MeetingSearch::matches(const Meeting& meeting, const std::string& query, const std::optional<std::string>& tag) {
    if (tag && std::find(meeting.tags.begin(), meeting.tags.end(), *tag) == meeting.tags.end()) return false;
    if (query.empty()) return true;
    const std::string needle = lowerCase(query);
    const Entry& e = entry(meeting);
    if (contains(e.title, needle)) return true;
    if (!meeting.transcript) return false;
    // A transcript that lacks one of the query's byte triples cannot hold the query.
    for (std::size_t i = 0; i + 2 < needle.size(); ++i)
        if (!e.signature->test(trigramBit(static_cast<unsigned char>(needle[i]), static_cast<unsigned char>(needle[i + 1]),
                                          static_cast<unsigned char>(needle[i + 2]))))
            return false;
    return contains(e.transcript, needle);
}

const char* MeetingSearch::groupTitle(Date date, Date now) {
    const QDate day = localDay(date), currentDay = localDay(now);
    if (day == currentDay) return today;
    if (day == currentDay.addDays(-1)) return yesterday;
    // Whole days between the two instants, as a calendar counts them.
    const auto days = std::chrono::floor<std::chrono::days>(now - date).count();
    if (days <= 6) return thisWeek;
    return older;
}

std::vector<MeetingGroup> MeetingSearch::group(const std::vector<Meeting>& meetings, const std::string& query,
                                               const std::optional<std::string>& tag, Date now) {
    std::vector<MeetingGroup> groups{{today, {}}, {yesterday, {}}, {thisWeek, {}}, {older, {}}};
    for (const Meeting& meeting : meetings) {
        if (!matches(meeting, query, tag)) continue;
        const char* title = groupTitle(meeting.date, now);
        for (MeetingGroup& g : groups)
            if (g.title == title) g.meetings.push_back(&meeting);
    }
    std::erase_if(groups, [](const MeetingGroup& g) { return g.meetings.empty(); });
    return groups;
}

} // namespace parlora
