#pragma once

#include <functional>

namespace platform {

// Something that runs closures: a serial queue or a concurrent pool.
class Executor {
public:
    virtual ~Executor() = default;
    // Schedules `work`; returns false (and drops it) when the executor is stopped.
    // An exception that escapes `work` is caught and logged; it never ends the worker.
    virtual bool async(std::function<void()> work) = 0;
};

} // namespace platform
