#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

namespace sonexa {

// An unbounded stream of progress values that ends normally or with an error.
// Thread rule: one producer and any consumers on any threads.
class ProgressStream {
public:
    void yield(double value);
    void finish();
    void fail(std::exception_ptr error);

    // Waits for the next value; absent once the stream ended normally; rethrows its error.
    std::optional<double> next();
    // The next value if one is buffered, without waiting (the end and the error as for next()).
    std::optional<double> tryNext(bool& ended);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<double> values_;
    bool finished_ = false;
    std::exception_ptr error_;
};

} // namespace sonexa
