/*
 * Keeps timers ordered by due time and has one worker thread hand their runs to executors.
 * schedule() inserts a timer and wakes the worker; each pass of run() posts what is due, puts
 * repeating timers back and sleeps until the earliest deadline. The action itself runs in fire()
 * on the executor. Timer and scheduler meet only in the shared TimerState, whose flags and two
 * mutexes let cancel() stop both posting and running.
 */
#include "platform/dispatch/TimerScheduler.h"

#include <atomic>

namespace platform {

namespace detail {

// Shared by the Timer, the due list and each posted run, so a run still queued in an executor
// keeps valid state after its Timer is gone.
struct TimerState {
    Executor* executor = nullptr;
    std::function<void()> action;
    std::chrono::milliseconds interval{0}; // zero: one-shot
    std::atomic<bool> cancelled{false};
    std::atomic<bool> active{true};
    std::atomic<std::uint64_t> fires{0};
    // Held while the action runs, so cancel() can wait for a run in progress to end.
    std::mutex runMutex;
    std::atomic<std::thread::id> runningOn{};
    // Held while the scheduler hands a run to the executor, so cancel() can wait for that too
    // (after cancel() the executor may be destroyed).
    std::mutex postMutex;
};

} // namespace detail

namespace {

void fire(const std::shared_ptr<detail::TimerState>& state) {
    std::lock_guard lock(state->runMutex);
    // A run posted before cancel() may start after it; by then the action may already be cleared.
    if (state->cancelled.load())
        return;
    // A one-shot timer turns inactive before its action runs, so the action sees isActive() as
    // false.
    if (state->interval.count() == 0)
        state->active.store(false);
    state->fires.fetch_add(1);
    state->runningOn.store(std::this_thread::get_id());
    try {
        state->action();
    } catch (...) {
        state->runningOn.store({});
        throw; // the executor logs it
    }
    state->runningOn.store({});
}

} // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Timer::cancel() {
    if (!state_)
        return;
    // Set before taking postMutex: the scheduler either sees the flag and skips the executor, or
    // finishes posting before cancel() goes on.
    state_->cancelled.store(true);
    state_->active.store(false);
    { std::lock_guard waitForPost(state_->postMutex); }
    // An action cancelling its own timer already holds runMutex and would deadlock here. Other
    // callers must not hold a lock the action needs.
    if (state_->runningOn.load() != std::this_thread::get_id()) {
        std::lock_guard waitForRun(state_->runMutex); // a run in progress ends before cancel() returns
        state_->action = nullptr;                       // release what the action holds now
    }
}

bool Timer::isActive() const { return state_ && state_->active.load(); }

std::uint64_t Timer::fireCount() const { return state_ ? state_->fires.load() : 0; }

TimerScheduler::TimerScheduler(Clock& clock) : clock_(clock) {
    clock_.addWaiter(mutex_, wake_);
    worker_ = std::thread([this] { run(); });
}

TimerScheduler::~TimerScheduler() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
    clock_.removeWaiter(wake_);
}

TimerScheduler& TimerScheduler::shared() {
    static TimerScheduler scheduler;
    return scheduler;
}

Timer TimerScheduler::after(std::chrono::milliseconds delay, Executor& executor, std::function<void()> action) {
    return schedule(delay, std::chrono::milliseconds(0), executor, std::move(action));
}

Timer TimerScheduler::every(std::chrono::milliseconds interval, Executor& executor, std::function<void()> action,
                            std::chrono::milliseconds firstDelay) {
    // Zero would mark the timer as one-shot in fire(), so the shortest repeat is 1 ms.
    if (interval.count() <= 0)
        interval = std::chrono::milliseconds(1);
    return schedule(firstDelay.count() < 0 ? interval : firstDelay, interval, executor, std::move(action));
}

Timer TimerScheduler::schedule(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                               Executor& executor, std::function<void()> action) {
    auto state = std::make_shared<detail::TimerState>();
    state->executor = &executor;
    state->action = std::move(action);
    state->interval = interval;
    {
        std::lock_guard lock(mutex_);
        due_.emplace(clock_.now() + std::max(firstDelay, std::chrono::milliseconds(0)), state);
    }
    wake_.notify_all();
    return Timer(std::move(state));
}

// Waits for a full pass made after this call, so timers due by now have been posted; their actions
// may still be running.
void TimerScheduler::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    const auto target = clock_.now();
    const auto pass = passes_;
    wake_.notify_all();
    idle_.wait(lock, [&] { return stopping_ || (passes_ > pass && lastPass_ >= target); });
}

void TimerScheduler::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = clock_.now();
        while (!due_.empty() && due_.begin()->first <= now) {
            auto state = due_.begin()->second;
            due_.erase(due_.begin());
            std::lock_guard post(state->postMutex);
            if (state->cancelled.load())
                continue;
            if (!state->executor->async([state] { fire(state); })) {
                state->active.store(false);
                continue;
            }
            // Counted from this pass, not from the missed deadline: with a 100 ms interval due at
            // 100, a pass at 350 posts one run and sets the next for 450.
            if (state->interval.count() > 0)
                due_.emplace(now + state->interval, state);
        }
        lastPass_ = now;
        ++passes_;
        idle_.notify_all();
        if (due_.empty())
            clock_.waitUntil(wake_, lock, Clock::TimePoint::max());
        else
            clock_.waitUntil(wake_, lock, due_.begin()->first);
    }
    idle_.notify_all();
}

} // namespace platform
