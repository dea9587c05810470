#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/FuseHangingFolder.h"
#include "tests/support/AtLast.h"

namespace testsupport {

// Lets a hanging folder go after a long while, should the program wait for it on the UI thread: the
// test then fails on what it saw instead of hanging.
class LetGoAtLast : public AtLast {
public:
    explicit LetGoAtLast(HangingFolder& folder, std::chrono::seconds after = std::chrono::seconds(30))
        : AtLast(after, [&folder] { folder.letGo(); }) {}
};

// The seam's kind: the program's track probe passes each look at a file in the folder through here.
class GatedFolder final : public HangingFolder {
public:
    explicit GatedFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~GatedFolder() override { letGo(); }
    std::filesystem::path folder() const override { return folder_; }
    void hold() override {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void letGo() override {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    int held() const override {
        std::lock_guard lock(mutex_);
        return held_;
    }
    // Called by the probe before it reads `file`.
    void look(const std::filesystem::path& file) {
        if (file.parent_path() != folder_) return;
        std::unique_lock lock(mutex_);
        if (!holding_) return;
        ++held_;
        changed_.wait(lock, [&] { return !holding_; });
    }

private:
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int held_ = 0;
};

// A probe that passes each look through `gate` before `probe` reads the file.
template <class Probe>
auto gatedProbe(std::shared_ptr<GatedFolder> gate, Probe probe) {
    return [gate = std::move(gate), probe](const std::filesystem::path& file) {
        gate->look(file);
        return probe(file);
    };
}

} // namespace testsupport
