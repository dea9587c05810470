/*
 * Runs one progress session at a time: ensureSession opens a stream or joins the open one, report
 * feeds it, and finishSession or failSession ends it. The emitter then drops its pointer, but
 * consumers that hold the stream can still drain buffered values. Values are sent under the
 * emitter's lock, so none can slip in behind the final 1.
 */
#include "toolkit/shared/download/ProgressEmitter.h"

#include <cmath>

namespace sonexa {

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (streamStorage_) return streamStorage_;
    streamStorage_ = std::make_shared<ProgressStream>();
    isActive_ = true;
    streamStorage_->yield(0.0);
    return streamStorage_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !streamStorage_) return;
    // A NaN is not progress; it reads as the start.
    const double clamped = std::isnan(progress) || progress <= 0 ? 0.0 : (progress > 1 ? 1.0 : progress);
    streamStorage_->yield(clamped);
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    // A second finish, or one after a failure, does nothing.
    if (!isActive_) return;
    if (streamStorage_) {
        streamStorage_->yield(1.0);
        streamStorage_->finish();
    }
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (streamStorage_) streamStorage_->fail(std::move(error));
    streamStorage_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

} // namespace sonexa
