/*
 * Gives the agent its clock, cancellable one-shot timers and background work on Qt's event loop
 * and thread pool.
 */
#include "app/services/llm/QtAgentEnvironment.h"

#include <QTimer>

namespace parlora {

Date QtAgentEnvironment::now() const { return std::chrono::system_clock::now(); }

std::shared_ptr<void> QtAgentEnvironment::schedule(std::chrono::milliseconds delay, std::function<void()> action) {
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [action = std::move(action)] { action(); });
    timer->start(delay);
    // The returned handle owns the timer, so dropping it cancels the action; deleteLater() allows
    // that even from within the action itself.
    return std::shared_ptr<void>(timer, [](void* t) { static_cast<QTimer*>(t)->deleteLater(); });
}

void QtAgentEnvironment::runInBackground(std::function<void()> work, std::function<void()> done) {
    // The agent's request may start the local language-model server, which keeps the pool's priority.
    UiThread::start(workers_, [work = std::move(work), done = std::move(done), post = ui_.poster()] {
        work();
        // The poster was taken on the calling thread, so the worker does not touch the
        // environment.
        post(done);
    }, UiThread::Priority::poolsOwn);
}

} // namespace parlora
