#include "app/shell/InstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/DiskHelper.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

constexpr char raiseAsked[] = "raise\n";
constexpr char raiseAnswered[] = "raised\n";

// Why no file can be made in `folder` now, as the system's error number (ENOSPC), 0 where it is not
// known: the lock file's own failure carries no reason.
int whyNoFileCanBeMade(const QString& folder) {
    std::string probe = (folder + QStringLiteral("/.parlora-lock-check-XXXXXX")).toStdString();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return errno;
    // As much as a lock file holds: a full disk may still take the empty file.
    const char content[128] = {};
    errno = 0;
    int failure = 0;
    if (::write(fd, content, sizeof content) != ssize_t(sizeof content)) failure = errno ? errno : ENOSPC;
    ::close(fd);
    ::unlink(probe.c_str());
    return failure;
}

// The type of what stands at `path` where it is there and no regular file (no lock can be taken
// there, and a look into a FIFO would wait for a writer for good); 0 otherwise.
mode_t notAFileThere(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return 0;
    return info.st_mode & S_IFMT;
}

std::string notALockFile(const std::filesystem::path& path, mode_t type) {
    const char* kind = S_ISDIR(type) ? "a folder" : S_ISFIFO(type) ? "a FIFO" : S_ISSOCK(type) ? "a socket" : "a device";
    return path.string() + " is not a lock file but " + kind;
}

std::string notALockFile(const std::filesystem::path& path) {
    const mode_t type = notAFileThere(path);
    return type ? notALockFile(path, type) : std::string();
}

} // namespace

InstanceLock::InstanceLock(const QString& runtimeFolder, std::filesystem::path savingLock, QObject* parent)
    : QObject(parent), lock_(runtimeFolder + QStringLiteral("/parlora.lock")),
      socketFile_(runtimeFolder + QStringLiteral("/parlora.socket")), savingLock_(std::move(savingLock)) {
    // A lock whose process has ended is taken over at once, however young it is.
    lock_.setStaleLockTime(0);
    poller_.setInterval(pollIntervalMs);
    connect(&poller_, &QTimer::timeout, this, &InstanceLock::poll);
    answerWait_.setSingleShot(true);
    // A coarse timer may fire a twentieth early: the instance gets its whole time.
    answerWait_.setTimerType(Qt::PreciseTimer);
    answerWait_.setInterval(answerWaitMs);
    connect(&answerWait_, &QTimer::timeout, this, &InstanceLock::sayUnanswered);
}

InstanceLock::~InstanceLock() {
    stopListening();
    if (asking_) asking_->abort();
    delete asking_.data();
}

bool InstanceLock::savingLockHeld() {
    if (const std::string why = notALockFile(savingLock_); !why.empty()) {
        if (!savingLockRefused_)
            platform::Log::parlora("Start: " + why + ": the start does not wait for the last run's files",
                                   platform::LogLevel::warning);
        savingLockRefused_ = true;
        return false;
    }
    // Only looked at: a lock this start kept would keep the next quit's files waiting.
    return platform::diskhelper::savingLockHeld(savingLock_);
}

InstanceLock::Claim InstanceLock::claim() {
    if (taken_) return Claim::taken;
    if (!lock_.isLocked()) {
        if (const mode_t type = notAFileThere(lock_.fileName().toStdString())) {
            failure_ = notALockFile(lock_.fileName().toStdString(), type);
            failureType_ = type;
            failureError_ = 0;
            return Claim::failed;
        }
    }
    if (!lock_.isLocked() && !lock_.tryLock(0)) {
        // Only a lock held by another process means another instance: a lock that cannot be written
        // (a full or read-only disk) is this start's own failure.
        if (lock_.error() != QLockFile::LockFailedError) {
            failureType_ = 0;
            failureError_ = whyNoFileCanBeMade(QFileInfo(lock_.fileName()).absolutePath());
            failure_ = failureError_ ? std::strerror(failureError_) : "the reason is unknown";
            return Claim::failed;
        }
        return Claim::instanceHeld;
    }
    if (!savingLock_.empty() && savingLockHeld()) {
        const bool outwaited = tookUpAt_ && std::chrono::steady_clock::now() - *tookUpAt_ >= std::chrono::milliseconds(takeUpWaitMs);
        if (!outwaited) return Claim::savingHeld;
        platform::Log::parlora("Start: the disk holds what the disk helper puts in place of what the last run left; Parlora "
                               "comes up meanwhile, and those files take their place once the disk lets them in",
                               platform::LogLevel::warning);
        tookUpAt_.reset();
    } else if (!savingLock_.empty() && !std::exchange(tookUp_, true) && platform::diskhelper::takeUp(savingLock_, ownFolders_)) {
        platform::Log::parlora("Start: the disk helper puts in place what the last run left in "
                               + platform::diskhelper::spoolFolder(savingLock_).string());
        tookUpAt_ = std::chrono::steady_clock::now();
        return Claim::savingHeld;
    }
    taken_ = true;
    return Claim::taken;
}

QString InstanceLock::failureText() const {
    const QString file = QStringLiteral("„%1“").arg(lock_.fileName());
    if (failureType_) {
        const auto [what, it] = S_ISDIR(failureType_)    ? std::pair{"ein Ordner", "ihn"}
                                : S_ISFIFO(failureType_) ? std::pair{"eine benannte Pipe (FIFO)", "sie"}
                                : S_ISSOCK(failureType_) ? std::pair{"ein Socket", "ihn"}
                                                         : std::pair{"eine Gerätedatei", "sie"};
        return QStringLiteral("Parlora kann nicht starten: An der Stelle seiner Sperrdatei %1 steht %2. Entferne %3, "
                              "dann startet Parlora wieder.")
            .arg(file, QString::fromUtf8(what), QString::fromUtf8(it));
    }
    const QString folder = QStringLiteral("„%1“").arg(QFileInfo(lock_.fileName()).absolutePath());
    QString cause;
    switch (failureError_) {
    case ENOSPC:
    case EDQUOT: cause = QStringLiteral("der Speicher dort ist voll. Schaffe Platz im Ordner %1").arg(folder); break;
    case EROFS: cause = QStringLiteral("der Ordner %1 liegt auf einem schreibgeschützten Datenträger").arg(folder); break;
    case EACCES:
    case EPERM: cause = QStringLiteral("Parlora darf im Ordner %1 nichts anlegen").arg(folder); break;
    case ENOENT: cause = QStringLiteral("der Ordner %1 ist nicht da").arg(folder); break;
    case EIO: cause = QStringLiteral("der Datenträger meldet einen Ein-/Ausgabefehler"); break;
    case 0: cause = QStringLiteral("der Grund ist unbekannt"); break;
    default: cause = QStringLiteral("das System meldet den Fehler Nr. %1").arg(failureError_);
    }
    return QStringLiteral("Parlora kann nicht starten: Seine Sperrdatei %1 lässt sich nicht anlegen, denn %2.").arg(file, cause);
}

std::vector<platform::diskhelper::SpooledFile> InstanceLock::leftByTheLastRun() const {
    if (!taken_) return {};
    return platform::diskhelper::leftOver(savingLock_, ownFolders_);
}

void InstanceLock::waitForTurn() {
    if (taken_ || waiting_) return;
    waiting_ = true;
    saidUnanswered_ = false;
    if (!lock_.isLocked()) {
        answerWait_.start();
        ask();
    } else if (!tookUpAt_) {
        // The lock is this start's already: no instance runs that could answer. Its own take-up it
        // waits for no longer than it would take to say so (takeUpWaitMs).
        QTimer::singleShot(0, this, &InstanceLock::sayUnanswered);
    }
    poller_.start();
}

void InstanceLock::poll() {
    const Claim claimed = claim();
    if (claimed == Claim::taken) {
        stopWaiting();
        platform::Log::parlora("Start: the last run has ended");
        emit taken();
        return;
    }
    if (claimed == Claim::failed) {
        stopWaiting();
        emit failed();
        return;
    }
    if (claimed == Claim::instanceHeld && !asking_) ask();
}

void InstanceLock::sayUnanswered() {
    if (!waiting_ || std::exchange(saidUnanswered_, true)) return;
    answerWait_.stop();
    emit unanswered();
}

void InstanceLock::stopWaiting() {
    poller_.stop();
    answerWait_.stop();
    waiting_ = false;
    if (asking_) asking_->abort();
}

void InstanceLock::ask() {
    auto* socket = new QLocalSocket(this);
    asking_ = socket;
    answerRead_.clear();
    connect(socket, &QLocalSocket::connected, socket, [socket] { socket->write(raiseAsked); });
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        answerRead_ += socket->readAll();
        if (!answerRead_.contains(raiseAnswered)) return;
        poller_.stop();
        answerWait_.stop();
        waiting_ = false;
        socket->abort();
        emit raised();
    });
    // Refused, or closed without an answer: the instance is ending, or not listening yet. The next
    // poll asks again. An instance listens from its claim on, before anything that could take long,
    // until its quit begins: where no socket takes the connection the last run is ending (and saves
    // on a slow disk, maybe), which the person is told at once rather than after answerWaitMs.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::errorOccurred, socket, [this, socket](QLocalSocket::LocalSocketError error) {
        if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError) sayUnanswered();
        socket->deleteLater();
    });
    socket->connectToServer(socketFile_);
}

bool InstanceLock::listen(std::function<void()> raise) {
    if (!taken_) return false;
    raise_ = std::move(raise);
    QLocalServer::removeServer(socketFile_);
    server_ = std::make_unique<QLocalServer>();
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] { answer(peer); });
            answer(peer);
        }
    });
    return server_->listen(socketFile_);
}

void InstanceLock::answer(QLocalSocket* peer) {
    if (!peer->canReadLine()) return;
    const QByteArray line = peer->readLine();
    if (line != raiseAsked) {
        peer->disconnectFromServer();
        return;
    }
    if (raise_) raise_();
    // The asking start ends on this answer alone: a socket that takes the question but never answers
    // belongs to a run that is ending.
    peer->write(raiseAnswered);
    peer->flush();
    peer->disconnectFromServer();
}

void InstanceLock::stopListening() {
    if (!server_) return;
    server_->close();
    server_.reset();
}

} // namespace parlora
