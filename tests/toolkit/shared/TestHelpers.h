/*
 * Supplies scoped fixtures that change process-wide state for a test and undo the change on
 * destruction, plus a writer for a sample WAV file. The environment and standard error helpers
 * save the old state in the constructor and put it back later. The log helper installs a recording
 * sink that collects records under a mutex, so code on several threads can log while the test
 * queries it.
 */
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/audio/WavWriter.h"
#include "toolkit/shared/text/LogSink.h"

namespace testsupport {

// Sets or unsets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the environment changes. An empty old_ means the variable was
    // unset, which differs from a variable set to an empty string.
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, possibly after other code had changed it
    // again.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Records what the toolkit emits to the unified log; record types can be switched off.
class RecordingLogSink : public sonexa::LogSink {
public:
    struct Record {
        std::string subsystem, category;
        sonexa::OSLogType type;
        std::string message;
    };

    // Types are enabled unless they were put into disabled_, so a new sink accepts every type.
    bool isEnabled(const std::string&, const std::string&, sonexa::OSLogType type) override {
        std::lock_guard lock(mutex_);
        return !disabled_.count(type);
    }
    void write(const std::string& subsystem, const std::string& category, sonexa::OSLogType type,
              const std::string& message) override {
        std::lock_guard lock(mutex_);
        records_.push_back({subsystem, category, type, message});
    }
    void disable(sonexa::OSLogType type) {
        std::lock_guard lock(mutex_);
        disabled_.insert(type);
    }
    // Returns a copy made under the lock. messages(), contains() and count() work on such a copy
    // and do not hold the mutex while they search, so writers can go on and the mutex is not
    // locked twice.
    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }
    bool contains(const std::string& text) const {
        for (const auto& r : records())
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& r : records())
            if (r.message.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    // Mutable so that the const query methods can lock it.
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    std::set<sonexa::OSLogType> disabled_;
};

// Installs a RecordingLogSink for one scope.
class ScopedLogSink {
public:
    ScopedLogSink() : sink_(std::make_shared<RecordingLogSink>()) { sonexa::LogSink::setCurrent(sink_); }
    // Leaves no sink installed, whatever was current before the scope began.
    ~ScopedLogSink() { sonexa::LogSink::setCurrent(nullptr); }
    RecordingLogSink& operator*() { return *sink_; }
    RecordingLogSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<RecordingLogSink> sink_;
};

// Sends standard error into a file for one scope; text() reads what was written so far.
class StderrCapture {
public:
    explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
        ::fflush(stderr);
        // Keeps a second descriptor for the original standard error, since dup2 below replaces the
        // first one. The flush before it sends pending text to the old target and not into the
        // file.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // May be called early and again by the destructor: saved_ becomes -1 after the first call, so
    // the second returns at once.
    void restore() {
        if (saved_ < 0) return;
        ::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // Opens the file anew for reading, which leaves the writing position alone. A file that cannot
    // be opened gives an empty string.
    std::string text() const {
        std::string out;
        if (FILE* f = std::fopen(file_.c_str(), "rb")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
            std::fclose(f);
        }
        return out;
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

// One second of a stereo sine (both channels alike) written as a 16-bit WAV file.
inline void writeStereoSineSecond(const std::filesystem::path& file, std::uint32_t rate, float amplitude, float hz) {
    std::vector<float> frames;
    // One second holds as many frames as the rate. The samples are interleaved, so the vector ends
    // up with 2 * rate values while the frame count passed to the writer stays rate.
    for (std::uint32_t i = 0; i < rate; ++i) {
        const float v = amplitude * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / static_cast<float>(rate));
        frames.push_back(v);
        frames.push_back(v);
    }
    platform::WavWriter::writeFile(file, frames.data(), rate, rate, 2);
}

} // namespace testsupport
