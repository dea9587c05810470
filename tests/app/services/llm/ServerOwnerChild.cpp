// server_owner_child <server program> <port> <report file>
// A program that has the local language-model server started as the application has it started: on
// a worker thread that ends once the server answers. When that thread is gone, it writes to the
// report file "server <pid>" (the server it started), "none" (a server answered already and none was
// started) or "failed <reason>", and then waits to be ended.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/services/llm/OllamaService.h"

namespace {

// Written whole: the test reads it as soon as it is there.
void report(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file.string() + ".part") << text << '\n';
    std::filesystem::rename(file.string() + ".part", file);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: server_owner_child <server program> <port> <report file>\n");
        return 2;
    }
    const std::string address = std::string("127.0.0.1:") + argv[2];
    parlora::OllamaService::Options options;
    options.defaultHost = "http://" + address;
    options.serverAddress = address;
    options.binaryCandidates = {argv[1]};
    options.foreignServerProbes = 2;
    options.probePause = std::chrono::milliseconds(50);
    options.ownServerProbes = 1200; // a minute for a loaded machine to bring the server up
    parlora::OllamaService service(options);

    std::string outcome;
    std::atomic<long> starter{0};
    std::thread worker([&] {
        starter = long(::syscall(SYS_gettid));
        try {
            service.ensureServerRunning();
            const auto process = service.serverProcess();
            outcome = process ? "server " + std::to_string(process->pid()) : "none";
        } catch (const std::exception& failure) {
            outcome = std::string("failed ") + failure.what();
        }
    });
    worker.join();
    // The join can come back before the kernel has finished with the thread: only once its entry has
    // gone has everything its end sets off happened.
    const std::filesystem::path entry = "/proc/self/task/" + std::to_string(starter.load());
    while (std::filesystem::exists(entry)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    report(argv[3], outcome);
    for (;;) ::pause();
}
