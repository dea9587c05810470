#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "conversion/fetch/ModelInstallError.h"

namespace parlora {

// Paces the program's model installs. One install runs at a time, whichever model it makes: two
// would share the bandwidth and the disk a recording writes to, and a second caller of the same
// model would fetch it twice. After a failure, the loads nobody asked for (a live chunk's) do not
// try again until a pause has passed that doubles with every further failure, while a load someone
// asked for (a retry, a tap on the status, a meeting's processing) tries at once. A caller that
// waited while an install of its model failed takes that failure instead of starting another.
// The composition root makes one and hands it to every service that installs models; failures are
// kept per key (the model's name).
// Thread rule: any thread.
class ModelInstallGate {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Who asks for a model: `now` tries at once, `whenDue` waits out the pause after a failure.
    enum class Attempt { now, whenDue };

    struct Options {
        std::chrono::milliseconds firstPause{std::chrono::seconds(30)};
        std::chrono::milliseconds longestPause{std::chrono::minutes(10)};
        Clock clock; // empty: std::chrono::steady_clock
    };

    // The right to install; the next waiting install goes on once it is destroyed.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

    private:
        friend class ModelInstallGate;
        explicit Turn(ModelInstallGate* gate) : gate_(gate) {}
        ModelInstallGate* gate_;
    };

    ModelInstallGate() : ModelInstallGate(Options{}) {}
    explicit ModelInstallGate(Options options);
    ModelInstallGate(const ModelInstallGate&) = delete;
    ModelInstallGate& operator=(const ModelInstallGate&) = delete;

    // Waits until no other install runs; `what` names the install in the log when it has to wait.
    // Throws ModelInstallError(cancelled) when `stop` is requested first.
    Turn enter(const std::string& what, std::stop_token stop);
    // True while some install holds its turn.
    bool busy() const;
    // Installs waiting for their turn.
    std::size_t waiting() const;

    // Failures recorded so far, of every key; read it before waiting for a load, and ask failedSince after.
    std::uint64_t failureCount() const;
    // The last failure of `key` when it was recorded after `failureCount()` returned `count`.
    std::optional<ModelInstallError> failedSince(const std::string& key, std::uint64_t count) const;
    // What a load of `key` meets: the last failure while its pause lasts and `attempt` is whenDue.
    std::optional<ModelInstallError> refusal(const std::string& key, Attempt attempt) const;
    // The pause that follows the `failures`-th failure in a row (1 for the first).
    std::chrono::milliseconds pauseAfter(std::uint64_t failures) const;

    // A cancellation is neither: it leaves the record as it was.
    void recordFailure(const std::string& key, const ModelInstallError& failure);
    void recordSuccess(const std::string& key);

private:
    struct Record {
        ModelInstallError failure;
        std::uint64_t inRow = 0;    // failures since the last success
        std::uint64_t sequence = 0; // failureCount_ when it was recorded
        std::chrono::steady_clock::time_point at;
    };

    std::chrono::steady_clock::time_point now() const;
    void leave();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable_any turnFree_;
    std::optional<std::string> holder_; // guarded by mutex_
    std::size_t waiting_ = 0;           // guarded by mutex_
    std::uint64_t failureCount_ = 0;    // guarded by mutex_
    std::map<std::string, Record> records_; // guarded by mutex_
};

} // namespace parlora
