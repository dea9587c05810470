// The program's one writer: jobs in the order asked for, the latest of a key winning over one that
// has not begun, and a quit that never waits for a sync that hangs nor lets an older state land last.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/model/FileIO.h"
#include "app/model/SerialWriter.h"
#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/DiskHelperSpool.h"
#include "platform/log/LogCapture.h"
#include "testing/TempDir.h"
#include "tests/support/Gate.h"
#include "tests/support/Polling.h"
#include "tests/support/SpoolEntry.h"

using namespace parlora;
using namespace std::chrono_literals;

namespace {

std::chrono::steady_clock::time_point in(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

std::string contentOf(const std::filesystem::path& file) { return readWholeFile(file).value_or("<none>"); }

// The jobs that ran, in their order: each job of job() notes its name.
struct Ran {
    std::mutex mutex;
    std::vector<std::string> names;
    SerialWriter::Work job(std::string what) {
        return [this, what = std::move(what)](const SerialWriter::Pass&) {
            std::lock_guard lock(mutex);
            names.push_back(what);
            return std::error_code();
        };
    }
};

// A job that puts `content` in place through the writer's commit; a run with syncs first runs
// `sync` (a sync that takes as long as the test says).
SerialWriter::Work placing(const std::filesystem::path& file, std::string content, std::function<void()> sync = {}) {
    return [file, content = std::move(content), sync = std::move(sync)](const SerialWriter::Pass& pass) {
        if (sync && pass.durable()) sync();
        writeFileAtomically(file, content, pass.replacing());
        return std::error_code();
    };
}

} // namespace

TEST(SerialWriter, RunsJobsInTheOrderAskedAndTheLatestOfAKeyWinsOverOneNotBegun) {
    SerialWriter writer;
    testsupport::Gate busy; // a sync of a disk that hangs, until the test opens it
    const testsupport::Gate::OpenOnExit opened(busy);
    Ran ran;
    const auto record = [&](std::string what) { return ran.job(std::move(what)); };
    writer.submit("first", [&](const SerialWriter::Pass&) {
        busy.pass();
        return std::error_code();
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return busy.waiting() == 1; }));
    std::vector<std::string> done;
    writer.submit("meeting", record("meeting v1"), [&](std::error_code) { done.push_back("meeting v1"); });
    writer.submit("coverage", record("coverage"));
    writer.submit("meeting", record("meeting v2"), [&](std::error_code) { done.push_back("meeting v2"); });
    writer.submit("names", record("names"));
    EXPECT_TRUE(writer.isPending("meeting"));
    EXPECT_FALSE(writer.waitIdle(in(50ms))) << "the first job still runs";
    busy.open();
    ASSERT_TRUE(writer.waitIdle(in(10s)));

    // The replaced version never runs, and the latest keeps the order of the asking: the coverage the
    // meeting's new state relies on goes first.
    EXPECT_EQ(ran.names, (std::vector<std::string>{"coverage", "meeting v2", "names"}));
    EXPECT_EQ(done, (std::vector<std::string>{"meeting v2"}));
    EXPECT_FALSE(writer.isPending("meeting"));
}

TEST(SerialWriter, AFailureReachesItsDoneAndTheWriterGoesOn) {
    testsupport::TempDir temp;
    SerialWriter writer;
    std::error_code first, second;
    writer.submit("lost", placing(temp.path() / "no folder" / "file.json", "{}"), [&](std::error_code e) { first = e; });
    writer.submit("kept", placing(temp.path() / "file.json", "{}"), [&](std::error_code e) { second = e; });
    ASSERT_TRUE(writer.waitIdle(in(10s)));
    EXPECT_EQ(first, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(second);
    EXPECT_EQ(contentOf(temp.path() / "file.json"), "{}");
}

// The quit on a disk whose sync hangs: finish() returns at its time with every state in place, the
// job in flight included, and that job, let go afterwards, does not put its older state over a newer
// one.
TEST(SerialWriter, TheQuitTakesOverFromASyncThatHangsAndNoOlderStateLandsLast) {
    testsupport::TempDir temp;
    const auto meeting = temp.path() / "meeting.json";
    const auto names = temp.path() / "names.json";
    auto writer = std::make_unique<SerialWriter>();
    testsupport::Gate sync;
    writer->submit("meeting", placing(meeting, "recording", [&] { sync.pass(); }));
    ASSERT_TRUE(testsupport::waitFor([&] { return sync.waiting() == 1; }));
    writer->submit("names", placing(names, "Anna"));
    writer->submit("meeting", placing(meeting, "stopped"));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer->finish(started + 200ms, started + 10s)) << "it had to take over";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(contentOf(meeting), "stopped");
    EXPECT_EQ(contentOf(names), "Anna");

    // The hung job comes back and reaches its rename: the later state stays.
    sync.open();
    writer.reset();
    EXPECT_EQ(contentOf(meeting), "stopped");
    // A write asked for after a quit that found the writer idle is put in place by the writer, not by
    // whoever asks (the UI thread), before the quit counts as finished.
    SerialWriter after;
    ASSERT_TRUE(after.finish(in(1s), in(2s)));
    std::atomic<std::thread::id> ranOn;
    after.submit("late", [&](const SerialWriter::Pass& pass) {
        ranOn = std::this_thread::get_id();
        return placing(temp.path() / "late.json", "late")(pass);
    });
    ASSERT_TRUE(after.waitFinished(in(10s)));
    EXPECT_EQ(contentOf(temp.path() / "late.json"), "late");
    EXPECT_NE(ranOn.load(), std::this_thread::get_id());
}

// The job in flight when the quit took over fails once its sync comes back (the end of the process cut
// its answer off): the take-over ran it again and put it in place, so it is neither refused, nor
// kept, nor does its `done` hear of that failure.
TEST(SerialWriter, AJobInFlightThatFailsAfterTheTakeOverIsNeitherRefusedNorTold) {
    testsupport::TempDir temp;
    const auto meeting = temp.path() / "meeting.json";
    SerialWriter writer;
    testsupport::Gate sync;
    std::mutex heardMutex;
    std::vector<std::error_code> heard;
    writer.submit(
        "meeting",
        [&](const SerialWriter::Pass& pass) {
            if (pass.durable()) {
                sync.pass();
                throw std::system_error(std::make_error_code(std::errc::io_error), "cannot sync the folder");
            }
            writeFileAtomically(meeting, "Helfer Titel", pass.replacing());
            return std::error_code();
        },
        [&](std::error_code result) {
            std::lock_guard lock(heardMutex);
            heard.push_back(result);
        });
    ASSERT_TRUE(testsupport::waitFor([&] { return sync.waiting() == 1; }));
    EXPECT_FALSE(writer.finish(in(200ms), in(10s)));
    EXPECT_EQ(contentOf(meeting), "Helfer Titel");
    sync.open();
    // Its run has ended once it is no longer in flight: its result was noted (or not) before.
    ASSERT_TRUE(testsupport::waitFor([&] { return !writer.isPending("meeting"); }));
    EXPECT_TRUE(writer.refused().empty());
    std::lock_guard lock(heardMutex);
    EXPECT_EQ(heard, std::vector<std::error_code>{std::error_code()});
}

// After the take-over, what is asked for runs on the take-over's thread behind what it still has: a
// meeting asked for then never lands before the coverage it relies on, nor makes its caller wait.
TEST(SerialWriter, AJobAskedForAfterTheTakeOverLandsAfterWhatWasAskedBefore) {
    testsupport::TempDir temp;
    SerialWriter writer;
    testsupport::Gate sync, coverageDisk;
    const testsupport::Gate::OpenOnExit syncOpened(sync), coverageOpened(coverageDisk);
    Ran ran;
    writer.submit("notes", [&](const SerialWriter::Pass& pass) {
        if (pass.durable()) sync.pass(); // held in its sync until the test ends
        return ran.job("notes")(pass);
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return sync.waiting() == 1; }));
    writer.submit("coverage", [&](const SerialWriter::Pass& pass) {
        coverageDisk.pass(); // a write the disk holds for a while
        return ran.job("coverage")(pass);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.finish(started + 100ms, started + 300ms)) << "it had to take over";
    ASSERT_TRUE(testsupport::waitFor([&] { return coverageDisk.waiting() == 1; }));

    std::atomic<std::thread::id> meetingRanOn;
    writer.submit("meeting", [&](const SerialWriter::Pass& pass) {
        meetingRanOn = std::this_thread::get_id();
        return ran.job("meeting")(pass);
    });
    // Back here while the disk still holds the coverage: the caller did not wait for it.
    EXPECT_EQ(coverageDisk.waiting(), 1);
    EXPECT_FALSE(writer.waitFinished(in(100ms))) << "the coverage is still held";
    coverageDisk.open();
    ASSERT_TRUE(writer.waitFinished(in(10s)));
    EXPECT_EQ(ran.names, (std::vector<std::string>{"notes", "coverage", "meeting"}));
    EXPECT_NE(meetingRanOn.load(), std::this_thread::get_id());
}

// A quit whose writer keeps up waits for it, and from the quit on no sync begins on a disk whose
// syncs are slow: neither in the jobs that begin after it nor in the one that runs, which asks before
// each of its syncs.
TEST(SerialWriter, TheQuitWaitsForAWriterThatKeepsUpAndNoSlowSyncBeginsFromThenOn) {
    testsupport::TempDir temp;
    SerialWriter writer;
    testsupport::Gate busy; // a sync of a disk that hangs, until the test opens it
    const testsupport::Gate::OpenOnExit opened(busy);
    std::atomic<int> durableAsks = 0, hurriedAsks = 0;
    const auto ask = [&](const SerialWriter::Pass& pass) { (pass.durable() ? durableAsks : hurriedAsks)++; };
    writer.submit("first", [&](const SerialWriter::Pass& pass) {
        ask(pass); // before its first sync
        busy.pass();
        ask(pass); // before its second, which comes after the quit
        return std::error_code();
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return busy.waiting() == 1; }));
    writer.submit("second", [&](const SerialWriter::Pass& pass) {
        ask(pass);
        return std::error_code();
    });
    // Held for longer than a quick sync takes, whatever the machine: a slow one.
    std::jthread letGo([&] {
        std::this_thread::sleep_for(SerialWriter::quickSync + 300ms);
        busy.open();
    });
    EXPECT_TRUE(writer.finish(in(30s), in(30s)));
    EXPECT_EQ(durableAsks, 1) << "only the sync asked for before the quit";
    EXPECT_EQ(hurriedAsks, 2) << "the job in flight and the one after it leave their syncs out";
    EXPECT_TRUE(writer.waitFinished(in(1s)));
}

// From the quit on a sync begins where the folder's last syncs were quick and one more ends in the
// quit's time: on a disk that syncs in moments, what is asked for at the quit is on the disk when the
// process ends. A folder whose syncs were slow, one never synced on a writer whose last syncs were
// slow, a writer that synced nothing yet, and a quit whose time for syncs is over: none.
TEST(SerialWriter, FromTheQuitOnASyncBeginsOnlyWhereSyncsWereQuick) {
    const std::filesystem::path quick = "/data/Meetings", slow = "/stick/Audio", unknown = "/data/Audio";
    // Syncs that took no time, then one held for longer than a quick one takes.
    const auto syncQuickly = [](SerialWriter& writer, const std::filesystem::path& folder) {
        for (int i = 0; i < 4; ++i) writer.submit("quick " + std::to_string(i), [folder](const SerialWriter::Pass& pass) {
                pass.durable(folder);
                return std::error_code();
            });
        ASSERT_TRUE(writer.waitIdle(in(30s)));
    };
    const auto syncSlowly = [](SerialWriter& writer, const std::filesystem::path& folder) {
        writer.submit("slow", [folder](const SerialWriter::Pass& pass) {
            if (pass.durable(folder)) std::this_thread::sleep_for(SerialWriter::quickSync + 300ms);
            return std::error_code();
        });
        ASSERT_TRUE(writer.waitIdle(in(30s)));
    };
    const struct {
        const char* name;
        std::function<void(SerialWriter&)> before;
        std::chrono::milliseconds timeForSyncs;
        std::filesystem::path asked;
        bool syncs;
    } cases[] = {
        {"quick syncs of the folder", [&](SerialWriter& w) { syncQuickly(w, quick); }, 30s, quick, true},
        {"quick syncs, the folder's own not known: the writer's", [&](SerialWriter& w) { syncQuickly(w, quick); }, 30s, unknown, true},
        {"quick syncs, asked without a folder", [&](SerialWriter& w) { syncQuickly(w, quick); }, 30s, {}, true},
        {"a slow sync among the folder's last", [&](SerialWriter& w) { syncQuickly(w, slow); syncSlowly(w, slow); }, 30s, slow, false},
        {"the other folder slow, this one quick", [&](SerialWriter& w) { syncSlowly(w, slow); syncQuickly(w, quick); }, 30s, quick, true},
        {"the other folder slow last, this one not known", [&](SerialWriter& w) { syncQuickly(w, quick); syncSlowly(w, slow); }, 30s, unknown, false},
        {"nothing synced yet", [](SerialWriter&) {}, 30s, quick, false},
        {"the quit's time for syncs is over", [&](SerialWriter& w) { syncQuickly(w, quick); }, 0ms, quick, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialWriter writer;
        c.before(writer);
        writer.hurry(in(c.timeForSyncs));
        std::atomic<int> synced = 0, left = 0;
        const std::filesystem::path asked = c.asked;
        writer.submit("at the quit", [&, asked](const SerialWriter::Pass& pass) {
            (pass.durable(asked) ? synced : left)++;
            return std::error_code();
        });
        ASSERT_TRUE(writer.waitIdle(in(30s)));
        EXPECT_EQ(synced, c.syncs ? 1 : 0);
        EXPECT_EQ(left, c.syncs ? 0 : 1);
    }
}

// A file put in place at the quit on a writer whose syncs are quick is synced, the file and its
// folder; on one whose last sync was slow, neither.
TEST(SerialWriter, AFileAtTheQuitIsSyncedWhereSyncsWereQuick) {
    testsupport::TempDir temp;
    for (const bool slowBefore : {false, true}) {
        SCOPED_TRACE(slowBefore ? "a slow sync before" : "quick syncs before");
        SerialWriter writer;
        // Syncs of the folder that took no time.
        for (int i = 0; i < 4; ++i) writer.submit("before " + std::to_string(i), [&](const SerialWriter::Pass& pass) {
                pass.durable(temp.path());
                return std::error_code();
            });
        ASSERT_TRUE(writer.waitIdle(in(30s)));
        if (slowBefore) {
            writer.submit("slow", [&](const SerialWriter::Pass& pass) {
                if (pass.durable(temp.path())) std::this_thread::sleep_for(SerialWriter::quickSync + 300ms);
                return std::error_code();
            });
            ASSERT_TRUE(writer.waitIdle(in(30s)));
        }
        writer.hurry(in(30s));
        std::vector<std::filesystem::path> asked;
        std::vector<bool> answers;
        writer.submit("at the quit", [&](const SerialWriter::Pass& pass) {
            ReplaceOptions options = pass.replacing();
            const auto ask = options.stillDurable;
            options.stillDurable = [&, ask](const std::filesystem::path& folder) {
                asked.push_back(folder);
                answers.push_back(ask(folder));
                return answers.back();
            };
            writeFileAtomically(temp.path() / "stopped.json", "{\"status\": \"stopped\"}", options);
            return std::error_code();
        });
        ASSERT_TRUE(writer.waitIdle(in(30s)));
        EXPECT_EQ(contentOf(temp.path() / "stopped.json"), "{\"status\": \"stopped\"}");
        EXPECT_EQ(asked, std::vector<std::filesystem::path>(2, temp.path())) << "the file's sync and its folder's";
        ASSERT_FALSE(answers.empty());
        // The folder's sync follows where the file's own was quick too, which this machine's disk decides.
        EXPECT_EQ(answers.front(), !slowBefore);
        if (slowBefore) {
            EXPECT_EQ(answers, std::vector<bool>(2, false));
        }
    }
}

// A file handed over as data: put in place whole, with its folder made first where asked, its
// failure kept as refused until a later write of the file lands; files written at the quit are not
// synced, the one that was under way included.
TEST(SerialWriter, AFileAsDataIsPutInPlaceAndWhatTheDiskRefusedIsKnownUntilItLands) {
    testsupport::TempDir temp;
    const auto settings = temp.path() / "config" / "Parlora" / "defaults.json";
    const auto blocked = temp.path() / "blocker";
    testsupport::writeFile(blocked, "a file where a folder should be");
    SerialWriter writer;
    std::error_code refusal;
    writer.submitFile({blocked / "names.json", "{}"}, [&](std::error_code failure) { refusal = failure; });
    writer.submitFile({settings, "{\"a\": 1}", 0600, true});
    ASSERT_TRUE(writer.waitIdle(in(10s)));
    EXPECT_EQ(refusal, std::errc::not_a_directory);
    EXPECT_EQ(contentOf(settings), "{\"a\": 1}");
    EXPECT_EQ(std::filesystem::status(settings.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << "a folder made for the file is private";
    const auto refused = writer.refused();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused.begin()->first, SerialWriter::fileKey(blocked / "names.json"));

    // A quit now (a signal asks no one) says what it drops.
    {
        platform::LogCapture log;
        SerialWriter quitting;
        quitting.submitFile({blocked / "names.json", "{}"});
        ASSERT_TRUE(quitting.finish(in(10s), in(10s)));
        EXPECT_TRUE(log.contains("Quit: " + SerialWriter::fileKey(blocked / "names.json") + " is not written, the disk refused it"));
    }

    std::filesystem::remove(blocked);
    std::filesystem::create_directory(blocked);
    writer.submitFile({blocked / "names.json", "{}"});
    ASSERT_TRUE(writer.waitIdle(in(10s)));
    EXPECT_TRUE(writer.refused().empty()) << "the later write landed";
    EXPECT_EQ(contentOf(blocked / "names.json"), "{}");
}

// Work nobody waits for (the start's purge) runs only when no other job waits: a job asked for while
// a background job runs goes next, ahead of the background jobs asked for before it; the background
// jobs keep their own order.
TEST(SerialWriter, ABackgroundJobRunsOnlyWhenNoOtherJobWaits) {
    SerialWriter writer;
    testsupport::Gate step; // a background step held in its sync
    const testsupport::Gate::OpenOnExit opened(step);
    Ran ran;
    const auto record = [&](std::string what) { return ran.job(std::move(what)); };
    writer.submitBackground("purge 1", [&](const SerialWriter::Pass& pass) {
        step.pass();
        return record("purge step 1")(pass);
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return step.waiting() == 1; }));
    writer.submitBackground("purge 2", record("purge step 2"));
    writer.submitBackground("purge 3", record("purge step 3"));
    writer.submit("rename", record("rename"));
    writer.submit("names", record("names"));
    EXPECT_TRUE(writer.isPending("purge 2"));
    step.open();
    ASSERT_TRUE(writer.waitIdle(in(10s)));
    EXPECT_EQ(ran.names, (std::vector<std::string>{"purge step 1", "rename", "names", "purge step 2", "purge step 3"}));
}

// Background jobs are what the next start does again: the quit neither waits for the one in flight
// nor runs it again, drops those not begun and takes no new one; a job of its own runs as before.
TEST(SerialWriter, TheQuitLeavesBackgroundJobsToTheNextStart) {
    testsupport::TempDir temp;
    SerialWriter writer;
    testsupport::Gate sync;
    const testsupport::Gate::OpenOnExit opened(sync);
    std::atomic<int> inFlightRuns = 0, notBegunRuns = 0, lateRuns = 0, done = 0;
    writer.submitBackground(
        "purge", [&](const SerialWriter::Pass&) {
            ++inFlightRuns;
            sync.pass();
            return std::error_code();
        },
        [&](std::error_code) {
            ++done;
            writer.submitBackground("purge", [&](const SerialWriter::Pass&) {
                ++lateRuns;
                return std::error_code();
            });
        });
    ASSERT_TRUE(testsupport::waitFor([&] { return sync.waiting() == 1; }));
    writer.submitBackground("other purge", [&](const SerialWriter::Pass&) {
        ++notBegunRuns;
        return std::error_code();
    });
    writer.submit("meeting", placing(temp.path() / "meeting.json", "stopped"));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.finish(started + 200ms, started + 10s)) << "the meeting waits behind the job in flight";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(contentOf(temp.path() / "meeting.json"), "stopped");
    EXPECT_EQ(inFlightRuns, 1) << "the background job was run again";
    sync.open();
    ASSERT_TRUE(testsupport::waitFor([&] { return done == 1; }));
    EXPECT_EQ(notBegunRuns, 0);
    EXPECT_EQ(lateRuns, 0);

    // With nothing else to do, the quit does not wait for the background job in flight at all.
    SerialWriter alone;
    testsupport::Gate held;
    const testsupport::Gate::OpenOnExit heldOpened(held);
    alone.submitBackground("purge", [&](const SerialWriter::Pass&) {
        held.pass();
        return std::error_code();
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return held.waiting() == 1; }));
    const auto quit = std::chrono::steady_clock::now();
    EXPECT_TRUE(alone.finish(quit + 10s, quit + 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - quit, 5s) << "the quit waited for the background job";
}

namespace {

// A job whose every try the test answers: each try takes the next result of `results` (the last
// one for every later try) and counts itself.
struct Answers {
    std::mutex mutex;
    std::vector<std::error_code> results;
    int tries = 0;
    std::vector<std::error_code> heard;
    SerialWriter::Work work() {
        return [this](const SerialWriter::Pass&) {
            std::lock_guard lock(mutex);
            const std::size_t at = std::min<std::size_t>(tries, results.size() - 1);
            ++tries;
            return results[at];
        };
    }
    SerialWriter::Done done() {
        return [this](std::error_code result) {
            std::lock_guard lock(mutex);
            heard.push_back(result);
        };
    }
    int triesSoFar() {
        std::lock_guard lock(mutex);
        return tries;
    }
    std::vector<std::error_code> heardSoFar() {
        std::lock_guard lock(mutex);
        return heard;
    }
};

} // namespace

// A job the disk refused is tried again on its own until it lands: refused() keeps the reason of its
// last try, its `done` hears each try, and the observers hear each change of refused() (not every
// try).
TEST(SerialWriter, ARefusedJobIsTriedAgainUntilItLandsAndItsDoneHearsEachNewResult) {
    SerialWriter writer(20ms);
    std::atomic<int> changes = 0;
    const auto observer = writer.addRefusedObserver([&] { ++changes; });
    const auto readOnly = std::make_error_code(std::errc::read_only_file_system);
    const auto full = std::make_error_code(std::errc::no_space_on_device);
    Answers answers;
    answers.results = {readOnly, readOnly, readOnly, full, full, full, std::error_code()};
    writer.submit("speaker names", answers.work(), answers.done());
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().contains("speaker names"); }));
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.triesSoFar() == 7; }, 20s)) << answers.triesSoFar() << " tries";
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().empty() && answers.heardSoFar().size() == 7; }));
    EXPECT_EQ(answers.heardSoFar(), answers.results);
    EXPECT_EQ(changes, 3) << "refused, another reason, landed";
    writer.removeRefusedObserver(observer);
    std::this_thread::sleep_for(100ms); // five retry intervals: a landed job is not tried again
    EXPECT_EQ(answers.triesSoFar(), 7);

    // A later job of the key takes the place of the refused one, which is not tried again.
    Answers refused, later;
    refused.results = {readOnly};
    later.results = {std::error_code()};
    writer.submit("voice prints", refused.work());
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().contains("voice prints"); }));
    writer.submit("voice prints", later.work());
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().empty(); }));
    const int triedBefore = refused.triesSoFar();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(refused.triesSoFar(), triedBefore);
    EXPECT_EQ(later.triesSoFar(), 1);
}

// A file the disk refused lands once the folder takes writes again, with nothing asked for since,
// and jobs tried again keep the order they were asked for in: the coverage before the meeting.
TEST(SerialWriter, ARefusedFileLandsOnceTheFolderTakesWritesAgain) {
    testsupport::TempDir temp;
    const auto folder = temp.path() / "Parlora";
    testsupport::writeFile(folder, "a file where the folder should be");
    SerialWriter writer(50ms);
    std::mutex mutex;
    std::vector<std::string> landed;
    const auto noting = [&](std::string what) {
        return [&, what](std::error_code result) {
            std::lock_guard lock(mutex);
            if (!result) landed.push_back(what);
        };
    };
    writer.submitFile({folder / "coverage.json", "[1]"}, noting("coverage"));
    writer.submitFile({folder / "meeting.json", "{}"}, noting("meeting"));
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().size() == 2; }));

    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    const auto landedSoFar = [&] {
        std::lock_guard lock(mutex);
        return landed;
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return landedSoFar().size() == 2; }, 20s)) << "never tried again";
    EXPECT_TRUE(writer.refused().empty());
    EXPECT_EQ(contentOf(folder / "coverage.json"), "[1]");
    EXPECT_EQ(contentOf(folder / "meeting.json"), "{}");
    EXPECT_EQ(landedSoFar(), (std::vector<std::string>{"coverage", "meeting"}));
}

// The quit tries what the disk refused once more, however long the next retry would be away: what
// the disk takes by now is in place, and the log names what it still refuses with the reason of that
// last try, not of an earlier one.
TEST(SerialWriter, TheQuitTriesTheRefusedOnceMoreAndLogsTheReasonOfThatTry) {
    testsupport::TempDir temp;
    const auto settings = temp.path() / "config";
    const auto speakers = temp.path() / "support";
    testsupport::writeFile(settings, "a file where the folder should be");
    testsupport::writeFile(speakers, "a file where the folder should be");
    SerialWriter writer(std::chrono::hours(1));
    writer.submitFile({settings / "defaults.json", "{\"azureAPIKey\": \"neu\"}"});
    writer.submitFile({speakers / "speakers.json", "{\"S1\": \"Anna\"}"});
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().size() == 2; }));
    EXPECT_EQ(writer.refused().at(SerialWriter::fileKey(speakers / "speakers.json")), std::errc::not_a_directory);

    std::filesystem::remove(settings);
    std::filesystem::create_directory(settings);
    std::filesystem::remove(speakers); // now the folder is missing: another reason
    platform::LogCapture log;
    EXPECT_TRUE(writer.finish(in(10s), in(20s)));
    EXPECT_EQ(contentOf(settings / "defaults.json"), "{\"azureAPIKey\": \"neu\"}");
    EXPECT_FALSE(writer.refused().contains(SerialWriter::fileKey(settings / "defaults.json")));
    EXPECT_FALSE(log.contains(SerialWriter::fileKey(settings / "defaults.json") + " is not written"));
    const std::string refusedLine = "Quit: " + SerialWriter::fileKey(speakers / "speakers.json") + " is not written, the disk refused it: ";
    EXPECT_TRUE(log.contains(refusedLine + std::make_error_code(std::errc::no_such_file_or_directory).message()));
    EXPECT_FALSE(log.contains(refusedLine + std::make_error_code(std::errc::not_a_directory).message()));
}

// The quit tries what the disk refused once more; what it still refuses then goes to the disk helper
// with its newest state, which keeps it in the spool for the next start, and the log does not call it
// lost. The next start puts it in place once the disk takes it.
TEST(SerialWriter, WhatTheDiskStillRefusesAtTheQuitGoesToTheSpoolWithItsNewestState) {
    testsupport::TempDir temp;
    const auto settings = temp.path() / "config";
    const auto file = settings / "defaults.json";
    testsupport::writeFile(settings, "a file where the folder should be");
    const auto lock = temp.path() / "run" / "parlora-saving.lock";
    std::filesystem::create_directories(lock.parent_path());
    std::filesystem::permissions(lock.parent_path(), std::filesystem::perms::owner_all);
    SerialWriter writer(std::chrono::hours(1));
    writer.handOverAtQuit(lock, {temp.path()});
    const std::string key = SerialWriter::fileKey(file);
    writer.submitFile({file, "{\"a\": 1}"});
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().contains(key); }));
    writer.submitFile({file, "{\"a\": 2}"});
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().contains(key) && !writer.isPending(key); }));

    platform::LogCapture log;
    writer.finish(in(10s), in(20s));
    EXPECT_FALSE(log.contains(key + " is not written")) << "what the helper keeps is called lost";
    // The helper tries it too, meets the same refusal, and leaves it for the next start.
    ASSERT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(lock); }, 30s));
    const std::vector<platform::diskhelper::SpooledFile> left = platform::diskhelper::leftOver(lock);
    ASSERT_EQ(left.size(), 1U) << "the quit dropped what the disk refused";
    EXPECT_EQ(left[0].target, file);
    EXPECT_EQ(left[0].bytes, "{\"a\": 2}");
    EXPECT_EQ(left[0].key, key);

    std::filesystem::remove(settings);
    std::filesystem::create_directory(settings);
    ASSERT_TRUE(platform::diskhelper::takeUp(lock, {temp.path()}));
    EXPECT_TRUE(testsupport::waitFor([&] { return contentOf(file) == "{\"a\": 2}"; }, 30s)) << contentOf(file);
    EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(platform::diskhelper::spoolFolder(lock)).empty(); }, 30s));
}

// A file the disk refuses (a file stands where its folder should be), in a folder of `temp`, and a
// private spool beside the saving lock there.
struct RefusedFile {
    RefusedFile(const testsupport::TempDir& temp, const std::string& folder, const std::string& name)
        : file(temp.path() / folder / name), lock(temp.path() / "run" / "parlora-saving.lock"),
          spool(platform::diskhelper::spoolFolder(lock)) {
        testsupport::writeFile(file.parent_path(), "a file where the folder should be");
        std::filesystem::create_directories(spool);
        std::filesystem::permissions(lock.parent_path(), std::filesystem::perms::owner_all);
        std::filesystem::permissions(spool, std::filesystem::perms::owner_all);
    }
    std::filesystem::path file;
    std::filesystem::path lock;
    std::filesystem::path spool;
};

// A settings file whose folder cannot be made (a file stands in its place) is kept in the journal as
// one whose own write the disk refuses: a state asked for while the spool was full is named as lost,
// one the journal took stays kept however full the spool gets since, and the quit leaves it there for
// the next start.
TEST(SerialWriter, AFileWhoseFolderCannotBeMadeIsKeptInTheSpoolAtTheQuit) {
    for (const bool makeFolder : {false, true}) {
        SCOPED_TRACE(makeFolder ? "its folder made first" : "into its folder");
        testsupport::TempDir temp;
        const RefusedFile refused(temp, "config", "defaults.json");
        const auto& [file, lock, spool] = refused;
        SerialWriter writer(std::chrono::hours(1));
        writer.handOverAtQuit(lock, {temp.path()});
        const std::string key = SerialWriter::fileKey(file);
        // The spool full of entries of earlier quits when the change is asked for: it is lost.
        std::vector<std::filesystem::path> planted;
        const auto fill = [&] {
            for (std::size_t i = 1; i <= platform::diskhelper::maxSpooledEntries; ++i)
                planted.push_back(testsupport::plantSpoolEntry(spool, i, ""));
        };
        const auto empty = [&] {
            for (const auto& entry : planted) std::filesystem::remove(entry);
            planted.clear();
        };
        fill();
        writer.submitFile({file, "{\"a\": 0}", 0600, makeFolder});
        ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().contains(key) && !writer.isPending(key); }));
        EXPECT_TRUE(writer.lostAtQuit().contains(key)) << "the full spool would keep it";
        empty();

        writer.submitFile({file, "{\"a\": 1}", 0600, makeFolder});
        ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().contains(key) && !writer.isPending(key); }));
        EXPECT_TRUE(writer.lostAtQuit().empty()) << "the spool has room";
        // Full since: what the journal holds stays kept.
        fill();
        EXPECT_TRUE(writer.lostAtQuit().empty()) << "a journaled change is named as lost";
        empty();

        writer.finish(in(10s), in(20s));
        ASSERT_TRUE(testsupport::waitFor([&] { return !platform::diskhelper::savingLockHeld(lock); }, 30s));
        const std::vector<platform::diskhelper::SpooledFile> left = platform::diskhelper::leftOver(lock);
        ASSERT_EQ(left.size(), 1U) << "the quit dropped what the disk refused";
        EXPECT_EQ(left[0].target, file);
        EXPECT_EQ(left[0].bytes, "{\"a\": 1}");
    }
}

namespace {

// Every try of the jobs done() follows, by their names, in the order they were heard.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::error_code>> tries;
    SerialWriter::Done done(std::string what) {
        return [this, what = std::move(what)](std::error_code result) {
            std::lock_guard lock(mutex);
            tries.emplace_back(what, result);
        };
    }
    // The names of the tries that landed, in their order.
    std::vector<std::string> landed() {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        for (const auto& [what, result] : tries)
            if (!result) names.push_back(what);
        return names;
    }
    int triesOf(const std::string& what) {
        std::lock_guard lock(mutex);
        return int(std::count_if(tries.begin(), tries.end(), [&](const auto& tried) { return tried.first == what; }));
    }
};

// Asks for `work` as meeting A's job that waits at `gate` first, so that it is in flight for as long
// as the test keeps the gate shut: true once it waits there.
bool holdInFlight(SerialWriter& writer, testsupport::Gate& gate, SerialWriter::Work work, SerialWriter::Done done) {
    writer.submit(
        "meeting A",
        [&gate, work = std::move(work)](const SerialWriter::Pass& pass) {
            gate.pass();
            return work(pass);
        },
        std::move(done), "meeting A");
    return testsupport::waitFor([&] { return gate.waiting() == 1; });
}

} // namespace

// A meeting's later file relies on the one its group asked for before (the coverage it names): where
// the disk refused that one, it is tried again right before the later one, in the order they were
// asked for, not after it at its next retry. Jobs of no group or of another group do not wait for it.
TEST(SerialWriter, AJobTheDiskRefusedIsTriedAgainBeforeTheLaterJobsOfItsGroup) {
    testsupport::TempDir temp;
    const auto audio = temp.path() / "Audio";
    testsupport::writeFile(audio, "a file where the folder should be");
    SerialWriter writer(1h); // its own retry would come long after the test
    Heard heard;
    writer.submitFile({audio / "coverage.json", "[1]", 0600, false, "meeting A"}, heard.done("coverage"));
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().size() == 1; }));

    writer.submitFile({temp.path() / "settings.json", "{}"}, heard.done("settings"));
    writer.submitFile({temp.path() / "B.json", "B", 0600, false, "meeting B"}, heard.done("meeting B"));
    ASSERT_TRUE(writer.waitIdle(in(10s)));
    EXPECT_EQ(heard.triesOf("coverage"), 1) << "tried again for a job that does not rely on it";

    std::filesystem::remove(audio);
    std::filesystem::create_directory(audio);
    writer.submit("meeting A", placing(temp.path() / "A.json", "A"), heard.done("meeting A"), "meeting A");
    ASSERT_TRUE(testsupport::waitFor([&] { return heard.landed().size() == 4; }, 20s))
        << "the coverage waits for its own retry";
    EXPECT_EQ(heard.landed(), (std::vector<std::string>{"settings", "meeting B", "coverage", "meeting A"}));
    EXPECT_TRUE(writer.refused().empty());
    EXPECT_EQ(contentOf(audio / "coverage.json"), "[1]");
}

// A meeting's delete ends its group: what of it waits or is kept to be tried again is dropped and no
// longer named refused, a job of it asked for later is dropped, and the one in flight puts nothing in
// place nor hears its result; once the disk takes writes again nothing of it lands, while another
// meeting's files go on as before.
TEST(SerialWriter, AGroupEndedByItsMeetingsDeleteWritesNothingMoreAndTheOtherGroupsGoOn) {
    testsupport::TempDir temp;
    const auto audio = temp.path() / "Audio";
    testsupport::writeFile(audio, "a file where the folder should be");
    SerialWriter writer(20ms);
    std::atomic<int> changes = 0;
    const auto observer = writer.addRefusedObserver([&] { ++changes; });
    Heard heard;
    writer.submitFile({audio / "a-coverage.json", "[1]", 0600, false, "meeting A"}, heard.done("A coverage"));
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().size() == 1; }));

    testsupport::Gate inFlight;
    const testsupport::Gate::OpenOnExit opened(inFlight);
    ASSERT_TRUE(holdInFlight(writer, inFlight, placing(temp.path() / "A.json", "A"), heard.done("A in flight")));
    writer.submitFile({temp.path() / "A notes.json", "waits", 0600, false, "meeting A"}, heard.done("A waits"));
    writer.submitFile({audio / "b-coverage.json", "[2]", 0600, false, "meeting B"}, heard.done("B coverage"));
    writer.submitFile({temp.path() / "B.json", "B", 0600, false, "meeting B"}, heard.done("B"));

    const int changesBefore = changes;
    // Tried again right before the job in flight, which relies on it.
    const int coverageTries = heard.triesOf("A coverage");
    EXPECT_EQ(coverageTries, 2);
    writer.endGroup("meeting A");
    EXPECT_TRUE(writer.refused().empty()) << "the deleted meeting's coverage is still named";
    EXPECT_EQ(changes, changesBefore + 1) << "the observers did not hear it";
    writer.submitFile({temp.path() / "A after.json", "after", 0600, false, "meeting A"}, heard.done("A after"));
    EXPECT_FALSE(writer.isPending(SerialWriter::fileKey(temp.path() / "A after.json")));
    inFlight.open();
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().size() == 1 && heard.landed().size() == 1; }));
    EXPECT_TRUE(writer.refused().contains(SerialWriter::fileKey(audio / "b-coverage.json")));

    // The disk takes writes again: the other meeting's coverage lands by its own retry, which the
    // deleted one's, refused before it, would have come before.
    std::filesystem::remove(audio);
    std::filesystem::create_directory(audio);
    ASSERT_TRUE(testsupport::waitFor([&] { return heard.landed().size() == 2; }, 20s));
    ASSERT_TRUE(writer.waitIdle(in(10s)));
    EXPECT_EQ(heard.landed(), (std::vector<std::string>{"B", "B coverage"}));
    EXPECT_EQ(heard.triesOf("A coverage"), coverageTries) << "tried again after its meeting's delete";
    EXPECT_EQ(heard.triesOf("A in flight"), 0);
    EXPECT_EQ(heard.triesOf("A waits"), 0);
    EXPECT_EQ(heard.triesOf("A after"), 0);
    for (const char* name : {"A.json", "A notes.json", "A after.json"})
        EXPECT_FALSE(std::filesystem::exists(temp.path() / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(audio / "a-coverage.json"));
    EXPECT_EQ(contentOf(audio / "b-coverage.json"), "[2]");
    writer.removeRefusedObserver(observer);
}

// A meeting deleted and made anew under the same id in one run: once its delete has landed
// (reopenGroup) the new meeting's files are written, and nothing the deleted one asked for lands:
// neither what waited at the delete, nor what the disk refused before it, nor what was asked for while
// the delete was on its way, nor the job that ran when it came. The landing of a delete that a later
// one of the meeting has overtaken leaves the group closed until that one lands too.
TEST(SerialWriter, AGroupReopenedOnceItsDeleteLandedTakesNewJobsAndNothingOfTheDeletedMeeting) {
    testsupport::TempDir temp;
    const auto audio = temp.path() / "Audio";
    const auto meeting = temp.path() / "A.json";
    const auto notes = temp.path() / "A notes.json";
    testsupport::writeFile(audio, "a file where the folder should be");
    SerialWriter writer(20ms);
    Heard heard;
    writer.submitFile({audio / "a-coverage.json", "old", 0600, false, "meeting A"}, heard.done("old coverage"));
    writer.submitFile({audio / "b-coverage.json", "B", 0600, false, "meeting B"}, heard.done("B coverage"));
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().size() == 2; }));

    testsupport::Gate inFlight;
    const testsupport::Gate::OpenOnExit opened(inFlight);
    ASSERT_TRUE(holdInFlight(writer, inFlight, placing(meeting, "old"), heard.done("old in flight")));
    writer.submitFile({notes, "old", 0600, false, "meeting A"}, heard.done("old waits"));
    const std::uint64_t ended = writer.endGroup("meeting A");
    writer.submitFile({notes, "old after the delete", 0600, false, "meeting A"}, heard.done("old after the delete"));
    EXPECT_FALSE(writer.isPending(SerialWriter::fileKey(notes)));
    // The delete, as the meeting's writer has it: it claims the meeting's key first.
    writer.submit(
        "meeting A",
        [&](const SerialWriter::Pass& pass) {
            pass.commit([] {});
            std::filesystem::remove(meeting);
            return std::error_code();
        },
        heard.done("delete"));
    inFlight.open();
    ASSERT_TRUE(testsupport::waitFor([&] { return heard.triesOf("delete") == 1; }));

    // The disk takes writes again; the meeting is made anew.
    std::filesystem::remove(audio);
    std::filesystem::create_directory(audio);
    writer.reopenGroup("meeting A", ended);
    writer.submit("meeting A", placing(meeting, "new"), heard.done("new"), "meeting A");
    writer.submitFile({notes, "new", 0600, false, "meeting A"}, heard.done("new notes"));
    writer.submitFile({audio / "a-coverage.json", "new", 0600, false, "meeting A"}, heard.done("new coverage"));
    // The other meeting's coverage lands by its own retry, which the deleted one's would have come with.
    ASSERT_TRUE(testsupport::waitFor([&] { return heard.triesOf("B coverage") > 0 && heard.landed().size() == 5; }, 20s));
    ASSERT_TRUE(writer.waitIdle(in(10s)));
    std::vector<std::string> landed = heard.landed();
    std::sort(landed.begin(), landed.end());
    EXPECT_EQ(landed, (std::vector<std::string>{"B coverage", "delete", "new", "new coverage", "new notes"}));
    EXPECT_EQ(contentOf(meeting), "new");
    EXPECT_EQ(contentOf(notes), "new");
    EXPECT_EQ(contentOf(audio / "a-coverage.json"), "new");
    for (const char* old : {"old in flight", "old waits", "old after the delete"})
        EXPECT_EQ(heard.triesOf(old), 0) << old;
    EXPECT_TRUE(writer.refused().empty());

    // Deleted again; the first delete's landing, heard late, does not open the group of the second.
    const std::uint64_t endedAgain = writer.endGroup("meeting A");
    EXPECT_NE(endedAgain, ended);
    writer.reopenGroup("meeting A", ended);
    writer.submitFile({notes, "while deleted again", 0600, false, "meeting A"});
    EXPECT_FALSE(writer.isPending(SerialWriter::fileKey(notes))) << "taken while its second delete is on its way";
    writer.reopenGroup("meeting A", endedAgain);
    writer.submitFile({notes, "made anew again", 0600, false, "meeting A"});
    ASSERT_TRUE(writer.waitIdle(in(10s)));
    EXPECT_EQ(contentOf(notes), "made anew again");
}

// The quit took over from a job of a meeting held in a sync (a disk that hangs); the meeting's delete
// lands on the take-over's thread while that job is still held, and a meeting made anew under its id
// is written. When the held job comes back to its rename it puts nothing in place: the deleted
// meeting's file stays gone.
TEST(SerialWriter, AJobOfADeletedMeetingStillHeldWhenItsDeleteLandsPutsNothingInPlace) {
    testsupport::TempDir temp;
    const auto notes = temp.path() / "A notes.json";
    const auto meeting = temp.path() / "A.json";
    SerialWriter writer;
    testsupport::Gate sync;
    const testsupport::Gate::OpenOnExit opened(sync);
    Heard heard;
    std::atomic<int> heldRunsEnded = 0;
    writer.submit(
        SerialWriter::fileKey(notes),
        [&](const SerialWriter::Pass& pass) {
            const std::error_code result = placing(notes, "old", [&] { sync.pass(); })(pass);
            ++heldRunsEnded;
            return result;
        },
        heard.done("old held"), "meeting A");
    ASSERT_TRUE(testsupport::waitFor([&] { return sync.waiting() == 1; }));
    const std::uint64_t ended = writer.endGroup("meeting A");
    writer.submit(
        "meeting A",
        [&](const SerialWriter::Pass& pass) {
            pass.commit([] {});
            std::filesystem::remove(notes);
            return std::error_code();
        },
        heard.done("delete"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.finish(started + 100ms, started + 10s)) << "it had to take over";
    ASSERT_EQ(heard.landed(), std::vector<std::string>{"delete"});

    writer.reopenGroup("meeting A", ended);
    writer.submit("meeting A", placing(meeting, "new"), heard.done("new"), "meeting A");
    ASSERT_TRUE(writer.waitFinished(in(10s)));
    EXPECT_EQ(contentOf(meeting), "new");

    sync.open();
    ASSERT_TRUE(testsupport::waitFor([&] { return heldRunsEnded == 1; }));
    EXPECT_FALSE(std::filesystem::exists(notes)) << "the deleted meeting's file is back";
    EXPECT_EQ(heard.triesOf("old held"), 0);
    EXPECT_EQ(heard.landed(), (std::vector<std::string>{"delete", "new"}));
}

// Two states of one file in quick succession while a disk helper holds the first one's entry (it puts
// it in place, or waits for its sync): the second's entry does not end the first, which the helper
// ends once its sync returns (a job that finds it gone would rename the file here, behind that sync);
// the older states nobody holds end once a newer one is whole in the journal.
TEST(SerialWriter, AStateInTheJournalEndsOnlyTheOlderEntriesNoHelperHolds) {
    testsupport::TempDir temp;
    // The disk refuses every state, which stays in the journal.
    const RefusedFile refused(temp, "data", "a.json");
    const auto& [file, lock, spool] = refused;
    SerialWriter writer(std::chrono::hours(1));
    writer.spooled("file elsewhere", {}, spool);
    const std::string key = SerialWriter::fileKey(file);
    const auto entriesOf = [&] {
        std::vector<std::string> states;
        for (const auto& entry : platform::diskhelper::readSpool(spool)) states.push_back(entry.bytes);
        return states;
    };

    writer.submitFile({file, "eins"});
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().contains(key) && !writer.isPending(key); }));
    const std::vector<platform::diskhelper::SpooledFile> first = platform::diskhelper::readSpool(spool, nullptr, true);
    ASSERT_EQ(first.size(), 1u);
    // As a helper holds the entry it puts in place.
    const int holder = ::open(first[0].entry.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    writer.submitFile({file, "zwei"});
    ASSERT_TRUE(testsupport::waitFor([&] { return !writer.isPending(key); }));
    EXPECT_EQ(entriesOf(), (std::vector<std::string>{"eins", "zwei"})) << "an entry a helper holds ended";
    ::close(holder);

    writer.submitFile({file, "drei"});
    ASSERT_TRUE(testsupport::waitFor([&] { return !writer.isPending(key); }));
    EXPECT_EQ(entriesOf(), (std::vector<std::string>{"drei"})) << "older states nobody holds stay in the journal";
}

// A change asked for while the journal has no room is tried there again with each try of the disk:
// once room comes back, the journal holds it before the disk takes it, and a quit would keep it.
TEST(SerialWriter, AChangeTheJournalHadNoRoomForEntersItWithTheNextTryOfTheDisk) {
    // A file that comes whole, and one the writer makes on its own thread (a long meeting's document).
    for (const bool made : {false, true}) {
        SCOPED_TRACE(made ? "made by the writer" : "whole");
        testsupport::TempDir temp;
        const RefusedFile refused(temp, "data", "a.json");
        const auto& [file, lock, spool] = refused;
        std::vector<std::filesystem::path> planted;
        for (std::size_t i = 1; i <= platform::diskhelper::maxSpooledEntries; ++i)
            planted.push_back(testsupport::plantSpoolEntry(spool, i, ""));
        SerialWriter writer(100ms);
        writer.handOverAtQuit(lock, {temp.path()});
        const std::string key = made ? std::string("meeting A") : SerialWriter::fileKey(file);

        platform::LogCapture log;
        if (made)
            writer.submitMade(
                key,
                [](const SerialWriter::Pass& pass) {
                    if (pass.made().empty()) return std::make_error_code(std::errc::invalid_argument);
                    writeFileAtomically(pass.made().front().path, pass.made().front().bytes, pass.replacing());
                    return std::error_code();
                },
                {}, key, [file = file] { return std::vector<SerialWriter::Journaled>{{file, "Alt Titel"}}; });
        else
            writer.submitFile({file, "Alt Titel"});
        ASSERT_TRUE(testsupport::waitFor([&] { return writer.refused().contains(key); }));
        EXPECT_TRUE(log.contains(key + " is not kept in the journal")) << "the journal took it: the case is not shown";
        for (const auto& entry : planted) std::filesystem::remove(entry);

        const auto journaled = [&] {
            const auto entries = platform::diskhelper::readSpool(spool);
            return entries.size() == 1 && entries[0].bytes == "Alt Titel";
        };
        EXPECT_TRUE(testsupport::waitFor(journaled, 10s)) << "the journal never took the change once it had room";
        EXPECT_TRUE(writer.refused().contains(key)) << "the disk took it: the case is not shown";
        EXPECT_TRUE(writer.lostAtQuit().empty());
    }
}

namespace {

// A writer whose journal is the spool of a runtime folder of its own, beside the saving lock.
struct Journaling {
    testsupport::TempDir temp;
    std::filesystem::path lock = temp.path() / "run" / "parlora-saving.lock";
    std::filesystem::path spool = platform::diskhelper::spoolFolder(lock);
    SerialWriter writer{std::chrono::hours(1)};
    Journaling() {
        std::filesystem::create_directories(lock.parent_path());
        std::filesystem::permissions(lock.parent_path(), std::filesystem::perms::owner_all);
        writer.handOverAtQuit(lock, {temp.path()});
    }
    // The bytes of each entry the spool holds of `file`, by sequence.
    std::vector<std::string> journaled(const std::filesystem::path& file) const {
        std::vector<std::string> states;
        for (const platform::diskhelper::SpooledFile& entry : platform::diskhelper::readSpool(spool))
            if (entry.target == file) states.push_back(entry.bytes);
        return states;
    }
};

// Makes `file` with `bytes`, noting on which thread and how often; waits at `gate` first where one is given.
struct Makes {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<std::string> made;
    SerialWriter::Make make(std::filesystem::path file, std::string bytes, testsupport::Gate* gate = nullptr) {
        return [this, file = std::move(file), bytes = std::move(bytes), gate] {
            if (gate) gate->pass();
            std::lock_guard lock(mutex);
            threads.push_back(std::this_thread::get_id());
            made.push_back(bytes);
            return std::vector<SerialWriter::Journaled>{{file, bytes}};
        };
    }
};

// Puts what the writer made for the job in place, noting what the journal held of it right then.
SerialWriter::Work placingMade(const Journaling& at, std::vector<std::string>& journaledThen) {
    return [&at, &journaledThen](const SerialWriter::Pass& pass) {
        if (pass.made().empty()) return std::make_error_code(std::errc::invalid_argument);
        journaledThen = at.journaled(pass.made().front().path);
        writeFileAtomically(pass.made().front().path, pass.made().front().bytes, pass.replacing());
        return std::error_code();
    };
}

} // namespace

// A job's files made by the writer (a long meeting's document): made once, on a thread other than the
// caller's, in the journal before the job asks the disk for them, and put in place as they were made;
// synced, their entry ends. A make that throws leaves the job without files, which it says.
TEST(SerialWriter, FilesTheWriterMakesAreMadeOnceOffTheCallersThreadAndJournaledBeforeTheDiskIsAsked) {
    Journaling at;
    const auto file = at.temp.path() / "meeting.json";
    Makes makes;
    std::vector<std::string> journaledThen;
    std::vector<std::error_code> results;
    at.writer.submitMade("meeting A", placingMade(at, journaledThen), [&](std::error_code result) { results.push_back(result); },
                         "meeting A", makes.make(file, "{\"title\": \"Eins\"}"));
    ASSERT_TRUE(at.writer.waitIdle(in(10s)));
    ASSERT_EQ(makes.made, std::vector<std::string>{"{\"title\": \"Eins\"}"});
    EXPECT_NE(makes.threads.front(), std::this_thread::get_id());
    EXPECT_EQ(journaledThen, std::vector<std::string>{"{\"title\": \"Eins\"}"}) << "the disk was asked before the journal had it";
    EXPECT_EQ(contentOf(file), "{\"title\": \"Eins\"}");
    EXPECT_EQ(results, std::vector<std::error_code>{std::error_code()});
    EXPECT_TRUE(at.journaled(file).empty()) << "a state synced in place stays in the journal";

    platform::LogCapture log;
    at.writer.submitMade("meeting B", placingMade(at, journaledThen), [&](std::error_code result) { results.push_back(result); },
                         "meeting B", [] () -> std::vector<SerialWriter::Journaled> { throw std::runtime_error("kein endlicher Zeitpunkt"); });
    ASSERT_TRUE(testsupport::waitFor([&] { return at.writer.refused().contains("meeting B"); }));
    EXPECT_EQ(results.back(), std::errc::invalid_argument);
    EXPECT_TRUE(log.contains("meeting B")) << "nobody says why it failed";
    EXPECT_TRUE(log.contains("kein endlicher Zeitpunkt"));
}

// While the writer's thread of making is busy, a key's state is replaced by a later one twice: only
// the latest is made, journaled and put in place. A state made for a meeting deleted meanwhile never
// enters the journal, nor lands.
TEST(SerialWriter, OnlyTheLatestStateOfAKeyIsMadeAndNothingOfADeletedMeeting) {
    Journaling at;
    const auto file = at.temp.path() / "meeting.json";
    const auto other = at.temp.path() / "andere.json";
    Makes makes;
    testsupport::Gate busy;
    const testsupport::Gate::OpenOnExit opened(busy);
    std::vector<std::string> journaledThen, otherThen;
    at.writer.submitMade("meeting B", placingMade(at, otherThen), {}, "meeting B", makes.make(other, "gelöscht", &busy));
    ASSERT_TRUE(testsupport::waitFor([&] { return busy.waiting() == 1; }));
    for (const char* state : {"eins", "zwei", "drei"})
        at.writer.submitMade("meeting A", placingMade(at, journaledThen), {}, "meeting A", makes.make(file, state));
    at.writer.endGroup("meeting B");
    busy.open();
    ASSERT_TRUE(at.writer.waitIdle(in(10s)));
    EXPECT_EQ(makes.made, (std::vector<std::string>{"gelöscht", "drei"}));
    EXPECT_EQ(journaledThen, std::vector<std::string>{"drei"});
    EXPECT_EQ(contentOf(file), "drei");
    EXPECT_FALSE(std::filesystem::exists(other)) << "the deleted meeting's state landed";
    EXPECT_TRUE(at.journaled(other).empty()) << "the deleted meeting's state is in the journal";
}

// A state only journaled (a meeting whose file waits for its tracks) is in the journal as soon as it is
// made and the disk is not asked for it; a later one replaces it there; the next job of its key puts
// its own in place and leaves nothing in the journal once synced. One of a meeting whose delete is on
// its way, or one a job of its key asked for later overtakes, is never journaled.
TEST(SerialWriter, AStateOnlyJournaledWaitsInTheJournalUntilTheNextJobOfItsKeyLands) {
    Journaling at;
    const auto file = at.temp.path() / "meeting.json";
    Makes makes;
    at.writer.journal("meeting A", "meeting A", makes.make(file, "gehalten"));
    ASSERT_TRUE(at.writer.waitMade(in(10s)));
    EXPECT_EQ(at.journaled(file), std::vector<std::string>{"gehalten"});
    at.writer.journal("meeting A", "meeting A", makes.make(file, "umbenannt"));
    ASSERT_TRUE(at.writer.waitIdle(in(10s)));
    EXPECT_EQ(at.journaled(file), std::vector<std::string>{"umbenannt"});
    EXPECT_FALSE(std::filesystem::exists(file)) << "the disk was asked for a state only to be journaled";

    std::vector<std::string> journaledThen;
    at.writer.submitMade("meeting A", placingMade(at, journaledThen), {}, "meeting A", makes.make(file, "freigegeben"));
    ASSERT_TRUE(at.writer.waitIdle(in(10s)));
    EXPECT_EQ(journaledThen, std::vector<std::string>{"freigegeben"});
    EXPECT_EQ(contentOf(file), "freigegeben");
    EXPECT_TRUE(at.journaled(file).empty());

    // Overtaken while the thread of making is busy, and of a meeting being deleted.
    testsupport::Gate busy;
    const testsupport::Gate::OpenOnExit opened(busy);
    const auto other = at.temp.path() / "andere.json";
    at.writer.journal("meeting C", "meeting C", makes.make(at.temp.path() / "warten.json", "wartet", &busy));
    ASSERT_TRUE(testsupport::waitFor([&] { return busy.waiting() == 1; }));
    at.writer.journal("meeting A", "meeting A", makes.make(file, "überholt"));
    at.writer.submitMade("meeting A", placingMade(at, journaledThen), {}, "meeting A", makes.make(file, "zuletzt"));
    at.writer.endGroup("meeting B");
    at.writer.journal("meeting B", "meeting B", makes.make(other, "gelöscht"));
    busy.open();
    ASSERT_TRUE(at.writer.waitIdle(in(10s)));
    EXPECT_EQ(journaledThen, std::vector<std::string>{"zuletzt"}) << "an older state entered the journal after a later one";
    EXPECT_EQ(contentOf(file), "zuletzt");
    EXPECT_TRUE(at.journaled(other).empty()) << "a state of a meeting being deleted entered the journal";
    EXPECT_EQ(at.journaled(at.temp.path() / "warten.json"), std::vector<std::string>{"wartet"});
}

// The disk refuses a meeting's file, which the journal keeps; a later state is asked for while the
// spool is full, and is still being made when the quit asks what it would lose: the answer waits for
// it, and names the key as lost, not as kept by the older state's entry.
TEST(SerialWriter, TheQuitsWordOnWhatItLosesWaitsForTheStateBeingMade) {
    Journaling at;
    const auto file = at.temp.path() / "meeting.json";
    Makes makes;
    const auto refusing = [](const SerialWriter::Pass&) { return std::make_error_code(std::errc::permission_denied); };
    at.writer.submitMade("meeting A", refusing, {}, "meeting A", makes.make(file, "eins"));
    ASSERT_TRUE(testsupport::waitFor([&] { return at.writer.refused().contains("meeting A") && !at.writer.isPending("meeting A"); }));
    ASSERT_TRUE(at.writer.lostAtQuit().empty()) << "the journal keeps it";

    for (std::size_t i = 1; i <= platform::diskhelper::maxSpooledEntries; ++i) testsupport::plantSpoolEntry(at.spool, 1000 + i, "");
    const auto slowly = makes.make(file, "zwei");
    at.writer.submitMade("meeting A", refusing, {}, "meeting A", [slowly] {
        std::this_thread::sleep_for(300ms);
        return slowly();
    });
    EXPECT_TRUE(at.writer.lostAtQuit().contains("meeting A")) << "the quit would lose the latest state and says it keeps it";
}
