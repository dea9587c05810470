// The calendar's refresh with a file holding an event that repeats every second since 2020 (a valid
// file), beside a working week of ordinary events: the whole refresh, from the call on the UI thread
// until the new lists are in, should stay under 50 ms; the call itself only hands the read to the
// service's worker. Reference: the same refresh without the every-second event.
#include <chrono>
#include <string>

#include <QElapsedTimer>
#include <QEventLoop>
#include <benchmark/benchmark.h>

#include "app/shell/CalendarService.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"

using namespace parlora;

namespace {

std::string calendarText(bool everySecond) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//DE\r\n";
    if (everySecond)
        text += "BEGIN:VEVENT\r\nUID:tick\r\nSUMMARY:Sekündlich\r\nDTSTART:20200101T000000Z\r\nDTEND:20200101T000001Z\r\n"
                "RRULE:FREQ=SECONDLY\r\nLOCATION:https://zoom.us/j/1\r\nEND:VEVENT\r\n";
    for (int i = 0; i < 40; ++i)
        text += "BEGIN:VEVENT\r\nUID:weekly-" + std::to_string(i) + "\r\nSUMMARY:Termin " + std::to_string(i) +
                "\r\nDTSTART:2024010" + std::to_string(1 + i % 7) + "T" + std::to_string(10 + i % 8) +
                "0000Z\r\nDTEND:2024010" + std::to_string(1 + i % 7) + "T" + std::to_string(10 + i % 8) +
                "3000Z\r\nRRULE:FREQ=WEEKLY\r\nDESCRIPTION:https://meet.google.com/abc-" + std::to_string(i) +
                "\r\nEND:VEVENT\r\n";
    return text + "END:VCALENDAR\r\n";
}

void refreshBench(benchmark::State& state, bool everySecond) {
    testsupport::TempDir temp;
    std::filesystem::create_directories(temp / "Parlora" / "calendars");
    testsupport::writeFile(temp / "Parlora" / "calendars" / "work.ics", calendarText(everySecond));
    platform::UserDefaults defaults(temp / "defaults.json");
    CalendarService::Options options;
    options.dataHome = temp.path();
    options.defaults = &defaults;
    CalendarService service(options);
    service.requestAccess();
    QEventLoop loop;
    QObject::connect(&service, &CalendarService::eventsRefreshed, &loop, &QEventLoop::quit);
    loop.exec(); // the first refresh, from the access request
    double callSeconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        service.refreshEvents();
        callSeconds += static_cast<double>(timer.nsecsElapsed()) / 1e9;
        loop.exec();
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["todayEvents"] = static_cast<double>(service.todayEvents().size());
    state.counters["uiThreadMicroseconds"] = callSeconds * 1e6 / static_cast<double>(state.iterations());
}

void BM_CalendarRefreshEverySecondSince2020(benchmark::State& state) { refreshBench(state, true); }
void BM_CalendarRefreshReference(benchmark::State& state) { refreshBench(state, false); }

BENCHMARK(BM_CalendarRefreshEverySecondSince2020)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarRefreshReference)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
