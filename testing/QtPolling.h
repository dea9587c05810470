#pragma once

#include <chrono>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

namespace testsupport {

// As waitFor (tests/support/Polling.h), running this thread's Qt event loop between the checks, so
// queued calls, signals from worker threads and timers of the objects under test get their turn.
template <typename Condition>
bool waitForEvents(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

} // namespace testsupport
