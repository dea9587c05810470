// quit_child <data folder> <sync control folder> <steps> [meeting id …]
//
// The program over a data folder (and its settings beside it, in <data folder>/config), driven
// through the steps a person takes and ended as the program ends: the quit, its shut-down, then
// `_exit`, with the real exit watchdog. Whatever is not in place by then is lost, as it would be.
// It records with the program's own recorders, from the default microphone and what the computer
// plays on the sound server its environment names (the test's own).
// The data folder is the slow FUSE folder of the test that starts it (tools/hung_folder); the
// control folder is that folder's, to see which sync is under way. Prints, one a line: "quit <ns>"
// with the steady clock at the quit and the syncs begun until then ("syncs <n>"), "sync-seen <ns>"
// where a step waited for a sync, and "step-failed: <why>" when a step could not be taken.
// "stop-and-rename" records and stops, says "meeting <id>" of the stopped one, renames it to
// "Getippter Titel" 3.5 s after the stop and the first meeting to "Unterer Titel", and a second later
// says whether the stopped meeting's file still waits for its tracks ("held") or not ("released").
// "rename-and-setting" renames the first meeting to "Helfer Titel" and sets lastExportFolder to
// "/home/anna/Protokolle" on a disk that refuses both, and waits until the writer has heard it;
// "rename-and-setting-ask" then says the quit's question ("question <text>"). "rename" renames it
// alone, on a disk that refuses it, and waits until the writer has heard it.
// "rename-then-room" renames it to "Alt Titel" on a disk that refuses it, while the runtime folder
// has no room for the journal, says "refused", and waits until the test has made room there (the
// file <control>/room-back); "rename-then-room-ask" then says the quit's question.
// "rename-twice-full" renames it to "Erster Titel" on a disk that refuses it, says "first-refused",
// waits until the test has filled the runtime folder (<control>/filled), renames it to "Zweiter
// Titel", and waits until the writer has tried that and the disk refused it ("second-refused").
// "rename-held" renames it to "Helfer Titel" and waits until the disk holds a write of the writer's
// (the folder's writes-held count grows while the job runs).
// Steps ending in "-until-signal" are taken, then "awaiting-signal" is said, and the quit comes with
// SIGTERM, through the event loop as in the program.
// The steps "start" are the next start's: it waits for its turn as the program does (InstanceLock,
// in the control folder as the runtime folder), and prints what it read from the disk first
// ("disk-title <title>" of each meeting id, in their order, "disk-setting <lastExportFolder>"), what
// it shows ("title <title>" of each, "setting <lastExportFolder>"), what the window says ("banner <text>") and names as
// refused ("refused <change>", one a line), then "shown"; it ends once the writer has nothing
// refused or waiting any more ("landed"). "start-and-rename" renames the first meeting to "Neuer
// Titel" once it has shown it, and says "renamed". "start-change-and-quit" renames it to "Neu Titel"
// and sets lastExportFolder to "/home/anna/Neu" once it has shown it, waits until the writer has
// tried both and the disk refused them ("changed"), and quits as the program does;
// "start-change-until-kill" says "awaiting-signal" then, and waits for the test's signal.
// "start-change-until-signal" makes the same changes once it has shown the meeting, says "changed" and
// "awaiting-signal" at once, whatever the disk does with them, and quits as the program does on SIGTERM.
// "start-change-landing-and-quit" makes the same changes, says "changing", waits until both are on the
// disk, synced ("changes-landed"), and quits; "start-delete-landing-and-quit" deletes the meeting in
// their place, says "changing", waits until the delete has landed ("deleted"), and quits.
// "start-build-on-it-and-quit" changes the first meeting's expected speaker count to 3 and sets
// recordSystemAudio to false once it has shown them, says "changed", and quits once the writer has
// nothing waiting (or 10 s later): changes that rewrite both files whole, on what it showed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "app/model/MeetingJson.h"
#include "app/model/SerialWriter.h"
#include "app/model/SpeakerDirectory.h"
#include "app/shell/InstanceLock.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "tests/app/shell/ShellTestSupport.h"

#include <nlohmann/json.hpp>

namespace {

using namespace shelltest;
namespace fs = std::filesystem;

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Child {
    Child(fs::path data, fs::path control, std::vector<std::string> ids)
        : data(std::move(data)), control(std::move(control)), ids(std::move(ids)) {}

    fs::path data;
    fs::path control;
    std::vector<std::string> ids;
    ShellHarness h;

    // The paths ("/Parlora/Meetings") of the syncs under way.
    std::vector<std::string> syncsRunning() const {
        std::ifstream in(control / "syncs-running");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int syncsBegun() const {
        std::ifstream in(control / "syncs-begun");
        int count = 0;
        in >> count;
        return count;
    }
    // Waits until a sync of a path that holds `part` (or is `part`) is under way, and says when it saw it.
    bool waitForSync(const std::string& part, bool whole = false) {
        const bool seen = waitForEvents([&] {
            for (const std::string& path : syncsRunning())
                if (whole ? path == part : path.find(part) != std::string::npos) return true;
            return false;
        }, 60s);
        if (seen) say("sync-seen " + std::to_string(steadyNanoseconds()));
        return seen;
    }
    void pause(std::chrono::milliseconds time) { waitForEvents([] { return false; }, time); }

    // A recording of about a second, stopped: its meeting is written once its tracks are synced,
    // which on this disk takes seconds.
    std::optional<Uuid> recordAndStop(MeetingListViewModel& window) {
        const auto id = record(window);
        if (id) window.stopRecording();
        return id;
    }
    // A recording of about a second, still running.
    std::optional<Uuid> record(MeetingListViewModel& window) {
        window.startRecording("Besprechung");
        if (!window.isRecording()) return std::nullopt;
        const Uuid id = *window.currentMeetingID();
        pause(1200ms);
        return id;
    }

    // The steps before the quit; false (and why) when one could not be taken.
    bool run(const std::string& steps, MeetingListViewModel& window) {
        if (steps == "two-renames") {
            // The second while the first is in the meetings' folder's sync, which holds every file put
            // into that folder until it ends; the quit half a second later.
            window.renameMeeting(*Uuid::fromString(ids.at(0)), "Erster Titel");
            if (!waitForSync("/Parlora/Meetings", true)) return say("step-failed: no sync of the meetings' folder"), false;
            window.renameMeeting(*Uuid::fromString(ids.at(0)), "Zweiter Titel");
            pause(500ms);
            return true;
        }
        if (steps == "renames-and-setting") {
            // The first rename in the meetings' folder's sync, which holds every file put into that
            // folder until it ends; the second rename and a setting after it.
            window.renameMeeting(*Uuid::fromString(ids.at(0)), "Erster Titel");
            if (!waitForSync("/Parlora/Meetings", true)) return say("step-failed: no sync of the meetings' folder"), false;
            window.renameMeeting(*Uuid::fromString(ids.at(0)), "Helfer Titel");
            h.defaults().set("lastExportFolder", std::string("/home/anna/Protokolle"));
            pause(500ms);
            return true;
        }
        if (steps == "rename-and-setting" || steps == "rename-and-setting-ask") {
            // Both refused by the disk (the test makes it so), and kept by the writer to be tried again.
            window.renameMeeting(*Uuid::fromString(ids.at(0)), "Helfer Titel");
            h.defaults().set("lastExportFolder", std::string("/home/anna/Protokolle"));
            if (!waitForEvents([&] { return h.services->writer().refused().size() >= 2; }, 30s))
                return say("step-failed: the disk took the changes"), false;
            return true;
        }
        if (steps == "rename") {
            window.renameMeeting(*Uuid::fromString(ids.at(0)), "Helfer Titel");
            if (!waitForEvents([&] { return !h.services->writer().refused().empty(); }, 30s))
                return say("step-failed: the disk took the change"), false;
            return true;
        }
        if (steps == "rename-then-room" || steps == "rename-then-room-ask") {
            const Uuid id = *Uuid::fromString(ids.at(0));
            window.renameMeeting(id, "Alt Titel");
            if (!waitForEvents([&] { return !h.services->writer().refused().empty(); }, 30s))
                return say("step-failed: the disk took the change"), false;
            say("refused");
            if (!waitForEvents([&] { return fs::exists(control / "room-back"); }, 60s))
                return say("step-failed: no room came back"), false;
            return true;
        }
        if (steps == "rename-twice-full") {
            const Uuid id = *Uuid::fromString(ids.at(0));
            const std::string key = "meeting " + id.uuidString();
            SerialWriter& writer = h.services->writer();
            window.renameMeeting(id, "Erster Titel");
            if (!waitForEvents([&] { return writer.refused().contains(key) && !writer.isPending(key); }, 30s))
                return say("step-failed: the disk took the change"), false;
            say("first-refused");
            if (!waitForEvents([&] { return fs::exists(control / "filled"); }, 60s))
                return say("step-failed: the runtime folder was never filled"), false;
            const auto refusedBefore = writer.refusals().at(key).cause;
            window.renameMeeting(id, "Zweiter Titel");
            // Its own try, refused as the first one was.
            pause(300ms);
            if (!waitForEvents([&] { return writer.refused().contains(key) && !writer.isPending(key); }, 30s))
                return say("step-failed: the disk took the second change"), false;
            say(std::string("second-refused ") + refusedBefore.message());
            return true;
        }
        if (steps == "rename-held") {
            const Uuid id = *Uuid::fromString(ids.at(0));
            const auto writesHeld = [&] {
                std::ifstream in(control / "writes-held");
                int count = 0;
                in >> count;
                return count;
            };
            const int before = writesHeld();
            window.renameMeeting(id, "Helfer Titel");
            if (!waitForEvents([&] { return writesHeld() > before && h.services->meetingWriter().isPending(id); }, 30s))
                return say("step-failed: the disk held no write of the rename"), false;
            return true;
        }
        if (steps == "setting") {
            h.defaults().set("lastExportFolder", std::string("/home/anna/Protokolle"));
            pause(500ms);
            return true;
        }
        if (steps == "stop-behind-speaker-rename") {
            const auto stopped = recordAndStop(window);
            if (!stopped) return say("step-failed: no recording"), false;
            SpeakerDirectory& speakers = h.services->speakerDirectory();
            speakers.rememberLegacyName("Sprecher 1", "Anna");
            speakers.saveLegacyNamesLater();
            say("meeting " + stopped->uuidString());
            return waitForSync("speakers.json");
        }
        if (steps == "stop-behind-delete") {
            const auto stopped = recordAndStop(window);
            if (!stopped) return say("step-failed: no recording"), false;
            window.deleteMeeting(QString::fromStdString(ids.at(0)));
            say("meeting " + stopped->uuidString());
            return waitForSync(ids.at(0));
        }
        if (steps == "stop-and-rename") {
            // The stopped meeting's file waits for its tracks and their folder, whose syncs take
            // seconds here: 3.5 s after the stop the person renames it, and the meeting below it, and
            // a second later says whether that file still waited ("held") or not ("released").
            const auto stopped = recordAndStop(window);
            if (!stopped) return say("step-failed: no recording"), false;
            say("meeting " + stopped->uuidString());
            pause(3500ms);
            window.renameMeeting(*stopped, "Getippter Titel");
            window.renameMeeting(*Uuid::fromString(ids.at(0)), "Unterer Titel");
            pause(1000ms);
            say(h.services->meetingChanges().isHeld(*stopped) ? "held" : "released");
            return true;
        }
        if (steps == "while-recording") {
            // The quit itself stops the recording, while one of its tracks is synced as it is recorded.
            const auto running = record(window);
            if (!running) return say("step-failed: no recording"), false;
            say("meeting " + running->uuidString());
            return waitForSync(running->uuidString() + "/");
        }
        say("step-failed: no such steps: " + steps);
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: quit_child <data folder> <sync control folder> <steps> [meeting id …]\n");
        return 2;
    }
    Child child{argv[1], argv[2], std::vector<std::string>(argv + 4, argv + argc)};
    ShellHarness& h = child.h;
    h.options.applicationSupport = child.data;
    h.options.defaultsFile = child.data / "config" / "Parlora" / "defaults.json";
    // The quit's steps that look at this machine's processes kept to the child's own folder.
    fs::create_directories(h.temp / "proc");
    h.options.sweeperProcRoot = h.temp / "proc";
    h.options.captureFactory = realRecordersHearingNothing();
    // As the program's: a start would wait for it while the quit's last files are not in place.
    h.options.savingLock = child.control / "parlora-saving.lock";
    const bool starting = std::string(argv[3]).starts_with("start");
    if (starting) {
        parlora::InstanceLock instance(QString::fromStdString(child.control.string()), h.options.savingLock);
        instance.setOwnFolders(parlora::AppServices::ownFolders(h.options.applicationSupport, h.options.defaultsFile));
        if (!waitForEvents([&] { return instance.claim() == parlora::InstanceLock::Claim::taken; }, 60s)) {
            say("step-failed: the start never had its turn");
            return 1;
        }
        for (const std::string& id : child.ids) {
            std::ifstream in(child.data / "Parlora" / "Meetings" / (id + ".json"));
            std::stringstream text;
            text << in.rdbuf();
            const auto meeting = parlora::MeetingJson::tryDecode(text.str());
            say("disk-title " + (meeting ? meeting->title : std::string("-")));
        }
        {
            std::ifstream in(h.options.defaultsFile);
            std::stringstream text;
            text << in.rdbuf();
            const auto settings = nlohmann::json::parse(text.str(), nullptr, false);
            say("disk-setting " + (settings.is_object() ? settings.value("lastExportFolder", std::string("-")) : std::string("-")));
        }
        h.options.leftByTheLastRun = instance.leftByTheLastRun();
    }
    h.build();
    MeetingListViewModel window(*h.services);
    ParloraApp parlora(*h.services, window);

    // As the program: every quit passes here before the event loop ends.
    std::chrono::steady_clock::time_point quitStarted;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &parlora, [&] {
        quitStarted = std::chrono::steady_clock::now();
        say("quit " + std::to_string(steadyNanoseconds()) + " syncs " + std::to_string(child.syncsBegun()));
        parlora.shutDown();
    });
    // As the program: SIGTERM reaches the event loop through a pipe, which quits.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    QSocketNotifier signalled(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalled, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

    const std::string mode = argv[3];
    const bool changing = mode == "start-change-and-quit" || mode == "start-change-until-kill";
    const bool changingUnseen = mode == "start-change-until-signal";
    const bool landing = mode == "start-change-landing-and-quit" || mode == "start-delete-landing-and-quit";
    const bool buildingOn = mode == "start-build-on-it-and-quit";
    if (starting) {
        const auto* meeting = child.ids.empty() ? nullptr : window.findMeeting(*Uuid::fromString(child.ids.front()));
        for (const std::string& id : child.ids) {
            const auto* shown = window.findMeeting(*Uuid::fromString(id));
            say("title " + (shown ? shown->title : std::string("-")));
        }
        say("setting " + h.defaults().string("lastExportFolder").value_or("-"));
        waitForEvents([] { return false; }, 200ms); // the writer's first try of what the last run left
        say("banner " + window.lastError());
        for (const QString& change : parlora.refusedChanges()) say("refused " + change.toStdString());
        say("shown");
        if (std::string(argv[3]) == "start-and-rename" && meeting) {
            // A change of this run while the disk still refuses the last run's: the old state never
            // lands over it.
            window.renameMeeting(meeting->id, "Neuer Titel");
            say("renamed");
        }
        if (changing) {
            if (!meeting) {
                say("step-failed: no meeting to change");
                ::_exit(1);
            }
            // Changes of this run to both files of the last run the disk still refuses.
            window.renameMeeting(meeting->id, "Neu Titel");
            h.defaults().set("lastExportFolder", std::string("/home/anna/Neu"));
            SerialWriter& writer = h.services->writer();
            // The writer's keys of the meeting's file and of the settings.
            const std::string keys[] = {"meeting " + meeting->id.uuidString(), SerialWriter::fileKey(h.options.defaultsFile)};
            const bool refused = waitForEvents([&] {
                const auto refusals = writer.refused();
                return std::all_of(std::begin(keys), std::end(keys),
                                   [&](const std::string& key) { return refusals.contains(key) && !writer.isPending(key); });
            }, 60s);
            say(refused ? "changed" : "step-failed: the disk took this run's changes");
            if (!refused) ::_exit(1);
            if (mode.ends_with("until-kill")) say("awaiting-signal");
            else QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
        }
        if (changingUnseen) {
            if (!meeting) {
                say("step-failed: no meeting to change");
                ::_exit(1);
            }
            window.renameMeeting(meeting->id, "Neu Titel");
            h.defaults().set("lastExportFolder", std::string("/home/anna/Neu"));
            say("changed");
            say("awaiting-signal");
        }
        if (landing) {
            if (!meeting) {
                say("step-failed: no meeting to change");
                ::_exit(1);
            }
            SerialWriter& writer = h.services->writer();
            const Uuid id = meeting->id;
            const bool deleting = mode == "start-delete-landing-and-quit";
            if (deleting) {
                window.deleteMeeting(QString::fromStdString(id.uuidString()));
            } else {
                window.renameMeeting(id, "Neu Titel");
                h.defaults().set("lastExportFolder", std::string("/home/anna/Neu"));
            }
            say("changing");
            const bool landed = waitForEvents([&] {
                return writer.refused().empty() && !h.services->meetingWriter().isPending(id)
                       && writer.waitIdle(std::chrono::steady_clock::now());
            }, 90s);
            say(!landed ? "step-failed: this run's changes never landed" : deleting ? "deleted" : "changes-landed");
            if (!landed) ::_exit(1);
            QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
        }
        if (buildingOn) {
            if (!meeting) {
                say("step-failed: no meeting to change");
                ::_exit(1);
            }
            window.setExpectedSpeakerCount(QString::fromStdString(meeting->id.uuidString()), 3);
            h.defaults().set("recordSystemAudio", false);
            say("changed");
            waitForEvents([&] { return h.services->writer().waitIdle(std::chrono::steady_clock::now()); }, 10s);
            QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
        }
        if (!changing && !changingUnseen && !landing && !buildingOn) {
            const bool landed = waitForEvents([&] {
                return h.services->writer().refused().empty() && h.services->writer().waitIdle(std::chrono::steady_clock::now());
            }, 60s);
            say(landed ? "landed" : "step-failed: what the last run left never landed");
            std::fflush(nullptr);
            ::_exit(landed ? 0 : 1);
        }
    }
    std::string steps = argv[3];
    const std::string untilSignal = "-until-signal";
    const bool bySignal = steps.ends_with(untilSignal);
    if (bySignal) steps.resize(steps.size() - untilSignal.size());
    if (!starting) QTimer::singleShot(0, &app, [&] {
        const bool taken = child.run(steps, window);
        // The quit's question, as the window would ask it now.
        if (taken && steps.ends_with("-ask")) {
            parlora.askBeforeQuit();
            say("question " + parlora.quitQuestion().toStdString());
        }
        if (bySignal && taken) say("awaiting-signal");
        else QCoreApplication::quit();
    });
    const int code = app.exec();
    parlora.waitForShutDown(quitStarted + std::chrono::milliseconds(1400));
    std::error_code ignored;
    fs::remove_all(h.temp.path(), ignored);
    std::fflush(nullptr);
    ::_exit(code);
}
