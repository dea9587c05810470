#include "platform/ml/ThreadPools.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <dlfcn.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

// libgomp's entry for a parallel region, as compiled OpenMP code calls it: this library is built
// without OpenMP.
extern "C" void GOMP_parallel(void (*function)(void*), void* data, unsigned threads, unsigned flags);

namespace platform {
namespace {

// Debian installs OpenBLAS under two names: libblas.so.3 (the BLAS interface libtorch links) and
// libopenblas.so.0. Both may be loaded, each with its own settings.
constexpr const char* blasLibraries[] = {"libblas.so.3", "libopenblas.so.0"};

bool userSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

ThreadPools::Blas blasOf(void* library) {
    using GetParallel = int (*)();
    const auto getParallel = reinterpret_cast<GetParallel>(dlsym(library, "openblas_get_parallel"));
    if (!getParallel) return ThreadPools::Blas::absent;
    switch (getParallel()) {
    case 0: return ThreadPools::Blas::sequential;
    case 1: return ThreadPools::Blas::pthreads;
    default: return ThreadPools::Blas::openmp;
    }
}

std::atomic<unsigned> forkCount{0};
// Counted from the start of every program that links this layer, so that a team started before a
// fork is known as the parent's in the child.
[[maybe_unused]] const int forkWatch = pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1); });

// Never destroyed: a prediction may still run while static objects go away at exit.
std::mutex& wideTurns() {
    static auto* turns = new std::mutex;
    return *turns;
}

thread_local bool holdingWideTurn = false;

std::atomic<long> wideBegun{0};
std::atomic<int> wideComputing{0};
std::atomic<int> wideMostAtOnce{0};
thread_local bool countedWide = false;

// CPU seconds that threads of other processes spent on the CPUs this process may use, so far.
double othersCpuSeconds() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
    std::ifstream stat("/proc/stat");
    std::string line;
    double busyTicks = 0;
    while (std::getline(stat, line)) {
        if (line.rfind("cpu", 0) != 0) break;
        int cpu = -1;
        if (std::sscanf(line.c_str(), "cpu%d", &cpu) != 1 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mine))
            continue;
        std::istringstream fields(line.substr(line.find(' ')));
        double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        fields >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        busyTicks += user + nice + system + irq + softirq + steal;
    }
    timespec own{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    return busyTicks / ticksPerSecond - (static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9);
}

// How many of the CPUs this process may use other programs kept busy, measured over at least the last
// quarter second, re-measured when asked after that.
class BusySampler {
public:
    double busyCpus() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (now - sampled_ < std::chrono::milliseconds(250)) return busy_;
        const double others = othersCpuSeconds();
        const double seconds = std::chrono::duration<double>(now - sampled_).count();
        const bool first = sampled_ == std::chrono::steady_clock::time_point{};
        sampled_ = now;
        busy_ = first ? 0 : std::max(0.0, (others - others_) / seconds);
        others_ = others;
        return busy_;
    }

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point sampled_{};
    double others_ = 0;
    double busy_ = 0;
};

// Never destroyed: predictions may still run while static objects go away at exit.
BusySampler& busySampler() {
    static auto* sampler = new BusySampler;
    return *sampler;
}

// libgomp's idle workers spin for a while before they sleep, which on a machine whose CPUs other
// programs use (a video call, other builds) takes the CPUs from the very threads they wait for: two
// test programs at once on two cores took forty times as long as one. Its documented remedy, fewer
// spins while a process has more OpenMP threads than CPUs, is switched on here by a parked team
// that computes nothing, while others keep our CPUs busy; on a quiet machine the full spins stay,
// as fast teams need them. The parking thread starts when first needed and stop() joins it.
class SpinThrottle {
public:
    void update() {
        // A forked child has no parking thread, and the parent's may have held the lock.
        if (forkedAway()) return;
        const double busyCpus = busySampler().busyCpus();
        std::unique_lock lock(mutex_);
        if (stopped_) return;
        const bool wanted = wanted_ ? busyCpus > 0.2 : busyCpus > 0.5;
        if (wanted == wanted_) return;
        wanted_ = wanted;
        if (!started_) {
            started_ = true;
            forks_.store(ThreadPools::forks(), std::memory_order_relaxed);
            startedThread_.store(true, std::memory_order_release);
            try {
                parker_ = std::thread([this] {
                    pthread_setname_np(pthread_self(), ThreadPools::parkingThreadName);
                    park();
                });
            } catch (const std::system_error&) {
                stopped_ = true; // out of threads: the workers keep their spins
                return;
            }
        }
        changed_.notify_all();
    }

    bool throttled() {
        std::lock_guard lock(mutex_);
        return parked_;
    }

    // Lets a parked team go and joins the parking thread; update() does nothing after it.
    void stop() {
        if (forkedAway()) return;
        std::unique_lock lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        if (!started_) return;
        changed_.notify_all();
        lock.unlock();
        parker_.join();
    }

private:
    // Whether this is a child forked after the parking thread started.
    bool forkedAway() const {
        return startedThread_.load(std::memory_order_acquire) &&
               forks_.load(std::memory_order_relaxed) != ThreadPools::forks();
    }

    // Holds a team of its own while throttling is wanted, and lets it go when not.
    void park() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopped_ || wanted_ != parked_; });
            if (stopped_) break;
            if (wanted_) {
                // One thread more than the CPUs: the widest team plus this one's worker.
                const int workers = std::max(1, ThreadPools::usableCpus() - omp_get_max_threads() + 1);
                if (workers > 16) return; // a narrow team by the user's choice spins little anyway
                lock.unlock();
                GOMP_parallel([](void*) {}, nullptr, static_cast<unsigned>(workers + 1), 0);
                lock.lock();
                parked_ = true;
            } else {
                lock.unlock();
                (void)omp_pause_resource_all(omp_pause_soft);
                lock.lock();
                parked_ = false;
            }
        }
        parked_ = false;
        // The parked team's workers end with this thread.
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;
    bool parked_ = false;
    bool started_ = false;
    bool stopped_ = false;
    std::atomic<bool> startedThread_{false};
    std::atomic<unsigned> forks_{0};
    std::thread parker_;
};

// Kept in memory after exit has stopped it: threads that still predict then find it stopped.
SpinThrottle& spinThrottle() {
    static auto* throttle = [] {
        auto* created = new SpinThrottle;
        std::atexit([] { spinThrottle().stop(); });
        return created;
    }();
    return *throttle;
}

} // namespace

int ThreadPools::usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void ThreadPools::configure() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Every thread must ask OpenBLAS for the same team size: OpenBLAS keeps one process-wide size
        // and re-sizes its buffers whenever a caller's OpenMP size differs, which is unsafe while
        // another thread's product runs. libgomp starts every thread at the usable CPUs, but libtorch
        // resets each thread to its own count of the machine's cores (blind to the affinity) at its
        // first parallel loop unless a count is set here.
        if (!userSet("OMP_NUM_THREADS")) at::set_num_threads(usableCpus());
        if (userSet("OPENBLAS_NUM_THREADS") || userSet("OMP_NUM_THREADS")) return;
        for (const char* name : blasLibraries) {
            void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
            if (!library) continue;
            if (blasOf(library) == Blas::pthreads) {
                using SetThreads = void (*)(int);
                if (const auto set = reinterpret_cast<SetThreads>(dlsym(library, "openblas_set_num_threads"))) set(1);
            }
            dlclose(library);
        }
    });
}

ThreadPools::Blas ThreadPools::blas() {
    Blas found = Blas::absent;
    for (const char* name : blasLibraries) {
        void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
        if (!library) continue;
        const Blas kind = blasOf(library);
        dlclose(library);
        // A pthread build anywhere in the process is what matters to the caller.
        if (kind == Blas::pthreads) return kind;
        if (kind != Blas::absent) found = kind;
    }
    return found;
}

void ThreadPools::afterPrediction(double seconds) {
    if (seconds < longPredictionSeconds) return;
    // Inside an OpenMP team (a caller's own parallel region) this does nothing and says so; fine.
    (void)omp_pause_resource_all(omp_pause_soft);
}

ThreadPools::TeamLimit::TeamLimit(int threads) {
    // libtorch sets a thread's count at its first parallel loop; that must not undo the limit.
    at::internal::lazy_init_num_threads();
    if (threads <= 0 || threads >= omp_get_max_threads()) return;
    previous_ = omp_get_max_threads();
    omp_set_num_threads(threads);
}

ThreadPools::TeamLimit::~TeamLimit() {
    if (previous_ > 0) omp_set_num_threads(previous_);
}

ThreadPools::WideTurn::WideTurn() {
    if (holdingWideTurn || omp_in_parallel() || omp_get_max_threads() <= 1) return;
    wideTurns().lock();
    holdingWideTurn = held_ = true;
    spinThrottle().update();
}

ThreadPools::WideTurn::~WideTurn() {
    if (!held_) return;
    holdingWideTurn = false;
    wideTurns().unlock();
}

ThreadPools::WideComputing::WideComputing() {
    if (countedWide || omp_in_parallel() || omp_get_max_threads() <= 1) return;
    countedWide = counted_ = true;
    wideBegun.fetch_add(1, std::memory_order_relaxed);
    const int now = wideComputing.fetch_add(1) + 1;
    int most = wideMostAtOnce.load();
    while (now > most && !wideMostAtOnce.compare_exchange_weak(most, now)) {
    }
}

ThreadPools::WideComputing::~WideComputing() {
    if (!counted_) return;
    countedWide = false;
    wideComputing.fetch_sub(1);
}

long ThreadPools::WideComputing::begun() { return wideBegun.load(std::memory_order_relaxed); }

int ThreadPools::WideComputing::mostAtOnce() { return wideMostAtOnce.load(); }

bool ThreadPools::spinsThrottled() { return spinThrottle().throttled(); }

double ThreadPools::othersBusyCpus() { return busySampler().busyCpus(); }

unsigned ThreadPools::forks() { return forkCount.load(std::memory_order_relaxed); }

} // namespace platform
