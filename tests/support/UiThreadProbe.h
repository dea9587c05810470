#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

// Pings the UI thread from outside every 100 ms, as a window manager does with _NET_WM_PING, and
// records how long each ping waited for the event loop to answer it. A ping over 100 ms is a stall
// the user sees as a frozen window.
// Thread rule: made, read and destroyed on the UI thread.
class UiThreadProbe {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto interval = std::chrono::milliseconds(100);

    struct Figures {
        int pings = 0;
        int late = 0; // answered after more than 100 ms
        double longestMs = 0;
    };

    UiThreadProbe() : answers_(std::make_shared<Answers>()) {
        sender_ = std::jthread([this, answers = answers_](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            for (auto next = Clock::now(); !stop.stop_requested(); next += interval) {
                const Clock::time_point sent = Clock::now();
                QMetaObject::invokeMethod(
                    &receiver_, [answers, sent] { answers->record(Clock::now() - sent); }, Qt::QueuedConnection);
                std::unique_lock lock(mutex);
                wake.wait_until(lock, stop, next + interval, [] { return false; });
            }
        });
    }
    ~UiThreadProbe() { stop(); }
    UiThreadProbe(const UiThreadProbe&) = delete;
    UiThreadProbe& operator=(const UiThreadProbe&) = delete;

    // No pings from now on; those still queued are dropped with the receiver.
    void stop() {
        sender_.request_stop();
        if (sender_.joinable()) sender_.join();
    }
    // Answers the pings still waiting for the UI thread, stops, and returns what was recorded.
    Figures finish() {
        QCoreApplication::processEvents();
        stop();
        QCoreApplication::processEvents();
        return figures();
    }
    Figures figures() const {
        std::lock_guard lock(answers_->mutex);
        return answers_->figures;
    }
    // Forgets what was recorded so far, for the figures of one step.
    void reset() {
        std::lock_guard lock(answers_->mutex);
        answers_->figures = {};
    }

private:
    struct Answers {
        std::mutex mutex;
        Figures figures;
        void record(Clock::duration waited) {
            const double ms = std::chrono::duration<double, std::milli>(waited).count();
            std::lock_guard lock(mutex);
            ++figures.pings;
            figures.late += ms > 100 ? 1 : 0;
            figures.longestMs = std::max(figures.longestMs, ms);
        }
    };

    QObject receiver_; // lives on the UI thread: pings are answered there
    std::shared_ptr<Answers> answers_;
    std::jthread sender_;
};
