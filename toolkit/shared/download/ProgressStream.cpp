/*
 * Passes progress values from a producer to consumers through a locked queue. Each value goes to
 * one consumer only, since reading removes it. The first ending wins, and values buffered before
 * it are still delivered.
 */
#include "toolkit/shared/download/ProgressStream.h"

namespace sonexa {

void ProgressStream::yield(double value) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        values_.push_back(value);
    }
    changed_.notify_all();
}

void ProgressStream::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

void ProgressStream::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

std::optional<double> ProgressStream::next() {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups and against a value that arrived before the
    // wait.
    changed_.wait(lock, [&] { return !values_.empty() || finished_; });
    if (!values_.empty()) {
        const double value = values_.front();
        values_.pop_front();
        return value;
    }
    // Reached only once the queue is empty. The error stays stored, so later calls throw it again.
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

std::optional<double> ProgressStream::tryNext(bool& ended) {
    std::lock_guard lock(mutex_);
    ended = false;
    if (!values_.empty()) {
        const double value = values_.front();
        values_.pop_front();
        return value;
    }
    if (finished_) {
        ended = true;
        if (error_) std::rethrow_exception(error_);
    }
    return std::nullopt;
}

} // namespace sonexa
