#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "app/model/SerialWriter.h"
#include "app/services/common/UiThread.h"
#include "app/shell/ExitWatchdog.h"

namespace parlora {

class AppServices;
class GlobalHotkeyService;
class MeetingListViewModel;
class ProcessEnd;

// The program's launch and shut-down over the composition root: the launch brings up the local
// language-model server and the long-lived services once per process; the shut-down stops them again
// (a running recording first, so its files and its meeting are saved) and makes sure the process ends
// soon after a quit was asked for. The threads it starts (the models' unload, the exit watchdog) are
// its own: destroying it stops and joins them.
// Thread rule: UI thread only; the server start waits on a worker and comes back to the UI thread.
class ParloraApp : public QObject {
    Q_OBJECT
    // Onboarding finished: the main window shows the root view, otherwise the onboarding. Stored
    // under "hasOnboarded"; follows changes made anywhere.
    Q_PROPERTY(bool hasOnboarded READ hasOnboarded WRITE setHasOnboarded NOTIFY hasOnboardedChanged)
    // The person sees the main window's banner: the window is shown, not minimized and the active
    // window, with its root view (not the onboarding). The window says so itself; until it has, it
    // counts as not seen.
    Q_PROPERTY(bool windowInView READ windowInView WRITE setWindowInView NOTIFY windowInViewChanged)
    // The question before a quit while the disk refuses changes, as it stands now: it names what is
    // refused still and follows each change of that. Empty while none is asked.
    Q_PROPERTY(QString quitQuestion READ quitQuestion NOTIFY quitQuestionChanged)
    // "Warten" was chosen: the program ends by itself once the disk has taken every change.
    Q_PROPERTY(bool quitWaiting READ quitWaiting NOTIFY quitQuestionChanged)

public:
    // A long-lived desktop service the launch starts and the shut-down stops (hot keys, detection);
    // each is a name for the log plus its start and stop.
    struct DesktopService {
        const char* name;
        std::function<void()> start;
        std::function<void()> stop;
    };

    ParloraApp(AppServices& services, MeetingListViewModel& rootViewModel, QObject* parent = nullptr);
    ~ParloraApp() override;

    // Started by setUpServices() first and second; the memory watcher, the sweeper and the calendar
    // follow from the composition root.
    void addHotKeys(DesktopService service) { hotKeys_ = std::move(service); }
    // The hot keys' start: opens `keys`' display connection and registers Strg+Umschalt+R
    // (toggleRecording, timed by the press) and Strg+Umschalt+H (addHighlight). A combination another
    // program holds is said once in the window's banner ("Tastenkürzel nicht verfügbar", naming it
    // and the screens' road to the same action) and logged; it is tried again every heldKeysRetry,
    // and the banner's line follows what is still held, going once every key is the program's (or
    // when the person closes the banner). The UI thread waits for the X server only as long as the
    // grabs take. `keys` must outlive this object's use of it.
    void registerHotKeys(GlobalHotkeyService& keys);
    // How often combinations another program holds are tried again.
    static constexpr std::chrono::seconds heldKeysRetry{5};
    // The banner's text for hot keys another program holds: the record key's, the highlight key's,
    // or both; empty for none.
    QString hotKeysHeldMessage(bool recordKeyHeld, bool highlightKeyHeld) const;
    void addMeetingDetection(DesktopService service) { detection_ = std::move(service); }

    bool hasOnboarded() const;
    void setHasOnboarded(bool done);
    bool windowInView() const { return windowInView_; }
    void setWindowInView(bool inView);
    // Whether the tray icon is shown and can say a message; the program's entry keeps it current.
    // Without one, what the tray would say brings the main window up instead.
    void setTrayShown(bool shown) { trayShown_ = shown; }

    // Once per process; later calls do nothing. Server installation and start run on a worker;
    // setUpServices() follows on the UI thread once the first server start has come back. Neither
    // runs for a remote back end, nor while the local server's address cannot be used.
    void launch();
    bool hasLaunched() const { return launched_; }
    bool servicesAreSetUp() const { return servicesSetUp_; }

    // The two actions the menu commands and the global hot keys share.
    // "Aufnahme starten / stoppen": stops the program's recording at once, whichever view model runs
    // it. A start pressed less than RecordingRegistry::startSettle after a recording's stop was
    // pressed, by any road, was aimed at that stop (the key pressed twice, or just after the tray's
    // stop): it starts nothing and says so where a failed start of the hot key is said.
    Q_INVOKABLE void toggleRecording();
    // The same for a key press stamped `inputStamp` (see GlobalHotkeyService::TimedHandler): it
    // counts when it was made.
    void toggleRecording(std::optional<std::uint64_t> inputStamp);
    // "Highlight setzen": a bookmark at the running recording's time, or the end of the one it left
    // open, on the program's recording, whichever view model runs it; nothing while none records.
    Q_INVOKABLE void addHighlight();
    // The main window's question when it is closed while a recording runs, answered on `road` (one
    // of its buttons, or a key), each answer logged with what it did (see logPress); its "Aufnahme
    // beenden" is RecordingRegistry::pressStop. "Weiter aufnehmen": whether the window goes, which it
    // does only while a recording runs to go on without it.
    Q_INVOKABLE bool pressRecordWithoutWindow(const QString& road);
    // "Abbrechen": the window stays, and the recording goes on in it.
    Q_INVOKABLE void pressKeepWindow(const QString& road);
    // The calendar's auto-start: a recording as the record button starts it, unless one runs.
    void autoStartFromCalendar();
    // The menu-bar panel's "open": the program's entry raises the main window (as it does for a
    // consent reminder a start of the window's meets while the window is not seen).
    Q_INVOKABLE void openMainWindow() { emit mainWindowRequested(); }
    // A recent meeting chosen in the menu-bar panel: the main window shows it in its meetings section.
    Q_INVOKABLE void openMeeting(const QString& meetingID) {
        emit meetingRequested(meetingID);
        emit mainWindowRequested();
    }

    // The exit watchdog's time, from the start of the quit. Past it the process ends, unless the writer
    // still puts in place what was asked for before the quit: then at writerGiveUpAtQuit.
    static constexpr std::chrono::milliseconds exitWatchdogDelay{1500};
    // How long the quit waits at most for a stopped recording's tracks to reach the disk before it
    // hands their meeting to the writer all the same.
    static constexpr std::chrono::milliseconds trackSyncWaitAtQuit{1000};
    // From the quit on a write begins a sync only where syncs have been quick, and ends by this time,
    // so the writer ends within the sync it was in when the quit came. When it still hangs at this
    // time, the quit puts what is left in place itself.
    static constexpr std::chrono::milliseconds writerTakeOverAtQuit{1100};
    // Until when the quit waits for that at most: a folder whose sync holds what goes into it (a FUSE
    // folder) keeps the last files out until that sync ends. A disk that holds them longer leaves them
    // to the disk helper, which puts them in place after the program has ended (see
    // SerialWriter::handOverAtQuit).
    static constexpr std::chrono::milliseconds writerGiveUpAtQuit{3500};
    // How much longer than that the watchdog waits, at most, for the writer's word on what it left.
    static constexpr std::chrono::milliseconds quitSaidWait{500};

    // The quit the person asks for in the window or the tray. While the disk still refuses a change
    // (refusedChanges()), the window asks first (quitQuestion); otherwise, and after quitAnyway(), or
    // once the disk has taken every change while the question is asked, quitConfirmed follows, which
    // ends the event loop and so runs shutDown().
    Q_INVOKABLE void quit();
    // The same, pressed on `road` (the tray panel's "Beenden", Strg+Q in any of the program's
    // windows), logged with what it did (see logPress).
    Q_INVOKABLE void pressQuit(const QString& road);
    // The window's own closing: asks (true) while the disk refuses a change, else says nothing (false).
    Q_INVOKABLE bool askBeforeQuit();
    // The question's answers: wait for the disk and end then, end now, or go on working.
    Q_INVOKABLE void waitForDisk();
    Q_INVOKABLE void quitAnyway();
    Q_INVOKABLE void cancelQuit();
    // What the disk refuses and a quit now would drop, as the person knows it: a meeting by its title,
    // a delete as "das Löschen von „<title>“", "die Sprechernamen", "die Stimmprofile", "die
    // Einstellungen", a file by its name.
    Q_INVOKABLE QStringList refusedChanges() const;
    // What the question says: the changes the disk refuses; a quit keeps them for the next start in
    // the spool (SerialWriter::handOverAtQuit), and names those it has no room left for as lost.
    QString quitQuestion() const;
    bool quitWaiting() const { return quitWaiting_; }

    // The quit: schedules the exit watchdog, then stops what the launch started and writes the
    // meetings of stopped recordings, once their tracks are on the disk. Safe to call twice.
    void shutDown();
    // Waits, until `deadline` at the latest, for the last steps of the shut-down (the stopped ZIP
    // exports' clean-up, the models' unload) to end. Everything else of the shut-down has ended when
    // shutDown() returns.
    void waitForShutDown(std::chrono::steady_clock::time_point deadline) const;
    // What the shut-down arms instead of the real watchdog, which ends the process with status 0
    // after the given time unless it has ended before (tests, which must not end their process).
    void setExitWatchdog(std::function<void(std::chrono::milliseconds)> watchdog) { watchdog_ = std::move(watchdog); }
    // How the real watchdog ends the process: through `end`, which lets go of what the next start
    // needs; without one, plainly. Set before the quit.
    void setProcessEnd(ProcessEnd* end) { processEnd_ = end; }

public slots:
    // The main window was closed while a recording runs and the recording goes on without it.
    void noteRecordingInBackground();

signals:
    void hasOnboardedChanged();
    void windowInViewChanged();
    void servicesSetUp();
    void mainWindowRequested();
    void meetingRequested(const QString& meetingID);
    void recordingWentToBackground();
    // A message for the tray icon to show: the window went while a recording goes on, or a start
    // failed (with its reason) that was asked for in the tray or while the main window was not seen.
    void trayMessage(const QString& title, const QString& text);
    void quitQuestionChanged();
    void quitConfirmed();

private:
    // refusedChanges() of `refused`; with `purges`, the purge's refused deletes beside them.
    QStringList changesNamed(const std::map<std::string, SerialWriter::Refusal>& refused, bool purges) const;
    // The record key's and the highlight key's action, pressed on `road` (the hot key or the window's
    // shortcut), each press logged with what it did (see logPress).
    void toggleRecordingFrom(const std::string& road, std::optional<std::uint64_t> inputStamp);
    void addHighlightFrom(const std::string& road);
    // The retry's turn: the keys another program let go are the program's, the banner says the rest.
    void retryHeldKeys();
    void setUpServices();
    void shutDownServices();
    // A start of `owner` failed: said where the person looks.
    void sayStartFailure(QObject* owner, const QString& message);
    // What the disk refuses has changed: the question follows, and the quit goes on once nothing is left.
    void refusedChanged();

    AppServices& services_;
    MeetingListViewModel& rootViewModel_;
    DesktopService hotKeys_{};
    // The hot keys registered by registerHotKeys, and the retry of those another program holds.
    GlobalHotkeyService* keys_ = nullptr;
    std::uint32_t recordKeyID_ = 0, highlightKeyID_ = 0;
    QTimer heldKeysRetry_;
    DesktopService detection_{};
    std::chrono::steady_clock::time_point quitStarted_;
    // Ends the process at its time, or once the writer's last files are in place when it still puts
    // them there (see writerGiveUpAtQuit).
    ProcessEnd* processEnd_ = nullptr;
    ExitWatchdog exitWatchdog_;
    std::function<void(std::chrono::milliseconds)> watchdog_ = [this](std::chrono::milliseconds delay) {
        exitWatchdog_.arm(delay);
    };
    std::shared_future<void> unloaded_;
    std::jthread unloader_;
    std::uint64_t defaultsObserver_ = 0;
    std::uint64_t refusedObserver_ = 0;
    bool quitAsked_ = false;
    bool quitWaiting_ = false;
    bool hasOnboarded_ = false;
    bool windowInView_ = false;
    bool trayShown_ = false;
    bool launched_ = false;
    bool servicesSetUp_ = false;
    bool shutDown_ = false;
    UiThread ui_{this};
};

} // namespace parlora
