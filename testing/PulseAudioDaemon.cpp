/*
 * Runs a private PulseAudio daemon for tests and plays computed signals into its sinks. The
 * constructor points this process's environment at a temporary runtime folder before launch(), so
 * the daemon, the pactl commands and the feeders' connections all meet at the same socket. Each
 * feeder has a thread of its own that computes a block, writes it and counts its frames until its
 * destructor sets the stop flag. The daemon has to be up before a feeder is made, as a feeder
 * tries to connect only once.
 */
#include "testing/PulseAudioDaemon.h"

#include <array>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace testsupport {

namespace {

// Returns what the command wrote to standard output; standard error is included only where the
// command redirects it. The status is the raw one from pclose, of which the callers here only test
// whether it is zero.
std::string run(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    int rc = pclose(pipe);
    if (status) *status = rc;
    return output;
}

bool onPath(const std::string& program) {
    int status = 0;
    run("command -v " + program + " >/dev/null 2>&1", &status);
    return status == 0;
}

} // namespace

PulseAudioDaemon::PulseAudioDaemon() {
    if (!onPath("pulseaudio") || !onPath("pactl")) {
        reason_ = "pulseaudio or pactl is not installed";
        return;
    }
    const std::string runtime = runtimeDir_.path().string();
    // The variables are set process-wide and inherited by children, so they must be in place
    // before the daemon or pactl starts.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string server = "unix:" + runtime + "/pulse/native";
    setenv("PULSE_SERVER", server.c_str(), 1);
    // Keep the daemon away from the user's own configuration and cookie.
    setenv("PULSE_CONFIG_PATH", runtime.c_str(), 1);
    setenv("HOME", runtime.c_str(), 1);

    available_ = launch();
}

bool PulseAudioDaemon::launch() {
    const std::string runtime = runtimeDir_.path().string();
    try {
        // With -n the daemon loads no default script, so these modules are its whole setup. Their
        // order matters: micfeed has to exist before the remap source can take its monitor as
        // master. Whatever is played into micfeed is thus what a recorder hears from mic.
        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
            "--log-target=file:" + runtime + "/pulse.log",
            "--load=module-native-protocol-unix auth-anonymous=1",
            "--load=module-null-sink sink_name=speakers rate=16000",
            "--load=module-null-sink sink_name=micfeed rate=16000",
            "--load=module-remap-source source_name=mic master=micfeed.monitor",
            "--load=module-always-sink"});
    } catch (const std::exception& e) {
        reason_ = e.what();
        return false;
    }

    // A started process does not yet answer clients, so pactl is asked until it succeeds: up to
    // 500 tries with 20 ms between them, at least 10 s in all. A daemon that has exited ends the
    // wait early.
    for (int attempt = 0; attempt < 500; ++attempt) {
        int status = 0;
        run("pactl info >/dev/null 2>&1", &status);
        if (status == 0) {
            run("pactl set-default-sink speakers >/dev/null 2>&1");
            run("pactl set-default-source mic >/dev/null 2>&1");
            return true;
        }
        if (!daemon_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reason_ = "the PulseAudio test daemon did not start (see " + runtime + "/pulse.log)";
    return false;
}

void PulseAudioDaemon::kill() {
    if (!daemon_) return;
    ::kill(daemon_->pid(), SIGKILL);
    // Reaps the killed process; SIGKILL also ends a daemon stopped by freeze().
    daemon_->stop();
    daemon_.reset();
    available_ = false;
}

void PulseAudioDaemon::freeze() {
    if (daemon_) ::kill(daemon_->pid(), SIGSTOP);
}

void PulseAudioDaemon::thaw() {
    if (daemon_) ::kill(daemon_->pid(), SIGCONT);
}

bool PulseAudioDaemon::restart() {
    kill();
    // The runtime folder and the environment are unchanged, so clients find the new daemon at the
    // old address.
    available_ = launch();
    return available_;
}

PulseAudioDaemon::~PulseAudioDaemon() {
    thaw(); // a stopped daemon would not hear the request to end
    if (daemon_) daemon_->stop();
    unsetenv("PULSE_SERVER");
}

std::string PulseAudioDaemon::pactl(const std::string& arguments) const {
    return run("pactl " + arguments + " 2>&1");
}

SignalFeeder::SignalFeeder(const std::string& sink, std::function<float(long)> sample) {
    thread_ = std::thread([this, sink, sample = std::move(sample)] {
        pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 16000, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // The queue aimed for, in bytes: 1600 * 4 * 2 = 12800, which is 3200 samples or 200 ms at
        // 16 kHz. The fields set to -1 leave the choice to the server.
        attr.tlength = 1600 * sizeof(float) * 2;
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        int error = 0;
        pa_simple* stream = pa_simple_new(nullptr, "parlora-test-feeder", PA_STREAM_PLAYBACK, sink.c_str(),
                                          "signal", &sampleSpec, nullptr, &attr, &error);
        // Without a connection the thread ends quietly and no frame is counted.
        if (!stream) return;
        std::vector<float> block(800);
        while (!stop_.load()) {
            // The count of frames written so far is the index of the next sample, so the signal
            // runs on without a gap from block to block. The write blocks while the queue is full,
            // which paces the loop.
            long start = frames_.load();
            for (size_t i = 0; i < block.size(); ++i) block[i] = sample(start + static_cast<long>(i));
            if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) break;
            frames_.fetch_add(static_cast<long>(block.size()));
        }
        pa_simple_free(stream);
    });
}

SignalFeeder::~SignalFeeder() {
    stop_.store(true);
    // The flag is looked at between blocks, so the join waits for a write under way.
    if (thread_.joinable()) thread_.join();
}

TimedSignalFeeder::TimedSignalFeeder(const std::string& sink, std::function<float(Clock::time_point)> sample,
                                     std::chrono::milliseconds queued) {
    thread_ = std::thread([this, sink, sample = std::move(sample), queued] {
        constexpr double rate = 16000;
        pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 16000, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // 16 samples per millisecond: 100 ms queued gives 100 * 16 * 4 = 6400 bytes. A shorter
        // queue brings the computing of a sample closer to its playing.
        attr.tlength = uint32_t(queued.count() * 16 * sizeof(float));
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        int error = 0;
        pa_simple* stream = pa_simple_new(nullptr, "parlora-test-timed-feeder", PA_STREAM_PLAYBACK, sink.c_str(),
                                          "timed signal", &sampleSpec, nullptr, &attr, &error);
        if (!stream) return;
        std::vector<float> block(320); // 20 ms
        while (!stop_.load()) {
            // What is queued plays first: the block's first sample follows it.
            const pa_usec_t queued = pa_simple_get_latency(stream, &error);
            const Clock::time_point first = Clock::now() + std::chrono::microseconds(queued);
            // Each sample is asked for by the moment it is expected to play: sample 160 lies 160 /
            // 16000 s, or 10 ms, after the first.
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = sample(first + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(double(i) / rate)));
            if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) break;
            // Counts frames handed to the server, which may not have been played yet.
            frames_.fetch_add(static_cast<long>(block.size()));
        }
        pa_simple_free(stream);
    });
}

TimedSignalFeeder::~TimedSignalFeeder() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

} // namespace testsupport
