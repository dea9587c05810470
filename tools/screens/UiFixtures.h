#pragma once

#include <string>
#include <vector>

#include "app/model/Date.h"
#include "app/model/Meeting.h"

namespace parlora::screens {

// The data every screen is shown and tested with: a fixed clock, the German locale, the Berlin
// time zone and a handful of meetings in the states a person meets (completed with action items,
// decisions, highlights, tags and chat; transcribing; failed; a recording left over from a crash;
// an older one), so screenshots and tests are the same on every machine.
struct UiFixtures {
    // Fixes what a screen reads from the process: time zone, locale, offscreen software rendering.
    // Call before the QGuiApplication is created.
    static void setUpProcess();
    // Friday, 14 March 2025, 10:30 in Berlin.
    static Date now();
    static Date at(int dayOffset, int hour, int minute); // local time, days relative to now()

    // Newest first, as a view model lists them.
    static std::vector<Meeting> meetings();
    static Meeting completedMeeting();
    static Meeting transcribingMeeting();
    static Meeting failedMeeting();
    static Meeting staleRecordingMeeting();
    static Meeting olderMeeting();
    // `count` plain completed meetings spread over the past weeks, for long lists.
    static std::vector<Meeting> manyMeetings(int count);
    // `count` completed meetings of the past days, newest first, each with four open action items
    // (the first with an assignee, every second with a longer text) and four decisions: for the
    // dashboards' long lists.
    static std::vector<Meeting> summarizedMeetings(int count);
    // The completed meeting with a long transcript: `segments` segments of three speakers, sentences
    // of different lengths, four seconds apart.
    static Meeting longMeeting(int segments);
};

} // namespace parlora::screens
