#include "engine/support/LoadModelsCoordinator.h"

#include <exception>

namespace vantor {

void LoadModelsCoordinator::load(const std::function<void()>& operation) {
    std::promise<void> outcome;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (inflightLoad_) {
            std::shared_future<void> running = *inflightLoad_;
            ++joined_;
            lock.unlock();
            running.wait();
            {
                std::lock_guard<std::mutex> relock(mutex_);
                --joined_;
            }
            running.get(); // rethrows the shared load's error
            return;
        }
        inflightLoad_ = outcome.get_future().share();
    }

    std::exception_ptr failure;
    try {
        operation();
    } catch (...) {
        failure = std::current_exception();
    }
    // The field is cleared before anyone hears the outcome, so a caller after this point starts
    // a fresh load (which returns at once when the models are loaded by then).
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inflightLoad_.reset();
    }
    if (failure) {
        outcome.set_exception(failure);
        std::rethrow_exception(failure);
    }
    outcome.set_value();
}

bool LoadModelsCoordinator::hasInflightLoad() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inflightLoad_.has_value();
}

std::size_t LoadModelsCoordinator::joinedCallers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joined_;
}

} // namespace vantor
