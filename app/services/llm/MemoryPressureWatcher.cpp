/*
 * Turns low system memory into calls that unload language and speech models. One thread either
 * sleeps on two kernel triggers or reads the memory figures at an interval, and both ways end in
 * handlePressureEvent, which drops events that come too close together and hands the unloading to
 * an executor. The mutex covers the time of the last handled event and the speech unloader; the
 * thread and its wake-up descriptor have no lock, so starting and stopping belong to one thread.
 */
#include "app/services/llm/MemoryPressureWatcher.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <unistd.h>

#include "app/services/llm/OllamaService.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/dispatch/ConcurrentPool.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

// Opens a pressure-stall trigger; -1 when the kernel has none or refuses it.
int openTrigger(const std::filesystem::path& path, const std::string& trigger) {
    // The trigger lives as long as this descriptor, so the caller keeps it open while watching.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The + 1 sends the terminating null too, which the kernel's trigger parser expects as the
    // last byte.
    if (write(fd, trigger.c_str(), trigger.size() + 1) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

MemoryPressureWatcher::MemoryPressureWatcher() : MemoryPressureWatcher(Options{}) {}

// The initialisers read options_, not the moved-from parameter, which works because options_ is
// declared first. A clock given in the options is held by reference and must outlive the watcher.
MemoryPressureWatcher::MemoryPressureWatcher(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : platform::SteadyClock::instance()),
      unloadSpeech_(options_.unloadSpeechModel) {}

// The thread's own destructor would request the stop but not write to wakeFd_, and a thread
// waiting in poll would sleep on.
MemoryPressureWatcher::~MemoryPressureWatcher() { stopWatching(); }

void MemoryPressureWatcher::setSpeechModelUnloader(std::function<void()> unload) {
    std::lock_guard lock(mutex_);
    unloadSpeech_ = std::move(unload);
}

// Also restarts a running watch. wakeFd_ has to exist before the thread starts, because
// watchTriggers reads it on entry. Both triggers are needed: if either is refused, polling takes
// over.
void MemoryPressureWatcher::startWatching() {
    stopWatching();
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int warningFd = openTrigger(options_.psiPath, options_.warningTrigger);
    int criticalFd = warningFd >= 0 ? openTrigger(options_.psiPath, options_.criticalTrigger) : -1;
    if (warningFd >= 0 && criticalFd >= 0) {
        usesTriggers_ = true;
        // The thread takes over both descriptors and closes them itself.
        watcher_ = std::jthread([this, warningFd, criticalFd](std::stop_token stop) {
            watchTriggers(stop, warningFd, criticalFd);
        });
        return;
    }
    if (warningFd >= 0) close(warningFd);
    usesTriggers_ = false;
    watcher_ = std::jthread([this](std::stop_token stop) { pollMeminfo(stop); });
}

// Harmless when nothing runs. The stop is requested before the wake-up so that the woken thread
// finds it set, and wakeFd_ is closed only after the join because the thread polls it until then.
void MemoryPressureWatcher::stopWatching() {
    if (watcher_.joinable()) {
        watcher_.request_stop();
        if (wakeFd_ >= 0) eventfd_write(wakeFd_, 1);
        watcher_.join();
    }
    watcher_ = {};
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
}

bool MemoryPressureWatcher::isWatching() const { return watcher_.joinable(); }

bool MemoryPressureWatcher::usesPressureTriggers() const { return usesTriggers_; }

void MemoryPressureWatcher::watchTriggers(std::stop_token stop, int warningFd, int criticalFd) {
    pollfd fds[3] = {{criticalFd, POLLPRI, 0}, {warningFd, POLLPRI, 0}, {wakeFd_, POLLIN, 0}};
    bool broken = false;
    while (!stop.stop_requested()) {
        if (poll(fds, 3, -1) < 0) {
            // A signal only interrupted the wait; the triggers are still good.
            if (errno == EINTR) continue;
            broken = true;
            break;
        }
        if (stop.stop_requested()) break;
        // The error state stays set, so polling on would return at once each time and spin.
        if ((fds[0].revents | fds[1].revents) & POLLERR) {
            broken = true;
            break;
        }
        // A full stall is also a partial one, so both triggers can fire in one wake-up. Critical
        // goes first, since the debounce drops whichever comes second.
        if (fds[0].revents & POLLPRI)
            handlePressureEvent(MemoryPressureLevel::critical);
        else if (fds[1].revents & POLLPRI)
            handlePressureEvent(MemoryPressureLevel::warning);
    }
    close(warningFd);
    close(criticalFd);
    // The kernel dropped the triggers (the pressure file went away): keep watching by polling.
    if (broken && !stop.stop_requested()) pollMeminfo(stop);
}

// Reads once before the first wait, so memory that is already short is noticed at the start. An
// unreadable file gives empty text and therefore no level.
void MemoryPressureWatcher::pollMeminfo(std::stop_token stop) {
    do {
        std::ifstream in(options_.meminfoPath);
        std::stringstream text;
        text << in.rdbuf();
        if (auto level = levelFromMeminfo(text.str(), options_.warningAvailableFraction,
                                          options_.criticalAvailableFraction))
            handlePressureEvent(*level);
    } while (platform::sleepFor(options_.fallbackPollInterval, stop));
}

bool MemoryPressureWatcher::handlePressureEvent(MemoryPressureLevel level) {
    std::function<void()> unloadSpeech;
    {
        std::lock_guard lock(mutex_);
        auto now = clock_.now();
        // The level plays no part: with 30 seconds set, a critical event 10 seconds after a
        // handled warning is dropped. Dropped events leave the time alone, so a steady stream
        // cannot postpone the next relief.
        if (lastPressureTime_ && now - *lastPressureTime_ <= options_.debounce) return false;
        lastPressureTime_ = now;
        unloadSpeech = unloadSpeech_;
    }
    bool critical = level == MemoryPressureLevel::critical;
    platform::Log::parlora(std::string("Memory pressure (") + (critical ? "critical" : "warning") +
                           ") — releasing resources");
    auto unloadOllama = options_.unloadOllamaModels;
    platform::Executor& executor = options_.executor ? *options_.executor : platform::ConcurrentPool::shared();
    // The job holds copies and not the watcher, so it can run after the watcher is gone, and no
    // lock is held during a slow unload.
    executor.async([unloadOllama, unloadSpeech, critical] {
        if (unloadOllama) unloadOllama();
        if (critical && unloadSpeech) unloadSpeech();
    });
    return true;
}

void MemoryPressureWatcher::unloadAllOllamaModels(OllamaService& ollama, std::stop_token stop) {
    for (const auto& name : ollama.loadedModels()) {
        if (stop.stop_requested()) return;
        ollama.unloadModel(name);
    }
}

void MemoryPressureWatcher::unloadOtherOllamaModels(OllamaService& ollama, const std::string& keep) {
    for (const auto& name : ollama.loadedModels())
        if (name != keep) ollama.unloadModel(name);
}

// With 16,000,000 kB in total and 1,200,000 available the fraction is 0.075: a warning at limits
// of 0.10 and 0.05. A fraction equal to a limit does not reach that level.
std::optional<MemoryPressureLevel> MemoryPressureWatcher::levelFromMeminfo(const std::string& meminfo,
                                                                          double warningFraction,
                                                                          double criticalFraction) {
    std::optional<double> total, available;
    std::istringstream in(meminfo);
    for (std::string key; in >> key;) {
        double kb = 0;
        // A line without a number in second place ends the reading; figures found before it still
        // count.
        if (!(in >> kb)) break;
        if (key == "MemTotal:") total = kb;
        if (key == "MemAvailable:") available = kb;
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    if (!total || !available || *total <= 0) return std::nullopt;
    double fraction = *available / *total;
    if (fraction < criticalFraction) return MemoryPressureLevel::critical;
    if (fraction < warningFraction) return MemoryPressureLevel::warning;
    return std::nullopt;
}

} // namespace parlora
