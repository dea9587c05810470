#include "platform/ml/ThreadPools.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <omp.h>
#include <sched.h>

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

// Never destroyed: a prediction may still run while static objects go away at exit.
std::mutex& wideTurns() {
    static auto* turns = new std::mutex;
    return *turns;
}

thread_local bool holdingWideTurn = false;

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
}

ThreadPools::WideTurn::~WideTurn() {
    if (!held_) return;
    holdingWideTurn = false;
    wideTurns().unlock();
}

} // namespace platform
