#pragma once

#include <functional>

#include "platform/dispatch/Executor.h"

namespace testsupport {

// Runs work at once on the calling thread.
class InlineExecutor final : public platform::Executor {
public:
    bool async(std::function<void()> work) override {
        work();
        return true;
    }
};

} // namespace testsupport
