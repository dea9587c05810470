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
    // CPUs this process may run on: its affinity (taskset, a cgroup's cpuset), which the count of the
    // machine's cores ignores.
    static int usableCpus();
    // How the loaded OpenBLAS runs its products (absent when no OpenBLAS is loaded).
    static Blas blas();
    // After a prediction on the calling thread that took `seconds`. Idle OpenMP workers spin for
    // milliseconds before they sleep (libgomp's default, which only the environment at start could
    // change); after anything but a very short prediction this thread's workers are let go at once. A
    // new team costs about a tenth of a millisecond on a quiet machine, a tenth of the shortest
    // prediction that lets its workers go; a one-token decoder step runs without a team at all.
    static void afterPrediction(double seconds);
    // Predictions at least this long let their workers go.
    static constexpr double longPredictionSeconds = 0.001;
    // Whether idle workers spin only briefly before they sleep: while other programs keep the CPUs
    // this process may use busy (measured at the start of wide predictions, at most four times a
    // second), spinning workers would take the CPUs from the threads they wait for.
    static bool spinsThrottled();
    // The name of the thread that holds the parked team (started the first time throttling is wanted,
    // joined at exit).
    static constexpr const char* parkingThreadName = "omp-parking";
    // How many of the CPUs this process may use other programs kept busy lately (CPU seconds per
    // second, measured over at least the last quarter second; 0 until a second call). Cheap: it reads
    // the kernel's figures at most four times a second, whoever asks.
    static double othersBusyCpus();
    // Forks between the program's start and this process (0 in the program as started). A thread this
    // layer started under another count belongs to a parent: a forked child has none of them.
    static unsigned forks();

    // Limits the calling thread's OpenMP teams to `threads` while it lives (no limit for 0 or less).
    // For models whose products OpenBLAS would compute on the calling thread anyway (one-row products
    // through row_linear, which has helpers of its own; products of a few hundred thousand
    // multiply-adds): OpenBLAS keeps one process-wide team size and re-sizes its buffers when a
    // larger product comes with another size.
    class TeamLimit {
    public:
        explicit TeamLimit(int threads);
        ~TeamLimit();
        TeamLimit(const TeamLimit&) = delete;
        TeamLimit& operator=(const TeamLimit&) = delete;

    private:
        int previous_ = 0;
    };

    // A prediction's turn at the cores, taken after its TeamLimit and held until its workers are let
    // go. Teams of different calling threads share no workers: a live chunk, the diarizer and a file
    // predicting at once ran three teams each as wide as the machine, and OpenBLAS, whose team size
    // is one for the whole process, cannot narrow one caller's products while another's run. So a
    // prediction whose team has more than one thread waits while another such prediction runs;
    // one-thread predictions (a decoder's steps) never wait. A turn inside a turn passes through.
    class WideTurn {
    public:
        WideTurn();
        ~WideTurn();
        WideTurn(const WideTurn&) = delete;
        WideTurn& operator=(const WideTurn&) = delete;

    private:
        bool held_ = false;
    };

    // Counts, while it lives, a prediction computing on a team of more than one thread; MLModel wraps
    // each forward pass in one, inside the pass's turn. It counts what the turns promise apart from
    // how they keep it: whether their threads run or wait for a core that other programs hold, wide
    // predictions computing at once show here. A count inside a count on one thread passes through.
    class WideComputing {
    public:
        WideComputing();
        ~WideComputing();
        WideComputing(const WideComputing&) = delete;
        WideComputing& operator=(const WideComputing&) = delete;

        // Wide predictions begun in this process so far, and the most that computed at once.
        static long begun();
        static int mostAtOnce();

    private:
        bool counted_ = false;
    };
};

} // namespace platform
