// A stand-in for the Ollama server program, for tests. Installed as "ollama".
//   ollama serve   serves the fake HTTP interface on $OLLAMA_HOST (default 127.0.0.1:11434)
//   ollama runner  idles until it is killed, like a model runner of the real server
// Environment: FAKE_OLLAMA_SCRIPT (JSON script file), FAKE_OLLAMA_LOG (request log, one JSON per line),
// FAKE_OLLAMA_RECORD (the launch's arguments and environment are written there as JSON, whole: a test
// that sees the file can read it),
// FAKE_OLLAMA_IGNORE_TERM=1 (SIGTERM is ignored), FAKE_OLLAMA_TERM_FILE (on SIGTERM, "TERM" is written
// there and the program ends with status 0).
#include "tools/fake_ollama/FakeOllamaServer.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

const char* termFile = nullptr;

// Only async-signal-safe calls: the test reads the file to tell a terminate request from a kill.
// A parent's end can send the signal more than once (once for each of its threads that ends), and
// each may land on another of our threads: only the first writes, or a second open's truncation
// could leave the file empty as the first one's exit ends the program.
std::atomic_flag terminating = ATOMIC_FLAG_INIT;
void onTerm(int) {
    if (terminating.test_and_set()) return;
    const int fd = ::open(termFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, "TERM\n", 5);
        ::close(fd);
    }
    ::_exit(0);
}

} // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (env("FAKE_OLLAMA_IGNORE_TERM") == "1") {
        std::signal(SIGTERM, SIG_IGN);
    } else if (!env("FAKE_OLLAMA_TERM_FILE").empty()) {
        termFile = std::getenv("FAKE_OLLAMA_TERM_FILE");
        std::signal(SIGTERM, onTerm);
    }

    if (!env("FAKE_OLLAMA_RECORD").empty()) {
        nlohmann::json launch;
        launch["argv"] = std::vector<std::string>(argv + 1, argv + argc);
        launch["OLLAMA_HOST"] = env("OLLAMA_HOST");
        launch["OLLAMA_KEEP_ALIVE"] = env("OLLAMA_KEEP_ALIVE");
        launch["pid"] = getpid();
        // Every variable the program was started with, to tell what its starter passed on.
        nlohmann::json variables = nlohmann::json::object();
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable(*entry);
            if (const auto equals = variable.find('='); equals != std::string::npos)
                variables[variable.substr(0, equals)] = variable.substr(equals + 1);
        }
        launch["environment"] = variables;
        const std::string record = env("FAKE_OLLAMA_RECORD");
        std::ofstream(record + ".part") << launch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        std::rename((record + ".part").c_str(), record.c_str());
    }

    if (command == "runner") {
        for (;;) pause();
    }
    if (command != "serve") {
        std::cerr << "usage: ollama serve | ollama runner\n";
        return 2;
    }

    testsupport::FakeOllamaScript script;
    if (!env("FAKE_OLLAMA_SCRIPT").empty()) {
        std::ifstream in(env("FAKE_OLLAMA_SCRIPT"));
        script = testsupport::FakeOllamaScript::fromJson(nlohmann::json::parse(in));
    }

    std::string host = env("OLLAMA_HOST").empty() ? "127.0.0.1:11434" : env("OLLAMA_HOST");
    if (host.rfind("http://", 0) == 0) host = host.substr(7);
    std::string address = host;
    int port = 11434;
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
        address = host.substr(0, colon);
        port = std::atoi(host.c_str() + colon + 1);
    }
    if (script.startupDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.startupDelayMs));

    testsupport::FakeOllamaServer server(script, env("FAKE_OLLAMA_LOG"));
    if (!server.listenBlocking(port, address)) {
        std::cerr << "ollama: cannot listen on " << host << '\n';
        return 1;
    }
    return 0;
}
