#include "app/shell/FileLookPool.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/log/Log.h"

namespace parlora {

// What the looks share with the pool; they keep it alive when the pool leaves them to the process's end.
struct FileLookPool::Shared {
    struct Look {
        std::chrono::steady_clock::time_point since;
        bool gaveUp = false;
    };
    mutable std::mutex mutex;
    std::map<std::uint64_t, Look> running;
    std::uint64_t lastLook = 0;
    int started = 0; // looks handed to the pool that have not ended, queued ones included
    int givenUp = 0;
};

FileLookPool::FileLookPool(Options options, QObject* parent)
    : QObject(parent), options_(options), shared_(std::make_shared<Shared>()) {
    pool_->setMaxThreadCount(std::max(1, options_.places));
    // Often enough that a look overdue gives its place up soon after its patience ran out; only while
    // looks run.
    watch_.setInterval(std::max<std::chrono::milliseconds>(options_.patience / 4, std::chrono::milliseconds(10)));
    connect(&watch_, &QTimer::timeout, this, &FileLookPool::giveUpOverdue);
}

FileLookPool::~FileLookPool() {
    watch_.stop();
    if (!pool_->waitForDone(2000)) {
        platform::Log::parlora("a look at a folder did not answer; not waited for at the end",
                               platform::LogLevel::warning);
        (void)pool_.release();
    }
}

void FileLookPool::start(std::function<void()> look) {
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->started;
    }
    pool_->start([shared = shared_, pool = pool_.get(), look = std::move(look)] {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(shared->mutex);
            id = ++shared->lastLook;
            shared->running.emplace(id, Shared::Look{std::chrono::steady_clock::now(), false});
        }
        look();
        bool takeBack = false;
        {
            std::lock_guard lock(shared->mutex);
            const auto it = shared->running.find(id);
            takeBack = it->second.gaveUp;
            if (takeBack) --shared->givenUp;
            shared->running.erase(it);
            --shared->started;
        }
        // The place given up for this look is taken back: the pool shrinks to its size again.
        if (takeBack) pool->reserveThread();
    });
    if (!watch_.isActive()) watch_.start();
}

bool FileLookPool::waitForDone(int timeoutMs) { return pool_->waitForDone(timeoutMs); }

int FileLookPool::running() const {
    std::lock_guard lock(shared_->mutex);
    return int(shared_->running.size());
}

int FileLookPool::placesGivenUp() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->givenUp;
}

void FileLookPool::giveUpOverdue() {
    const auto now = std::chrono::steady_clock::now();
    int gaveUp = 0;
    {
        std::lock_guard lock(shared_->mutex);
        // Nothing left to watch: the watch sleeps until the next look.
        if (shared_->started == 0) watch_.stop();
        for (auto& [id, look] : shared_->running) {
            if (shared_->givenUp >= options_.extraPlaces) break;
            if (look.gaveUp || now - look.since < options_.patience) continue;
            look.gaveUp = true;
            ++shared_->givenUp;
            ++gaveUp;
            // Under the lock, so that a look answering now takes back only a place it gave up.
            pool_->releaseThread();
        }
    }
    if (gaveUp > 0)
        platform::Log::parlora(std::to_string(gaveUp) + " look(s) at a folder unanswered for "
                                   + std::to_string(options_.patience.count()) + " ms: their places go to the next looks",
                               platform::LogLevel::notice);
}

} // namespace parlora
