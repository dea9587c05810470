#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/model/Date.h"

namespace parlora {

// Time, timers and background work of the live agent. The application runs them on Qt's event loop
// and a pool of its composition root (QtAgentEnvironment); tests drive a clock by hand.
class AgentEnvironment {
public:
    virtual ~AgentEnvironment() = default;
    virtual Date now() const = 0;
    // Runs `action` on the agent's thread after `delay`; dropping the returned handle cancels it.
    virtual std::shared_ptr<void> schedule(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    // Runs `work` away from the agent's thread, then `done` on the agent's thread.
    virtual void runInBackground(std::function<void()> work, std::function<void()> done) = 0;
};

} // namespace parlora
