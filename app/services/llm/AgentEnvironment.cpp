/*
 * Backs the agent's clock, timers and background work with the system clock, a single-shot QTimer
 * and Qt's global thread pool. Delayed actions run in the event loop of the thread that scheduled
 * them, while completions are queued to the application object's thread.
 */
#include "app/services/llm/AgentEnvironment.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

namespace parlora {

namespace {

class QtAgentEnvironment final : public AgentEnvironment {
public:
    Date now() const override { return std::chrono::system_clock::now(); }

    std::shared_ptr<void> schedule(std::chrono::milliseconds delay, std::function<void()> action) override {
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [action = std::move(action)] { action(); });
        timer->start(delay);
        // deleteLater lets the handle be dropped inside the timer's own callback, as MeetingAgent
        // does when it schedules its next step.
        return std::shared_ptr<void>(timer, [](void* t) { static_cast<QTimer*>(t)->deleteLater(); });
    }

    void runInBackground(std::function<void()> work, std::function<void()> done) override {
        QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done)] {
            work();
            // Queued only after work has returned, so done can read what work wrote.
            QMetaObject::invokeMethod(QCoreApplication::instance(), done, Qt::QueuedConnection);
        });
    }
};

} // namespace

AgentEnvironment& AgentEnvironment::qt() {
    static QtAgentEnvironment environment;
    return environment;
}

} // namespace parlora
