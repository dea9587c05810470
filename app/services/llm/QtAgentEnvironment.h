#pragma once

#include <QThreadPool>

#include "app/services/llm/AgentEnvironment.h"

namespace parlora {

// The application's environment of the live agent: the system clock, QTimer on the calling thread's
// event loop, the work on the given pool and a queued call back to the application's thread.
// Thread rule: call on the application's thread; the pool's owner waits for it before whatever the
// work uses goes away.
class QtAgentEnvironment final : public AgentEnvironment {
public:
    explicit QtAgentEnvironment(QThreadPool& workers) : workers_(workers) {}

    Date now() const override;
    std::shared_ptr<void> schedule(std::chrono::milliseconds delay, std::function<void()> action) override;
    void runInBackground(std::function<void()> work, std::function<void()> done) override;

private:
    QThreadPool& workers_;
};

} // namespace parlora
