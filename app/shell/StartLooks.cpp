/*
 * Asks each folder for its attributes or entries on a detached thread and records that an answer
 * came, whatever it was. The threads and the object meet only in Shared, whose mutex guards the
 * flags and the callback. Callers can query a flag, wait for several with a deadline, or register
 * a callback.
 */
#include "app/shell/StartLooks.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace parlora {

// What the looks share with the start; a look that answers after the start has gone keeps it alive.
struct StartLooks::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<bool> answered;
    std::function<void(std::size_t)> onAnswer;
};

StartLooks::StartLooks(std::vector<Folder> folders)
    : folders_(std::move(folders)), began_(std::chrono::steady_clock::now()), shared_(std::make_shared<Shared>()) {
    shared_->answered.assign(folders_.size(), false);
    for (std::size_t i = 0; i < folders_.size(); ++i)
        // Detached: a look at a share that never answers cannot be joined, and holds nothing but what
        // it shares.
        std::thread([shared = shared_, folder = folders_[i], i] {
            std::error_code error;
            if (folder.look == Look::entries)
                for (std::filesystem::directory_iterator it(folder.path, error), end; !error && it != end; it.increment(error)) {
                }
            else
                (void)std::filesystem::status(folder.name.empty() ? folder.path : folder.path / folder.name, error);
            std::function<void(std::size_t)> onAnswer;
            {
                // Setting the flag and copying the callback under one lock pairs with
                // whenAnswered: a folder is either found there as already answered or reported
                // from here, never both or neither. The call itself runs unlocked, so the callback
                // may use answered().
                std::lock_guard lock(shared->mutex);
                shared->answered[i] = true;
                onAnswer = shared->onAnswer;
            }
            shared->changed.notify_all();
            if (onAnswer) onAnswer(i);
        }).detach();
}

bool StartLooks::answered(std::size_t folder) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->answered.at(folder);
}

bool StartLooks::waitFor(const std::vector<std::size_t>& wanted, std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(shared_->mutex);
    // An empty `wanted` returns true at once; an index out of range throws from at().
    return shared_->changed.wait_until(lock, until, [&] {
        for (const std::size_t folder : wanted)
            if (!shared_->answered.at(folder)) return false;
        return true;
    });
}

void StartLooks::whenAnswered(std::function<void(std::size_t)> onAnswer) {
    std::vector<std::size_t> already;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->onAnswer = onAnswer;
        for (std::size_t i = 0; i < shared_->answered.size(); ++i)
            if (shared_->answered[i]) already.push_back(i);
    }
    if (onAnswer)
        for (const std::size_t folder : already) onAnswer(folder);
}

} // namespace parlora
