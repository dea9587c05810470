/*
 * Serialises model installs through one holder under a mutex and remembers, per key, the last
 * failure and its place in a running count. A caller keeps the Turn from enter() while it installs
 * and reports the result through recordFailure() or recordSuccess(). Nothing here ties those
 * records to a turn: enter() does not look at them, so callers ask refusal() and failedSince()
 * themselves.
 */
#include "app/services/speech/ModelInstallGate.h"

#include <algorithm>

#include "platform/log/Log.h"

namespace parlora {

ModelInstallGate::Turn::~Turn() {
    if (gate_) gate_->leave();
}

ModelInstallGate::ModelInstallGate(Options options) : options_(std::move(options)) {
    if (options_.firstPause.count() < 0) options_.firstPause = std::chrono::milliseconds(0);
    options_.longestPause = std::max(options_.longestPause, options_.firstPause);
}

std::chrono::steady_clock::time_point ModelInstallGate::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

ModelInstallGate::Turn ModelInstallGate::enter(const std::string& what, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (holder_)
        platform::Log::parlora("Models: " + what + " waits until the install of " + *holder_ + " has ended");
    ++waiting_;
    // The wait releases the mutex. The predicate decides the result, so a stop requested while the
    // gate is free still gets the turn.
    const bool free = turnFree_.wait(lock, stop, [this] { return !holder_.has_value(); });
    --waiting_;
    if (!free) throw ModelInstallError(ModelInstallError::Kind::cancelled, "cancelled while waiting for another model install");
    holder_ = what;
    return Turn(this);
}

void ModelInstallGate::leave() {
    {
        std::lock_guard lock(mutex_);
        holder_.reset();
    }
    turnFree_.notify_all();
}

bool ModelInstallGate::busy() const {
    std::lock_guard lock(mutex_);
    return holder_.has_value();
}

std::size_t ModelInstallGate::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::uint64_t ModelInstallGate::failureCount() const {
    std::lock_guard lock(mutex_);
    return failureCount_;
}

std::optional<ModelInstallError> ModelInstallGate::failedSince(const std::string& key, std::uint64_t count) const {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    // With a count of 3 read before the wait, a failure stored as number 4 is returned, while
    // number 3 was already known and is not.
    if (found == records_.end() || found->second.sequence <= count) return std::nullopt;
    return found->second.failure;
}

std::chrono::milliseconds ModelInstallGate::pauseAfter(std::uint64_t failures) const {
    std::chrono::milliseconds pause = options_.firstPause;
    // With 30 s and 10 min, failures 1 to 5 give 30, 60, 120, 240 and 480 s; the sixth reaches 960
    // s and is cut to 600 s. Stopping at the limit keeps a long row of failures from overflowing.
    for (std::uint64_t i = 1; i < failures && pause < options_.longestPause; ++i) pause *= 2;
    return std::min(pause, options_.longestPause);
}

std::optional<ModelInstallError> ModelInstallGate::refusal(const std::string& key, Attempt attempt) const {
    if (attempt == Attempt::now) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    if (found == records_.end()) return std::nullopt;
    const Record& record = found->second;
    if (now() >= record.at + pauseAfter(record.inRow)) return std::nullopt;
    return record.failure;
}

void ModelInstallGate::recordFailure(const std::string& key, const ModelInstallError& failure) {
    if (failure.kind() == ModelInstallError::Kind::cancelled) return;
    std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    const std::uint64_t inRow = found == records_.end() ? 1 : found->second.inRow + 1;
    ++failureCount_;
    // The clock runs with mutex_ held, here and in refusal(), so it must not call back into the
    // gate.
    records_.insert_or_assign(key, Record{failure, inRow, failureCount_, now()});
    platform::Log::parlora("Models: " + key + " failed " + std::to_string(inRow) + " time(s) in a row; loads nobody asked for wait " +
                           std::to_string(pauseAfter(inRow).count() / 1000) + " s");
}

void ModelInstallGate::recordSuccess(const std::string& key) {
    std::lock_guard lock(mutex_);
    records_.erase(key);
}

} // namespace parlora
