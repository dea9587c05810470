#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace testsupport {

// A model-repository host for tests: serves a folder as repositories, counts every request and can
// be told to fail or to answer slowly.
//
// Layout: <root>/<repository id>/... holds a repository's files (the id is "owner/name" or one name);
// every revision serves the same files.
//
// Addresses:
//   GET  /api/models/<repo>/tree/<revision>[/<path>][?recursive=1]
//        JSON array of {"type": "file"|"directory", "path": <path from the repository root>,
//        "size": <bytes, 0 for folders>, "oid": <text>}, sorted by path; with recursive=1 (or true)
//        every entry below the folder. 404 {"error": ...} for a missing repository or folder.
//   GET  /<repo>/resolve/<revision>/<path>
//        the file's bytes (Content-Length set, sent in 64 KiB pieces); 404 for a missing file.
//   Paths may be percent-encoded; ".." components are refused with 400.
// Control addresses (never counted, never failed):
//   GET  /__stats   {"total", "listings", "files", "requests": [{"method", "path" (decoded),
//                   "target" (as sent), "query",
//                   "authorization" (text or null), "status"}]}
//   POST /__reset   forgets the counts and the failure rules
//   POST /__rules   adds a rule; body {"path": <glob>, "status": <code, 0 = answer normally>,
//                   "body": "json"|"html"|"text"|"empty", "times": <n, -1 = always>, "delay_ms": <n>,
//                   "misbehave": <name below>, "amount": <n>, "lengthless": <bool>}
// Rules are tried in order against the decoded request path (fnmatch, "*" crosses "/"); the first
// that matches and has uses left applies: it waits delay_ms, then answers with its status and body
// (or, with status 0, answers normally, misbehaving as the rule says).
// Misbehaviours (of a listing or a file answered with 200):
//   endless      the body never ends (no length; a listing streams entries, a file its bytes and
//                then zeros) until the client hangs up or the server stops
//   self-listing a folder's listing names the folder itself as its only entry, a folder
//   unsized      a listing without "size" fields
//   drip         the normal body, one byte every <amount> ms
//   longer       a file's bytes followed by <amount> more (the listing keeps the true size)
//   shorter      a file without its last <amount> bytes
//   cut          the full length announced, the connection closed after <amount> bytes
// A lengthless rule sends a file's body (as its misbehaviour says) without Content-Length, in chunks,
// as a server that does not say how long the answer is; an endless body is always lengthless.
// With a token set, listing and file requests without "Authorization: Bearer <token>" get 401; with
// gated repositories named, only theirs do, as the hub guards a repository whose conditions must be
// accepted: 401 without an Authorization header, 403 with another token.
//
// Thread rule: start and stop from one thread; the counters are read safely from any thread.
class FakeRepositoryServer {
public:
    enum class Misbehaviour { none, endless, selfListing, unsized, drip, longer, shorter, cut };
    struct Rule {
        std::string pathGlob = "*";
        int status = 0;
        std::string body = "json";
        int times = -1;
        int delayMs = 0;
        Misbehaviour misbehaviour = Misbehaviour::none;
        std::int64_t amount = 0; // drip: ms between bytes; longer, shorter, cut: bytes
        bool lengthless = false; // the body without Content-Length
    };
    struct Options {
        std::filesystem::path root;
        std::string host = "127.0.0.1";
        int port = 0; // 0: any free port
        std::optional<std::string> token;
        std::vector<std::string> gatedRepositories; // empty: the token guards every repository
        std::vector<Rule> rules;
        std::filesystem::path logFile; // one line per request when set
    };

    explicit FakeRepositoryServer(Options options);
    ~FakeRepositoryServer();
    FakeRepositoryServer(const FakeRepositoryServer&) = delete;
    FakeRepositoryServer& operator=(const FakeRepositoryServer&) = delete;

    // Binds and serves on a background thread; false when the address cannot be bound.
    bool start();
    // Binds and serves on the calling thread until stop() (from a signal handler's thread or another).
    bool run();
    void stop();
    int port() const { return port_; }
    std::string baseURL() const;

    nlohmann::json stats() const;
    void reset();
    void addRule(Rule rule);

    // "<glob>=<status>[:<body>[:<times>]]", a failure rule; absent when malformed.
    static std::optional<Rule> parseFailure(const std::string& text);
    // "<glob>=<ms>", a rule that answers normally after the delay; absent when malformed.
    static std::optional<Rule> parseDelay(const std::string& text);
    // "<glob>=<misbehaviour>[:<amount>[:<times>]]"; absent when malformed.
    static std::optional<Rule> parseMisbehaviour(const std::string& text);
    // The misbehaviour of its name above ("self-listing"); absent for an unknown one.
    static std::optional<Misbehaviour> misbehaviourNamed(const std::string& name);

private:
    bool bind();
    void handle(const httplib::Request& request, httplib::Response& response);
    void serveListing(const std::string& repo, const std::string& path, bool recursive, const Rule& rule,
                      httplib::Response& response);
    void serveFile(const std::string& repo, const std::string& path, const Rule& rule, httplib::Response& response);
    // The body, `size` bytes read by `read`, sent as the rule's misbehaviour says.
    void sendBody(httplib::Response& response, std::int64_t size,
                  std::function<std::size_t(std::int64_t offset, char* out, std::size_t length)> read,
                  const char* contentType, const Rule& rule);
    // Waits, in short steps so that stop() is never held up; false once the server is stopping.
    bool pause(std::chrono::milliseconds duration) const;
    std::optional<Rule> takeRule(const std::string& path);
    void record(const httplib::Request& request, const httplib::Response& response);

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    nlohmann::json requests_ = nlohmann::json::array();
    int listings_ = 0;
    int files_ = 0;
    std::atomic<bool> stopping_{false};
};

} // namespace testsupport
