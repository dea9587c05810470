#include "app/shell/ParloraApp.h"

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <QPointer>

#include <unistd.h>

#include "app/model/AppSettings.h"
#include "app/model/SerialWriter.h"
#include "app/services/llm/LLMSettings.h"
#include "app/services/llm/OllamaZombieSweeper.h"
#include "app/shell/AppServices.h"
#include "app/shell/GlobalHotkeyService.h"
#include "app/shell/MeetingChanges.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/PressLog.h"
#include "app/shell/ProcessEnd.h"
#include "app/shell/ShownText.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

void note(const std::string& line) { platform::Log::parlora(line, platform::LogLevel::notice); }

// The hot keys, in GlobalHotkeyService's key table: Strg+Umschalt+R and Strg+Umschalt+H.
constexpr std::uint32_t recordKey = 15, highlightKey = 4;
constexpr std::uint32_t hotKeyModifiers = GlobalHotkeyService::commandKey | GlobalHotkeyService::shiftKey;

// The roads a key press takes, for the log: the grab that reaches the program anywhere, or the
// window's own shortcut for the same combination (where another program holds the grab).
std::string hotKey(std::uint32_t key) {
    return "hot key " + GlobalHotkeyService::shownName(key, hotKeyModifiers).toStdString();
}
std::string windowShortcut(std::uint32_t key) {
    return "window shortcut " + GlobalHotkeyService::shownName(key, hotKeyModifiers).toStdString();
}

// The changes a question names, as a sentence lists them: "a, b und c".
QString listed(QStringList changes) {
    const QString last = changes.takeLast();
    return changes.isEmpty() ? last : changes.join(QStringLiteral(", ")) + QStringLiteral(" und ") + last;
}

void ensureServerQuietly(OllamaService& ollama) {
    try {
        ollama.ensureServerRunning();
    } catch (...) {
        // Without a server the program runs on; the status monitor shows the language model as off.
    }
}

} // namespace

ParloraApp::ParloraApp(AppServices& services, MeetingListViewModel& rootViewModel, QObject* parent)
    : QObject(parent), services_(services), rootViewModel_(rootViewModel), exitWatchdog_([this] {
          // The writer says what became of the last writes once it gives up on the disk, at the same
          // time: that line comes first, or the end would cut off the quit's one word about them. Only
          // a little longer: a standard error whose reader stalled would hold it for good.
          if (!services_.writer().waitFinished(quitStarted_ + writerGiveUpAtQuit))
              services_.writer().waitQuitSaid(quitStarted_ + writerGiveUpAtQuit + quitSaidWait);
          if (processEnd_) processEnd_->exit(0);
          ::_exit(0);
      }) {
    hasOnboarded_ = services_.defaults().boolean("hasOnboarded").value_or(false);
    // The onboarding writes the flag through its own settings object; the window follows here.
    defaultsObserver_ = services_.defaults().addObserver([this, post = ui_.poster()](const std::string& key) {
        if (key != "hasOnboarded") return;
        post([this] {
            const bool done = services_.defaults().boolean("hasOnboarded").value_or(false);
            if (done == hasOnboarded_) return;
            hasOnboarded_ = done;
            emit hasOnboardedChanged();
        });
    });
    refusedObserver_ = services_.writer().addRefusedObserver([post = ui_.poster(), this] { post([this] { refusedChanged(); }); });
    // Each try of a delete, the purge's included, whose refusals the writer does not hear of.
    connect(&services_.meetingWriter(), &MeetingWriter::removed, this, &ParloraApp::refusedChanged);
    // Every start, whichever road asked for it (the window, the tray, a hot key, the calendar, a
    // detected meeting), reports its failure, or its refusal for a running recording, to the
    // registry: this is the one place that says it.
    connect(&services_.recordings(), &RecordingRegistry::startFailed, this, &ParloraApp::sayStartFailure);
    connect(&services_.recordings(), &RecordingRegistry::startRefused, this, &ParloraApp::sayStartFailure);
    // A start of the window's (a hot key, the calendar) that meets a due consent reminder waits for
    // the window's answer: a window that is not seen comes up to ask, or nothing would record.
    connect(&rootViewModel_, &MeetingListViewModel::pendingDisclosureChanged, this, [this] {
        if (rootViewModel_.pendingDisclosure() && !windowInView_) {
            note("Start waits for the consent reminder: the window comes up");
            emit mainWindowRequested();
        }
    });
}

ParloraApp::~ParloraApp() {
    ui_.invalidate();
    services_.defaults().removeObserver(defaultsObserver_);
    services_.writer().removeRefusedObserver(refusedObserver_);
    // The unload uses the services, which outlive this object only as long as it is here; it stops
    // between its requests.
    if (unloader_.joinable()) {
        unloader_.request_stop();
        unloader_.join();
    }
}

bool ParloraApp::hasOnboarded() const { return hasOnboarded_; }

void ParloraApp::setHasOnboarded(bool done) {
    if (done == hasOnboarded_) return;
    hasOnboarded_ = done;
    services_.defaults().set("hasOnboarded", done);
    emit hasOnboardedChanged();
}

void ParloraApp::setWindowInView(bool inView) {
    if (inView == windowInView_) return;
    windowInView_ = inView;
    emit windowInViewChanged();
}

void ParloraApp::sayStartFailure(QObject* owner, const QString& message) {
    // The window's banner says it in any case (its own view model's failure, and the tray's through
    // the registry). The tray's own start was asked for in the tray, and a start of the window's
    // (a hot key, the calendar) may come while the window is minimized, hidden or behind another:
    // there the person looks at the tray.
    if (owner == &rootViewModel_ && windowInView_) return;
    note("Start failed while the window is not seen: said in the tray");
    emit trayMessage(QStringLiteral("Aufnahme nicht gestartet"), message);
    // Without a tray icon the message would go nowhere: the window comes up with its banner.
    if (!trayShown_) emit mainWindowRequested();
}

void ParloraApp::noteRecordingInBackground() {
    note("Main window closed; the recording goes on");
    emit recordingWentToBackground();
    emit trayMessage(QStringLiteral("Parlora nimmt weiter auf"),
                     QStringLiteral("Das Fenster ist zu, die Aufnahme läuft. Ein Klick auf das Symbol öffnet Parlora."));
}

void ParloraApp::launch() {
    if (launched_) return;
    launched_ = true;

    // This process holds the one-instance lock, so a meeting still marked running was left by a
    // run that has ended: it is finished now instead of spinning for ever. It is looked for in the
    // whole list: one read later is waited for (an audio folder is a meeting's only once the list
    // that names it is there).
    const auto resume = [this] {
        if (const int interrupted = rootViewModel_.resumeInterruptedMeetings(); interrupted > 0)
            note("Launch: " + std::to_string(interrupted) + " interrupted meetings finished");
    };
    if (rootViewModel_.meetingsListed()) {
        resume();
    } else {
        note("Launch: interrupted meetings once the meetings are listed");
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(&rootViewModel_, &MeetingListViewModel::meetingsListedChanged, this, [this, once, resume] {
            disconnect(*once);
            if (!shutDown_) resume();
        });
    }

    // A remote Ollama server or Azure OpenAI answers the language-model requests: the local server is
    // neither installed nor started, and nothing waits for it.
    if (LLMSettings::backend(services_.defaults()) != LLMBackend::localOllama) {
        note("Launch: remote language model, no local server");
        ui_.post([this] { setUpServices(); });
        return;
    }

    OllamaInstaller& installer = services_.installer();
    OllamaService& ollama = services_.ollama();
    // The local server's address cannot be used: no server can be asked or started there, so none is
    // installed either. The screens name the address and what is wrong with it.
    if (const auto& fault = ollama.options().addressFault) {
        note("Launch: no local server, its address cannot be used: " + std::string(fault->what()));
        ui_.post([this] { setUpServices(); });
        return;
    }
    // The server the workers start runs at their own priority, not below the window's.
    constexpr auto serverPriority = UiThread::Priority::poolsOwn;
    note("Launch: installer");
    // The installation and the start after it run beside the launch; nothing waits for them.
    ui_.start(services_.workers(), [&installer, &ollama] {
        // A server that answers at the local address, or one on this machine to start, needs no
        // copy of ours: fetching one at every start would only download (or fail) for nothing.
        if (!ollama.isServerReachable() && !ollama.serverBinaryURL()) installer.installIfNeeded();
        ensureServerQuietly(ollama);
    }, serverPriority);

    note("Launch: server start");
    ui_.start(services_.workers(), [this, post = ui_.poster(), &ollama] {
        ensureServerQuietly(ollama);
        post([this] { setUpServices(); });
    }, serverPriority);
}

void ParloraApp::setUpServices() {
    if (servicesSetUp_ || shutDown_) return;
    servicesSetUp_ = true;

    if (hotKeys_.start) {
        note("Launch: hot keys");
        hotKeys_.start();
    }
    // Read once per launch: switching the setting later takes effect at the next launch.
    if (detection_.start && AppSettings::detectMeetingApps(services_.defaults())) {
        note("Launch: meeting detection");
        detection_.start();
    }
    note("Launch: memory watcher");
    services_.memoryPressure().startWatching();
    note("Launch: sweeper");
    services_.sweeper().startSweeping();
    note("Launch: calendar");
    // Access first, then the refresh; both on the UI thread, after the set-up has returned.
    ui_.post([this] {
        if (shutDown_) return;
        CalendarService& calendar = services_.calendar();
        calendar.requestAccess();
        QPointer<ParloraApp> self(this);
        calendar.startAutoRefresh([self](const CalendarEvent&) {
            if (self) self->autoStartFromCalendar();
        });
    });
    emit servicesSetUp();
}

void ParloraApp::registerHotKeys(GlobalHotkeyService& keys) {
    keys.installEventHandler();
    // The key counts when it was pressed: a start right after a stop is not taken.
    const std::uint32_t record = keys.registerHotKey(recordKey, hotKeyModifiers, [this](std::optional<std::uint64_t> pressedAt) {
        toggleRecording(pressedAt);
    });
    const std::uint32_t highlight =
        keys.registerHotKey(highlightKey, hotKeyModifiers, [this] { addHighlightFrom(hotKey(highlightKey)); });
    const QString held = hotKeysHeldMessage(keys.isHeldByAnother(record), keys.isHeldByAnother(highlight));
    if (held.isEmpty()) return;
    note("Hot keys held by another program, said in the window: " + held.toStdString());
    rootViewModel_.showHotKeysHeld(held);
    // The other program may let them go (it ends, its shortcut is changed): they are the program's then.
    keys_ = &keys;
    recordKeyID_ = record;
    highlightKeyID_ = highlight;
    heldKeysRetry_.setInterval(heldKeysRetry);
    connect(&heldKeysRetry_, &QTimer::timeout, this, &ParloraApp::retryHeldKeys, Qt::UniqueConnection);
    heldKeysRetry_.start();
}

void ParloraApp::retryHeldKeys() {
    if (!keys_ || shutDown_ || !keys_->anyHeldByAnother()) {
        heldKeysRetry_.stop();
        return;
    }
    if (!keys_->retryHeld()) return;
    const QString held = hotKeysHeldMessage(keys_->isHeldByAnother(recordKeyID_), keys_->isHeldByAnother(highlightKeyID_));
    note(held.isEmpty() ? std::string("Hot keys: every one is the program's now; the window's notice goes")
                        : "Hot keys held by another program now: " + held.toStdString());
    rootViewModel_.updateHotKeysHeld(held);
    if (held.isEmpty()) heldKeysRetry_.stop();
}

QString ParloraApp::hotKeysHeldMessage(bool recordKeyHeld, bool highlightKeyHeld) const {
    const QString record = GlobalHotkeyService::shownName(recordKey, hotKeyModifiers);
    const QString highlight = GlobalHotkeyService::shownName(highlightKey, hotKeyModifiers);
    // The roads the screens offer to the same actions; the tray's only while its icon is shown.
    const QString recordRoad = trayShown_
        ? QStringLiteral("Aufnahmen lassen sich über das Fenster oder das Parlora-Symbol in der Systemleiste starten und beenden")
        : QStringLiteral("Aufnahmen lassen sich über das Fenster starten und beenden");
    // The floating recorder's highlight buttons, by the names its tips give them, in its window, by
    // that window's title.
    const QString highlightRoad = QStringLiteral(
        "über die Schaltflächen „Wichtig“, „Problem“, „Klären“ und „Folgegespräch“ im Fenster „Parlora – Aufnahme“ setzen");
    if (recordKeyHeld && highlightKeyHeld)
        return QStringLiteral("%1 und %2 werden bereits von einem anderen Programm verwendet. %3, Highlights während der Aufnahme %4.")
            .arg(record, highlight, recordRoad, highlightRoad);
    if (recordKeyHeld) return QStringLiteral("%1 wird bereits von einem anderen Programm verwendet. %2.").arg(record, recordRoad);
    if (highlightKeyHeld)
        return QStringLiteral("%1 wird bereits von einem anderen Programm verwendet. Highlights lassen sich während der Aufnahme %2.")
            .arg(highlight, highlightRoad);
    return {};
}

void ParloraApp::toggleRecording() { toggleRecordingFrom(windowShortcut(recordKey), std::nullopt); }

void ParloraApp::toggleRecording(std::optional<std::uint64_t> inputStamp) { toggleRecordingFrom(hotKey(recordKey), inputStamp); }

void ParloraApp::toggleRecordingFrom(const std::string& road, std::optional<std::uint64_t> inputStamp) {
    // "Starten / stoppen" stops the program's recording, also one the tray panel started.
    RecordingRegistry& recordings = services_.recordings();
    const RecordingRegistry::TimePoint pressedAt = inputStamp ? recordings.madeAt(*inputStamp) : recordings.now();
    if (recordings.isRecording() && !recordings.isHeldBy(rootViewModel_)) {
        logPress(road, "Aufnahme starten / stoppen", "stops the recording " + quotedTitle(recordings.title()));
        recordings.stopRecording(pressedAt);
        return;
    }
    // A stop counts from its press: a start after it is measured from then.
    if (rootViewModel_.isRecording()) {
        recordings.notePressedStop(pressedAt);
        logPress(road, "Aufnahme starten / stoppen", "stops the recording " + quotedTitle(recordings.title()));
        rootViewModel_.toggleRecording();
        return;
    }
    if (recordings.stoppedJustBefore(pressedAt)) {
        logPress(road, "Aufnahme starten / stoppen", "nothing, it came right after the recording stopped");
        rootViewModel_.refuseStart(RecordingRegistry::justStoppedMessage());
        return;
    }
    rootViewModel_.toggleRecording(pressedAt);
    // The start itself follows on the next turn; a refusal and the reminder are said at once.
    logPress(road, "Aufnahme starten / stoppen",
             rootViewModel_.pendingDisclosure() ? "shows the consent reminder first"
             : recordings.isBusy() && !recordings.isHeldBy(rootViewModel_) ? "nothing, another start is under way"
                                                                            : "starts a recording");
}

bool ParloraApp::pressRecordWithoutWindow(const QString& road) {
    const RecordingRegistry& recordings = services_.recordings();
    if (!recordings.isRecording()) {
        logPress(road.toStdString(), "Weiter aufnehmen", "nothing, no recording runs");
        return false;
    }
    logPress(road.toStdString(), "Weiter aufnehmen",
             "the window goes, the recording " + quotedTitle(recordings.title()) + " runs on");
    return true;
}

void ParloraApp::pressKeepWindow(const QString& road) {
    const RecordingRegistry& recordings = services_.recordings();
    logPress(road.toStdString(), "Abbrechen",
             recordings.isRecording()
                 ? "nothing, the window stays and the recording " + quotedTitle(recordings.title()) + " runs on"
                 : std::string("nothing, the window stays"));
}

void ParloraApp::autoStartFromCalendar() {
    // The event's title is not handed on: the recording starts exactly as the record button's.
    // Whoever records (the window or the tray), the calendar starts no second recording.
    if (rootViewModel_.isRecording() || services_.recordings().isBusy()) return;
    note("Calendar: starting a recording");
    rootViewModel_.toggleRecording();
}

void ParloraApp::addHighlight() { addHighlightFrom(windowShortcut(highlightKey)); }

void ParloraApp::addHighlightFrom(const std::string& road) {
    // The highlight marks the program's recording, also one the tray panel started: the view model
    // that runs it sets it, as its floating panel's buttons do.
    const RecordingRegistry& recordings = services_.recordings();
    MeetingListViewModel* running = recordings.isRecording() ? recordings.owner() : nullptr;
    const auto done = running ? running->addHighlight(std::nullopt, HighlightMarker::Kind::bookmark)
                              : RecordingSession::HighlightDone::nothing;
    logPress(road, "Highlight", done == RecordingSession::HighlightDone::set     ? "sets a highlight"
                                : done == RecordingSession::HighlightDone::ended ? "ends the open highlight"
                                                                                 : "nothing, no recording runs");
}

void ParloraApp::quit() {
    if (!askBeforeQuit()) {
        emit quitConfirmed();
        return;
    }
    emit mainWindowRequested();
}

void ParloraApp::pressQuit(const QString& road) {
    logPress(road.toStdString(), "Beenden",
             quitAsked_                   ? "nothing, the window asks already"
             : refusedChanges().isEmpty() ? "quits"
                                          : "the window asks first, the disk refuses changes");
    quit();
}

bool ParloraApp::askBeforeQuit() {
    if (refusedChanges().isEmpty()) return false;
    if (!quitAsked_) {
        note("Quit asked for while the disk refuses changes: the window asks first");
        quitAsked_ = true;
        emit quitQuestionChanged();
    }
    return true;
}

void ParloraApp::waitForDisk() {
    if (!quitAsked_ || quitWaiting_) return;
    note("Quit waits until the disk has taken every change");
    quitWaiting_ = true;
    emit quitQuestionChanged();
    refusedChanged();
}

void ParloraApp::quitAnyway() {
    note("Quit confirmed although the disk refuses changes");
    const bool asked = std::exchange(quitAsked_, false);
    quitWaiting_ = false;
    if (asked) emit quitQuestionChanged();
    emit quitConfirmed();
}

void ParloraApp::cancelQuit() {
    if (!quitAsked_) return;
    note("Quit called off; the writer goes on trying what the disk refuses");
    quitAsked_ = false;
    quitWaiting_ = false;
    emit quitQuestionChanged();
}

void ParloraApp::refusedChanged() {
    if (!quitAsked_) return;
    if (!refusedChanges().isEmpty()) {
        emit quitQuestionChanged();
        return;
    }
    // What the question was about is on the disk: the quit that was asked for loses nothing now.
    note("Quit goes on: the disk has taken every change");
    quitAsked_ = false;
    quitWaiting_ = false;
    emit quitQuestionChanged();
    emit quitConfirmed();
}

QStringList ParloraApp::refusedChanges() const { return changesNamed(services_.writer().refusals(), true); }

QStringList ParloraApp::changesNamed(const std::map<std::string, SerialWriter::Refusal>& refused, bool purges) const {
    QStringList changes;
    const auto quoted = [](const std::string& title) { return QStringLiteral("„%1“").arg(ShownText::line(title, 80)); };
    const auto deleteOf = [&](const Uuid& id) {
        const auto title = rootViewModel_.titleBeingDeleted(id);
        return title ? QStringLiteral("das Löschen von %1").arg(quoted(*title)) : QStringLiteral("das Löschen eines Meetings");
    };
    const std::string meetingKey = "meeting ";
    // A meeting whose file and coverage the disk both refused is one change to the person.
    std::set<Uuid> meetingsNamed;
    for (const auto& [key, refusal] : refused) {
        // A file of a meeting (its coverage beside the audio) is named by its meeting, as its file is.
        const std::string& about = refusal.group.empty() ? key : refusal.group;
        if (about.starts_with(meetingKey)) {
            const auto id = Uuid::fromString(about.substr(meetingKey.size()));
            if (id && !meetingsNamed.insert(*id).second) continue;
            if (id && services_.meetingWriter().isBeingRemoved(*id)) {
                changes << deleteOf(*id);
                continue;
            }
            const Meeting* meeting = id ? rootViewModel_.findMeeting(*id) : nullptr;
            changes << (meeting ? quoted(meeting->title) : QStringLiteral("ein Meeting"));
        } else if (key == "speaker names") {
            changes << QStringLiteral("die Sprechernamen");
        } else if (key == "voice prints") {
            changes << QStringLiteral("die Stimmprofile");
        } else if (key == SerialWriter::fileKey(services_.defaults().path())) {
            changes << QStringLiteral("die Einstellungen");
        } else if (!changes.contains(QStringLiteral("weitere Daten"))) {
            // A file name tells the person nothing of what is lost.
            changes << QStringLiteral("weitere Daten");
        }
    }
    // The purge's deletes go through the writer's background, which the writer does not name; one the
    // quit hands to the foreground is named above once that refuses it too.
    if (purges)
        for (const Uuid& id : services_.meetingWriter().refusedPurges())
            if (!meetingsNamed.contains(id)) changes << deleteOf(id);
    return changes;
}

QString ParloraApp::quitQuestion() const {
    if (!quitAsked_) return {};
    const QStringList changes = refusedChanges();
    if (changes.isEmpty()) return {};
    if (quitWaiting_)
        return QStringLiteral("Parlora wird beendet, sobald der Datenträger diese Änderungen angenommen hat: %1.").arg(listed(changes));
    const QString refused = QStringLiteral("Der Datenträger hat diese Änderungen noch nicht angenommen: %1.").arg(listed(changes));
    // The spool keeps what it has room for until the next start; without one (nothing lost then is
    // kept) the purge's deletes are lost with the rest.
    const auto lostRefusals = services_.writer().lostAtQuit();
    const QStringList lost = changesNamed(lostRefusals, lostRefusals.size() == services_.writer().refusals().size());
    if (lost.size() == changes.size()) return refused + QStringLiteral(" Wer jetzt beendet, verliert sie.");
    if (lost.isEmpty())
        return refused + QStringLiteral(" Parlora bewahrt sie bis zum nächsten Start auf und versucht es dann erneut.");
    return refused + QStringLiteral(" Parlora bewahrt sie bis zum nächsten Start auf, bis auf %1: Dafür ist kein Platz "
                                    "mehr, wer jetzt beendet, verliert das.")
                         .arg(listed(lost));
}

void ParloraApp::shutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    const auto started = std::chrono::steady_clock::now();
    quitStarted_ = started;
    // Before the first line is written: a standard error whose reader has stalled holds this thread
    // in that line, and the process must end all the same.
    if (watchdog_) watchdog_(exitWatchdogDelay);
    note("Shut-down");
    // From here on a write begins a sync, the one running included, only where this disk's syncs have
    // been quick and end before the take-over: the process ends next, and every file asked for must
    // be in place by then, on the disk where that takes moments, not held behind a slow disk's syncs.
    services_.writer().hurry(started + writerTakeOverAtQuit);
    // The same for the recordings' tracks, before the steps below stop the running one.
    services_.meetingChanges().announceQuitBegins(started + trackSyncWaitAtQuit);
    shutDownServices();
    // Last, so the tracks' syncs run alongside the steps above. Blocking is what the quit can afford:
    // the process ends next, and a meeting file not written by then says nothing of the stop. Every
    // list's stopped recordings, the window's and the tray's alike.
    services_.meetingChanges().announceQuit(started + trackSyncWaitAtQuit);
    // The purge's deletes the disk refused are tried once more with what the quit runs, as every
    // other refused change is: a delete without its mark or its intent would be lost with the process.
    services_.meetingWriter().retryRefusedAtQuit();
    // The writer has everything now, the settings and the speakers' files included. What is not in
    // place by the take-over is put there without syncs: the kernel writes it soon after the process
    // ends, and the start after a power cut recovers what it lost. The writer logs what it put in
    // place so and what it could not.
    services_.writer().finish(started + writerTakeOverAtQuit, started + writerGiveUpAtQuit);
}

void ParloraApp::shutDownServices() {
    heldKeysRetry_.stop();
    // A running recording first: its capture stops and the audio files are closed, before anything
    // else could cut them off; its meeting is written at the end of the shut-down.
    // The window's or the tray's: the one that runs.
    MeetingListViewModel* recording = services_.recordings().owner();
    if (recording && recording->isRecording()) {
        note("Shut-down: stopping the recording");
        recording->stopRecording();
        // The process ends before the live transcriber's flush: what it has goes into the meeting.
        recording->keepLiveTranscript();
    }
    // A meeting the window stopped earlier may still wait for its live transcriber's flush.
    if (&rootViewModel_ != recording) rootViewModel_.keepLiveTranscript();
    services_.ollama().stopServer();
    services_.sweeper().sweepOrphanRunners();
    services_.sweeper().stopSweeping();
    if (detection_.stop) detection_.stop();
    services_.memoryPressure().stopWatching();
    services_.calendar().stopAutoRefresh();
    // A ZIP export still running would leave its part of an archive when the process ends: it is
    // stopped, and waitForShutDown() lets it tidy up.
    services_.zipExports().shutDown();

    OllamaService& ollama = services_.ollama();
    TranscriptionService& transcription = services_.transcription();
    // May not finish before the process ends; the watchdog does not wait for it. A thread of its
    // own, so that it does not queue behind a download still running on the workers.
    std::promise<void> done;
    unloaded_ = done.get_future();
    unloader_ = std::jthread([&ollama, &transcription, done = std::move(done)](std::stop_token stop) mutable {
        MemoryPressureWatcher::unloadAllOllamaModels(ollama, stop);
        if (!stop.stop_requested()) transcription.unloadSpeechModel();
        done.set_value();
    });
}

void ParloraApp::waitForShutDown(std::chrono::steady_clock::time_point deadline) const {
    services_.zipExports().waitUntilFinished(deadline);
    if (unloaded_.valid()) unloaded_.wait_until(deadline);
}

} // namespace parlora
