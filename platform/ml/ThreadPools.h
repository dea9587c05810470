#pragma once

// Internal to platform/ml: the process's compute threads, settled in-process once before the first
// model loads.

namespace platform {

// libtorch computes on OpenMP (libgomp) teams, one pool per calling thread, as wide as the CPUs the
// process may use (its affinity) or as OMP_NUM_THREADS says. Matrix products go to OpenBLAS: the
// OpenMP build runs them on that same pool (the build links it ahead of the default pthread build),
// while a pthread build would bring a second pool of spinning workers, so a pthread build is told to
// compute on the calling thread. A value the user set (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS) stands.
// Thread rule: every function may be called from any thread.
struct ThreadPools {
    enum class Blas { absent, sequential, pthreads, openmp };

    // Once per process; later calls do nothing.
    static void configure();
    // How the loaded OpenBLAS runs its products (absent when no OpenBLAS is loaded).
    static Blas blas();
    // After a prediction on the calling thread that took `seconds`. Idle OpenMP workers spin for a
    // few milliseconds before they sleep, which pays between the short steps of a decoder; after a
    // long prediction the pause ahead is long too, so this thread's workers are let go at once (a
    // new team costs well under a millisecond, a thousandth of such a prediction).
    static void afterPrediction(double seconds);
    // Predictions at least this long let their workers go.
    static constexpr double longPredictionSeconds = 0.02;
};

} // namespace platform
