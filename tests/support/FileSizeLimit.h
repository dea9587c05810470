#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace testsupport {

// A disk that fills after `bytes` for as long as the object lives: no file of this process may grow
// past that size (writes fail with EFBIG instead of the process being killed), while the real disk
// keeps its space, so free space measured afterwards tells nothing. Process-wide: one test at a time.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool active() const { return active_; }
    // Ends the limit before the object goes.
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, handler_);
    }

private:
    rlimit previous_{};
    void (*handler_)(int) = SIG_DFL;
    bool active_ = false;
    bool lifted_ = false;
};

} // namespace testsupport
