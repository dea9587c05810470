#include "app/shell/InstanceLock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLockFile>
#include <QSignalSpy>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log/Log.h"
#include "testing/QtPolling.h"
#include "testing/TempDir.h"
#include "tests/support/SilentSocket.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;
using testsupport::waitForEvents;

// An exclusive flock on `file`, as the process putting the last run's files in place holds it.
class SavingLock {
public:
    explicit SavingLock(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~SavingLock() { letGo(); }
    bool held() const { return held_; }
    void letGo() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

struct Runtime {
    testsupport::TempDir folder;
    QString path() const { return QString::fromStdString(folder.path().string()); }
    std::filesystem::path saving() const { return folder.path() / "parlora-saving.lock"; }
};

// Lets `start` wait for its turn: how long it took to say that it waits (`unanswered` counts that),
// none where it never said so.
std::optional<qint64> waitUntilUnanswered(InstanceLock& start, const QSignalSpy& unanswered) {
    QElapsedTimer waited;
    waited.start();
    start.waitForTurn();
    if (!waitForEvents([&] { return unanswered.count() == 1; })) return std::nullopt;
    return waited.elapsed();
}

TEST(InstanceLock, AStartAsksTheRunningInstanceToRaiseItsWindowAndEndsOnItsAnswer) {
    Runtime runtime;
    InstanceLock running(runtime.path(), runtime.saving());
    ASSERT_EQ(running.claim(), InstanceLock::Claim::taken);
    int raised = 0;
    ASSERT_TRUE(running.listen([&] { ++raised; }));

    InstanceLock start(runtime.path(), runtime.saving());
    ASSERT_EQ(start.claim(), InstanceLock::Claim::instanceHeld);
    QSignalSpy answered(&start, &InstanceLock::raised);
    QSignalSpy taken(&start, &InstanceLock::taken);
    start.waitForTurn();
    ASSERT_TRUE(waitForEvents([&] { return answered.count() == 1; }));
    EXPECT_EQ(raised, 1) << "answered before the window was raised";
    EXPECT_EQ(taken.count(), 0);
    EXPECT_FALSE(start.isTaken());
}

// A lock held by a process whose socket takes the question and never answers, or whose socket is
// gone (its quit let it go: a quit right after a delete on a slow disk ends for seconds): the last run
// still ends. The start says so once the answer is overdue, or at once where no socket takes the
// question, never takes it for a running instance, and takes the lock once it is let go.
TEST(InstanceLock, ALockHeldWithoutAnAnswerIsWaitedForAndTakenOnceLetGo) {
    for (const bool socketListens : {true, false}) {
        SCOPED_TRACE(socketListens ? "a silent socket" : "no socket");
        Runtime runtime;
        QLockFile last(runtime.path() + "/parlora.lock");
        ASSERT_TRUE(last.tryLock(0));
        std::optional<testsupport::SilentSocket> socket;
        if (socketListens) {
            socket.emplace(runtime.folder.path() / "parlora.socket");
            ASSERT_TRUE(socket->listening());
        }

        InstanceLock start(runtime.path(), runtime.saving());
        ASSERT_EQ(start.claim(), InstanceLock::Claim::instanceHeld);
        QSignalSpy raised(&start, &InstanceLock::raised);
        QSignalSpy unanswered(&start, &InstanceLock::unanswered);
        QSignalSpy taken(&start, &InstanceLock::taken);
        const std::optional<qint64> saidAfterMs = waitUntilUnanswered(start, unanswered);
        ASSERT_TRUE(saidAfterMs.has_value());
        if (socketListens) {
            EXPECT_GE(*saidAfterMs, InstanceLock::answerWaitMs) << "an instance must be given its time to answer";
        } else {
            EXPECT_LT(*saidAfterMs, InstanceLock::answerWaitMs) << "no instance listens: the start says at once that it waits";
        }
        // Said once, however often the start asks again meanwhile.
        waitForEvents([] { return false; }, std::chrono::milliseconds(5 * InstanceLock::pollIntervalMs));
        EXPECT_EQ(unanswered.count(), 1);
        EXPECT_EQ(raised.count(), 0);
        EXPECT_EQ(taken.count(), 0);

        socket.reset();
        last.unlock();
        ASSERT_TRUE(waitForEvents([&] { return taken.count() == 1; }));
        EXPECT_TRUE(start.isTaken());
        EXPECT_EQ(raised.count(), 0);
        // The start is the instance now: a later start reaches it.
        int raises = 0;
        ASSERT_TRUE(start.listen([&] { ++raises; }));
        InstanceLock later(runtime.path(), runtime.saving());
        ASSERT_EQ(later.claim(), InstanceLock::Claim::instanceHeld);
        QSignalSpy laterRaised(&later, &InstanceLock::raised);
        later.waitForTurn();
        EXPECT_TRUE(waitForEvents([&] { return laterRaised.count() == 1; }));
        EXPECT_EQ(raises, 1);
    }
}

// The last run's files are still being put in place by a process of their own: the start holds the
// lock already, says at once that it waits (no instance could answer) and comes up once they are in place.
TEST(InstanceLock, TheSavingLockIsWaitedForWithTheLockTaken) {
    Runtime runtime;
    SavingLock saving(runtime.saving());
    ASSERT_TRUE(saving.held());
    InstanceLock start(runtime.path(), runtime.saving());
    ASSERT_EQ(start.claim(), InstanceLock::Claim::savingHeld);
    QSignalSpy unanswered(&start, &InstanceLock::unanswered);
    QSignalSpy taken(&start, &InstanceLock::taken);
    const std::optional<qint64> saidAfterMs = waitUntilUnanswered(start, unanswered);
    ASSERT_TRUE(saidAfterMs.has_value());
    EXPECT_LT(*saidAfterMs, InstanceLock::answerWaitMs) << "nothing can answer: the start says so at once";
    // Meanwhile no other start takes this one's place.
    InstanceLock other(runtime.path(), runtime.saving());
    EXPECT_EQ(other.claim(), InstanceLock::Claim::instanceHeld);
    EXPECT_EQ(taken.count(), 0);

    saving.letGo();
    ASSERT_TRUE(waitForEvents([&] { return taken.count() == 1; }));
    EXPECT_TRUE(start.isTaken());
}

TEST(InstanceLock, TheSavingLockIsLookedAtWithoutBeingKept) {
    Runtime runtime;
    {
        InstanceLock start(runtime.path(), runtime.saving());
        EXPECT_EQ(start.claim(), InstanceLock::Claim::taken) << "no last run: nothing to wait for";
    }
    EXPECT_FALSE(std::filesystem::exists(runtime.saving())) << "the look made the lock";
    // A last run's that has ended. The look keeps no shared lock behind: the process of the next quit
    // takes its exclusive one.
    SavingLock(runtime.saving()).letGo();
    InstanceLock start(runtime.path(), runtime.saving());
    EXPECT_EQ(start.claim(), InstanceLock::Claim::taken);
    SavingLock next(runtime.saving());
    EXPECT_TRUE(next.held()) << "the look kept a lock";
}

// Opens the FIFOs given for writing after a long while, should a look wait in one for a writer: the
// test then fails on what it saw instead of hanging.
class WriterAtLast {
public:
    explicit WriterAtLast(std::vector<std::filesystem::path> fifos)
        : thread_([this, fifos = std::move(fifos)](std::stop_token stop) {
              const auto deadline = std::chrono::steady_clock::now() + 20s;
              while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
                  std::this_thread::sleep_for(10ms);
              while (!stop.stop_requested()) {
                  for (const auto& fifo : fifos) {
                      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                      if (fd < 0) continue;
                      fired_ = true;
                      ::close(fd);
                  }
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    bool fired() const { return fired_; }

private:
    std::atomic<bool> fired_{false};
    std::jthread thread_;
};

// Something that is no lock file where one of the locks goes, left by a program of someone else's or
// by hand: a start never waits for it. At the instance's lock it cannot start, and says why; at the
// saving lock it does not wait for the last run's files, and says that once. Each with the path.
TEST(InstanceLock, ALockPathThatIsNoFileIsSaidAndNeverWaitedFor) {
    const struct {
        const char* name;
        const char* file;
        bool fifo; // else a folder
        InstanceLock::Claim expected;
        // What the person is told, after the lock file's path.
        const char* shown;
    } cases[] = {
        {"a folder at the lock", "parlora.lock", false, InstanceLock::Claim::failed,
         "“ steht ein Ordner. Entferne ihn, dann startet Parlora wieder."},
        {"a FIFO at the lock", "parlora.lock", true, InstanceLock::Claim::failed,
         "“ steht eine benannte Pipe (FIFO). Entferne sie, dann startet Parlora wieder."},
        {"a folder at the saving lock", "parlora-saving.lock", false, InstanceLock::Claim::taken, nullptr},
        {"a FIFO at the saving lock", "parlora-saving.lock", true, InstanceLock::Claim::taken, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime runtime;
        const std::filesystem::path path = runtime.folder.path() / c.file;
        ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
        std::vector<std::string> said;
        const std::uint64_t hook = platform::Log::addHook(
            [&said](const platform::LogRecord& record) {
                if (record.target == platform::LogTarget::systemLog) said.push_back(record.message);
            },
            false);
        {
            WriterAtLast writer({path});
            InstanceLock start(runtime.path(), runtime.saving());
            const InstanceLock::Claim claimed = start.claim();
            // The waiting start looks again and again: it still says it once.
            const InstanceLock::Claim again = start.claim();
            EXPECT_FALSE(writer.fired()) << "the start waited for a writer of the FIFO";
            EXPECT_EQ(claimed, c.expected);
            EXPECT_EQ(again, c.expected);
            const std::string notAFile = path.string() + " is not a lock file";
            if (c.expected == InstanceLock::Claim::failed) {
                EXPECT_NE(start.failure().find(notAFile), std::string::npos) << start.failure();
                EXPECT_EQ(start.failureText(), QString::fromUtf8("Parlora kann nicht starten: An der Stelle seiner Sperrdatei „")
                                                   + QString::fromStdString(path.string()) + QString::fromUtf8(c.shown));
            } else {
                ASSERT_EQ(said.size(), 1U);
                EXPECT_NE(said.front().find(notAFile), std::string::npos) << said.front();
            }
        }
        platform::Log::removeHook(hook);
    }
}

// A folder put where the lock goes while a start waits for the last run: the start stops waiting and
// says why, instead of keeping its waiting window up for good.
TEST(InstanceLock, AWaitingStartEndsWhenTheLockBecomesSomethingItCannotTake) {
    Runtime runtime;
    const QString lockFile = runtime.path() + "/parlora.lock";
    std::optional<QLockFile> last(std::in_place, lockFile);
    ASSERT_TRUE(last->tryLock(0));
    InstanceLock start(runtime.path(), runtime.saving());
    ASSERT_EQ(start.claim(), InstanceLock::Claim::instanceHeld);
    QSignalSpy failed(&start, &InstanceLock::failed);
    QSignalSpy taken(&start, &InstanceLock::taken);
    start.waitForTurn();
    last->unlock();
    last.reset();
    ASSERT_EQ(::mkdir(lockFile.toLocal8Bit().constData(), 0700), 0);
    ASSERT_TRUE(waitForEvents([&] { return failed.count() == 1; }));
    EXPECT_EQ(taken.count(), 0);
    EXPECT_NE(start.failure().find("is not a lock file"), std::string::npos) << start.failure();
}

} // namespace
} // namespace parlora
