// fake_repository: a model-repository host for tests, serving a folder on 127.0.0.1.
//
//   fake_repository --root <folder> [--port <n>] [--host <address>] [--port-file <file>]
//                   [--token <text>] [--gated <repo>]... [--fail <glob>=<status>[:<body>[:<times>]]]...
//                   [--delay <glob>=<ms>]... [--misbehave <glob>=<kind>[:<amount>[:<times>]]]...
//                   [--log <file>]
//
//   --root       folder holding one sub-folder per repository id ("owner/name")
//   --port       port to listen on; 0 (the default) picks a free one
//   --host       address to bind, 127.0.0.1 by default
//   --port-file  written with the port number once the server accepts connections
//   --token      listing and file requests must carry "Authorization: Bearer <token>" (else 401)
//   --gated      only this repository needs the token (repeatable): 401 without one, 403 with another
//   --fail       answer requests whose decoded path matches the glob with the status; body is
//                json (default), html, text or empty; times limits how often (default: always)
//   --delay      answer requests whose path matches the glob normally, after the delay
//   --misbehave  answer requests whose path matches the glob wrongly: endless, self-listing, unsized,
//                drip (amount: ms between bytes), longer or shorter (amount: bytes more or fewer than
//                the file), cut (amount: bytes sent before the connection closes); times as for --fail
//   --log        append one JSON line per request
//
// Addresses: /api/models/<repo>/tree/<revision>[/<path>] lists, /<repo>/resolve/<revision>/<path>
// serves a file; /__stats, /__reset and /__rules inspect and steer the server at run time (see
// FakeRepositoryServer.h). SIGTERM or SIGINT stops it. The port is also printed on standard output.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>

#include "FakeRepositoryServer.h"

using testsupport::FakeRepositoryServer;

namespace {

int usage(const std::string& problem) {
    std::cerr << "fake_repository: " << problem << "\n"
              << "usage: fake_repository --root <folder> [--port <n>] [--host <address>] [--port-file <file>]\n"
              << "       [--token <text>] [--gated <repo>]... [--fail <glob>=<status>[:<body>[:<times>]]]... [--delay <glob>=<ms>]...\n"
              << "       [--misbehave <glob>=<kind>[:<amount>[:<times>]]]... [--log <file>]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    FakeRepositoryServer::Options options;
    std::string portFile;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) return usage("missing value after " + flag);
        std::string value = argv[++i];
        if (flag == "--root") options.root = value;
        else if (flag == "--host") options.host = value;
        else if (flag == "--port") {
            try {
                options.port = std::stoi(value);
            } catch (const std::exception&) {
                return usage("bad port " + value);
            }
        } else if (flag == "--port-file") portFile = value;
        else if (flag == "--token") options.token = value;
        else if (flag == "--gated") options.gatedRepositories.push_back(value);
        else if (flag == "--log") options.logFile = value;
        else if (flag == "--fail") {
            auto rule = FakeRepositoryServer::parseFailure(value);
            if (!rule) return usage("bad failure rule " + value);
            options.rules.push_back(*rule);
        } else if (flag == "--delay") {
            auto rule = FakeRepositoryServer::parseDelay(value);
            if (!rule) return usage("bad delay rule " + value);
            options.rules.push_back(*rule);
        } else if (flag == "--misbehave") {
            auto rule = FakeRepositoryServer::parseMisbehaviour(value);
            if (!rule) return usage("bad misbehaviour rule " + value);
            options.rules.push_back(*rule);
        } else {
            return usage("unknown option " + flag);
        }
    }
    if (options.root.empty()) return usage("--root is required");

    // Signals are taken by one waiting thread, so the server's threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    FakeRepositoryServer server(options);
    if (!server.start()) {
        std::cerr << "fake_repository: cannot listen on " << options.host << ":" << options.port << "\n";
        return 1;
    }
    if (!portFile.empty()) {
        std::string temporary = portFile + ".tmp";
        std::ofstream(temporary) << server.port() << "\n";
        std::rename(temporary.c_str(), portFile.c_str());
    }
    std::cout << server.port() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
