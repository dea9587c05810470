#pragma once

#include <QObject>
#include <QThreadPool>

#include "app/services/common/UiThread.h"
#include "app/services/llm/AgentEnvironment.h"

namespace parlora {

// The application's environment of the live agent: the system clock, QTimer on the calling thread's
// event loop, the work on the given pool and a queued call back to the thread that made the
// environment (the application's), dropped once the environment is gone.
// Thread rule: make and call on the application's thread; the pool's owner waits for it before
// whatever the work uses goes away.
class QtAgentEnvironment final : public AgentEnvironment {
public:
    explicit QtAgentEnvironment(QThreadPool& workers) : workers_(workers) {}
    ~QtAgentEnvironment() override { ui_.invalidate(); }

    Date now() const override;
    std::shared_ptr<void> schedule(std::chrono::milliseconds delay, std::function<void()> action) override;
    void runInBackground(std::function<void()> work, std::function<void()> done) override;

private:
    QThreadPool& workers_;
    QObject home_; // on the thread that made the environment: where `done` runs
    UiThread ui_{&home_};
};

} // namespace parlora
