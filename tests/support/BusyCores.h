#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

// Every core but one kept busy for as long as this lives, as other programs keep a loaded machine:
// what the UI thread still gets done meanwhile is what a person sees then.
class BusyCores {
public:
    explicit BusyCores(bool busy = true) {
        const unsigned others = busy ? std::max(1u, std::thread::hardware_concurrency()) - 1 : 0;
        for (unsigned i = 0; i < others; ++i)
            threads_.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
    }
    ~BusyCores() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};
