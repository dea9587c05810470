#pragma once

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/foundation/ExceptionText.h"

namespace parlora {

// What a piece of background work gave: its value, or the exception it threw.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;

    bool succeeded() const { return value.has_value(); }
    // The error's own description (what()), or a generic text for an exception of another kind.
    std::string errorDescription() const {
        return error ? platform::exceptionText(error, "Unbekannter Fehler") : std::string();
    }
};

// How much less of the processor background work takes than the UI thread (a nice value): a
// transcription or a diarization whose threads fill every core left the window's thread waiting for
// its turn, and the window froze for a third of a second at a time.
inline constexpr int backgroundNice = 10;
// The least priority a thread can have on Linux.
inline constexpr int lowestNice = 19;

// The nice value background work runs at: backgroundNice below the UI thread, which is the process's
// main thread. Counted from the UI thread rather than from zero, because a program started with
// `nice -n 10` would otherwise leave its work at the window's own priority. The system's lowest
// priority (19) bounds it; a UI thread already there leaves no room below it.
inline int backgroundWorkNice() {
    errno = 0;
    const int uiNice = ::getpriority(PRIO_PROCESS, id_t(::getpid()));
    if (uiNice == -1 && errno != 0) return backgroundNice;
    return std::min(uiNice + backgroundNice, lowestNice);
}

// Puts the calling worker thread below the UI thread's priority, once per thread; the threads it
// starts afterwards (a model's compute team) inherit it. Work handed to a pool calls it first.
inline void yieldToUiThread() {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    const id_t self = id_t(::gettid());
    const int target = backgroundWorkNice();
    if (::getpriority(PRIO_PROCESS, self) < target) ::setpriority(PRIO_PROCESS, self, target);
}

// The one way a Qt-facing object hands work off its thread (the UI thread) and takes results and
// progress back: posts from a worker arrive on the object's thread queued, in the order that worker
// made them, and are dropped once the object is gone. A background run posts its progress first and
// its outcome last, from the worker that ran it. Work goes to a pool that its owner waits for before
// what the work uses goes away; no thread is started here. The few threads of their own in app/ (the
// writer of the program's files, the exit watchdog, the models' unload at quit, a server's watcher,
// the memory-pressure watcher, the install watch's timer, which hands its looks to a pool, a stop's
// recorders ending on a slow disk) are no hand-off: each is a member of its object, stopped and
// joined when the object goes, and gives nothing to the UI thread but through this class. The start's
// looks at its folders (StartLooks) run before any application exists, on threads that a folder that
// never answers leaves to the process's end, as a hung look of a pool's is.
// Thread rule: create and destroy with the object, on its thread; post(), call() and the runs'
// callbacks from any thread.
class UiThread {
public:
    // Whether work handed to a pool first moves its worker below the UI thread's priority. The pool's
    // own is for work that starts a process meant to outlive it (the language-model server would
    // inherit the lowered priority) or that has always run as the pool does.
    enum class Priority { belowUiThread, poolsOwn };

    explicit UiThread(QObject* target) : guard_(std::make_shared<Guard>(target)) {}
    ~UiThread() { invalidate(); }
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    // Drops every post from now on; the owner calls it first in its destructor.
    void invalidate() {
        std::lock_guard lock(guard_->mutex);
        guard_->target = nullptr;
    }

    // Queues `work` onto the object's thread; false (and `work` dropped) when the object is gone.
    bool post(std::function<void()> work) const { return postTo(guard_, std::move(work)); }
    // Runs `work` at once when called on the object's thread (or where no application runs, which
    // would never deliver a post), else as post() does; false when the object is gone.
    bool call(std::function<void()> work) const { return callOn(guard_, std::move(work)); }

    // A poster that stays safe to call after this UiThread is gone (for callbacks handed to services).
    std::function<bool(std::function<void()>)> poster() const {
        return [guard = guard_](std::function<void()> work) { return postTo(guard, std::move(work)); };
    }
    // The same for call().
    std::function<bool(std::function<void()>)> caller() const {
        return [guard = guard_](std::function<void()> work) { return callOn(guard, std::move(work)); };
    }

    // Runs `work` on `pool`, then `done` with its outcome on the object's thread. `work` must not touch
    // the object; whatever it posts through poster() arrives before `done`. `pool`: a QThreadPool, or
    // any pool whose start() takes a std::function<void()>.
    template <typename T, typename Pool>
    void run(Pool& pool, std::function<T()> work, std::function<void(Outcome<T>)> done,
             Priority priority = Priority::belowUiThread) const {
        pool.start(std::function<void()>([guard = guard_, work = std::move(work), done = std::move(done), priority]() mutable {
            if (priority == Priority::belowUiThread) yieldToUiThread();
            auto outcome = std::make_shared<Outcome<T>>();
            try {
                outcome->value.emplace(work());
            } catch (...) {
                outcome->error = std::current_exception();
            }
            postTo(guard, [outcome, done = std::move(done)] { done(std::move(*outcome)); });
        }));
    }

    // Runs `work` on `pool` with nothing to come back but what it posts itself (a worker may hand on
    // work this way too). `work` must not throw and must not touch the object.
    template <typename Pool>
    static void start(Pool& pool, std::function<void()> work, Priority priority = Priority::belowUiThread) {
        pool.start(std::function<void()>([work = std::move(work), priority] {
            if (priority == Priority::belowUiThread) yieldToUiThread();
            work();
        }));
    }

private:
    struct Guard {
        explicit Guard(QObject* t) : target(t) {}
        std::mutex mutex;
        QObject* target;
    };

    static bool postTo(const std::shared_ptr<Guard>& guard, std::function<void()> work) {
        std::lock_guard lock(guard->mutex);
        if (!guard->target) return false;
        QMetaObject::invokeMethod(guard->target, std::move(work), Qt::QueuedConnection);
        return true;
    }

    static bool callOn(const std::shared_ptr<Guard>& guard, std::function<void()> work) {
        {
            std::lock_guard lock(guard->mutex);
            if (!guard->target) return false;
            if (QCoreApplication::instance() && QThread::currentThread() != guard->target->thread()) {
                QMetaObject::invokeMethod(guard->target, std::move(work), Qt::QueuedConnection);
                return true;
            }
        }
        // On its own thread the object cannot go away meanwhile, and `work` may post or call again.
        work();
        return true;
    }

    std::shared_ptr<Guard> guard_;
};

} // namespace parlora
