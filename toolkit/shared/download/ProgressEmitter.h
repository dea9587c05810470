#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "toolkit/shared/download/ProgressStream.h"

namespace sonexa {

// Publishes the progress of one long operation at a time as a stream of values from 0 to 1.
// Thread rule: every operation is serialised by the emitter's lock.
class ProgressEmitter {
public:
    ProgressEmitter() = default;

    // The open stream, opening one (and sending 0) when none is open.
    std::shared_ptr<ProgressStream> ensureSession();
    // Sends the value clamped to [0, 1] while a stream is open.
    void report(double progress);
    // Sends 1 and ends the open stream.
    void finishSession();
    // Ends the open stream with the error; clears the state either way.
    void failSession(std::exception_ptr error);
    bool isActive() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ProgressStream> streamStorage_;
    bool isActive_ = false;
};

} // namespace sonexa
