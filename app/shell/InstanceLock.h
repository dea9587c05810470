#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include "platform/foundation/DiskHelperSpool.h"

class QLocalServer;
class QLocalSocket;

namespace parlora {

// One instance per user, and a start that comes up once the last run has ended. The instance holds
// the lock file parlora.lock and listens on parlora.socket, both in the runtime folder; a second
// start asks it to "raise" its window over the socket and ends once it answers "raised". A lock held
// without an answer belongs to a run that is still ending (its quit saves its changes on a slow
// disk), as does the saving lock, which a process of the last run holds (an exclusive flock) while it
// still puts that run's files in place: the start waits for both, without blocking its thread.
// Where the last run's helper could not finish (it was killed, or the disk refused a file), its files
// wait in the spool beside the saving lock: once both locks are free, the start has a helper of its
// own put them in place, in their order, and waits for its saving lock as for the last run's, before
// anything reads those files, takeUpWaitMs at most. What the disk still refuses then, and what a
// helper still puts in place once the disk lets it in, is leftByTheLastRun().
// Thread rule: the UI thread only.
class InstanceLock : public QObject {
    Q_OBJECT

public:
    // How often a waiting start looks at the locks again, and asks the instance to raise its window
    // while none has answered.
    static constexpr int pollIntervalMs = 100;
    // How long a start waits for the disk helper that puts in place what the last run left in the
    // journal (its own take-up): on a disk that takes writes in moments that is done by then; on one
    // that holds them, the start comes up meanwhile, before it would say that it waits, and those
    // files take their place, by the journal's rule, once the disk lets them in.
    static constexpr int takeUpWaitMs = 1500;
    // How long a start gives a running instance to answer before it says it waits. One whose socket
    // takes no connection at all (its quit has let it go) is ending: the start says so at once.
    static constexpr int answerWaitMs = 2000;

    // `runtimeFolder` holds the lock and the socket; `savingLock` is the saving lock's file (only
    // looked at: the process that puts the files in place makes it), empty for none.
    InstanceLock(const QString& runtimeFolder, std::filesystem::path savingLock, QObject* parent = nullptr);
    ~InstanceLock() override;

    enum class Claim {
        taken,        // the lock is this start's: the program comes up
        instanceHeld, // another process holds the lock: a running instance, or the last one still ending
        savingHeld,   // the lock is this start's, but the last run's files are still being put in place
        failed,       // the lock file cannot be made (a full or read-only disk), or something that is no
                      // lock file stands in its place (a folder, a FIFO): see failure()
    };
    Claim claim();
    // Why the lock file could not be made, as the system says it, or what stands in its place.
    std::string failure() const { return failure_; }
    // The same for the person, in German, with the lock file's path: "Parlora kann nicht starten: …".
    QString failureText() const;

    // After a claim that was held: asks the running instance to raise its window, over and over
    // while none answers (one may be starting), and looks at the locks; raised(), taken() or failed()
    // follows, and unanswered() once no instance has answered for answerWaitMs.
    void waitForTurn();
    bool isTaken() const { return taken_; }

    // Once taken: listens on the socket; `raise` runs on each "raise" asked, and "raised" is answered
    // after it. False when the socket cannot be made.
    bool listen(std::function<void()> raise);
    // No start takes this process for a running instance any more: the socket is closed.
    void stopListening();

    QString lockFile() const { return lock_.fileName(); }
    QString socketFile() const { return socketFile_; }

    // What the waiting start says, in the waiting window.
    static QString lastRunSavingText() {
        return QStringLiteral("Die letzte Parlora-Sitzung speichert noch ihre Änderungen. Parlora startet, sobald sie "
                              "damit fertig ist.");
    }

    // Once taken: the latest states of the last run's files the disk did not take, in their order
    // (see above); those a helper holds (SpooledFile::held) are its own to put in place.
    std::vector<platform::diskhelper::SpooledFile> leftByTheLastRun() const;
    // The program's own folders (AppServices::ownFolders), before claim(): the spool's files are put
    // in place only there (platform/foundation/OwnFiles.h). None: the spool is left to
    // leftByTheLastRun(), whose taker checks them.
    void setOwnFolders(std::vector<std::filesystem::path> folders) { ownFolders_ = std::move(folders); }

signals:
    // A running instance raised its window: this start ends.
    void raised();
    // The lock is this start's and the saving lock is free.
    void taken();
    // A start has waited answerWaitMs without an answer, or found no instance listening (or could not
    // ask): the person is told why nothing comes up yet. Once for each waitForTurn().
    void unanswered();
    // While the start waited, the lock became something it cannot take: see failure().
    void failed();

private:
    void poll();
    void stopWaiting();
    // Says unanswered(), once while the start waits.
    void sayUnanswered();
    bool savingLockHeld();
    void ask();
    void answer(QLocalSocket* peer);

    QLockFile lock_;
    QString socketFile_;
    std::filesystem::path savingLock_;
    std::vector<std::filesystem::path> ownFolders_;
    std::string failure_;
    // What failure() is: what stands at the lock (its file type bits), or else the system's error.
    mode_t failureType_ = 0;
    int failureError_ = 0;
    bool taken_ = false;
    bool waiting_ = false;
    bool saidUnanswered_ = false;
    // The last run's spool is taken up once: what the disk refuses then stays for this run's writer.
    bool tookUp_ = false;
    // When this start's take-up was handed to the helper.
    std::optional<std::chrono::steady_clock::time_point> tookUpAt_;
    bool savingLockRefused_ = false;
    QTimer poller_;
    QTimer answerWait_;
    QPointer<QLocalSocket> asking_;
    QByteArray answerRead_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> raise_;
};

} // namespace parlora
