#include "app/services/llm/QtAgentEnvironment.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace parlora {

Date QtAgentEnvironment::now() const { return std::chrono::system_clock::now(); }

std::shared_ptr<void> QtAgentEnvironment::schedule(std::chrono::milliseconds delay, std::function<void()> action) {
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [action = std::move(action)] { action(); });
    timer->start(delay);
    return std::shared_ptr<void>(timer, [](void* t) { static_cast<QTimer*>(t)->deleteLater(); });
}

void QtAgentEnvironment::runInBackground(std::function<void()> work, std::function<void()> done) {
    workers_.start([work = std::move(work), done = std::move(done)] {
        work();
        QMetaObject::invokeMethod(QCoreApplication::instance(), done, Qt::QueuedConnection);
    });
}

} // namespace parlora
