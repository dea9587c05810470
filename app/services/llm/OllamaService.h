#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/services/llm/OllamaError.h"
#include "app/services/llm/OllamaModelOption.h"
#include "app/services/llm/ServerProcess.h"

namespace platform {
class HttpClient;
}

namespace parlora {

// The only client of an Ollama server's HTTP interface: the local server the program runs itself
// ("http://127.0.0.1:11434") or a remote one whose base address the caller passes, plus the
// management of the local server process and the catalogue of recommended models.
//
// Every operation blocks its caller; never call one on the UI thread. No lock is held across a
// network exchange: a one-second status probe never waits behind a five-minute generation. Only
// starting the local server is serialised, so that two callers never start two servers.
// Thread rule: every member may be called from any thread at once.
class OllamaService {
public:
    using ModelOption = OllamaModelOption;
    using TokenHandler = std::function<void(const std::string& piece)>;
    // Fraction done (0...1) and the server's status text. Called on the pulling thread; a caller
    // that updates the interface moves to the UI thread itself.
    using ProgressHandler = std::function<void(double fraction, const std::string& status)>;

    struct Options {
        std::string defaultHost = "http://127.0.0.1:11434";
        // "OLLAMA_HOST" of the server the program starts; must name the address of defaultHost.
        std::string serverAddress = "127.0.0.1:11434";
        std::string serverKeepAlive = "10m";
        // Where a server program is looked for, in order; empty means standardBinaryCandidates().
        std::vector<std::filesystem::path> binaryCandidates;
        std::string pgrepTool = "/usr/bin/pgrep";
        int foreignServerProbes = 25;
        int ownServerProbes = 40;
        std::chrono::milliseconds probePause{200};
        std::chrono::milliseconds killGrace{1000};
        std::chrono::milliseconds generationIdleTimeout{std::chrono::seconds(300)};
        std::chrono::milliseconds generationTotalTimeout{std::chrono::seconds(600)};
        std::chrono::milliseconds pullIdleTimeout{std::chrono::seconds(60)};
        const platform::HttpClient* http = nullptr; // null: the process-wide client
        // Set: the local server's address was set but cannot be used; the local server is then never
        // asked nor started, and every operation that needs it fails with this error.
        std::optional<OllamaError> addressFault;

        // The local server at an address a person set ("host:port", "http://host:port/"): sets
        // serverAddress and defaultHost, or addressFault when the address cannot be used.
        void useServerAddress(const std::string& text);
    };

    OllamaService();
    explicit OllamaService(Options options);
    ~OllamaService();
    OllamaService(const OllamaService&) = delete;
    OllamaService& operator=(const OllamaService&) = delete;

    const Options& options() const { return options_; }
    // The host without surrounding blanks and trailing slashes when that leaves something, otherwise
    // the default host; throws the address fault when that is the local server's and it has one.
    std::string baseAddress(const std::optional<std::string>& host) const;

    // GET "/api/tags" with a one-second time-out; true exactly for status 200. Never throws.
    bool isServerReachable(const std::optional<std::string>& host = std::nullopt) const;
    // Names of the installed models in the server's order. Without a host the local server is made
    // to run first. Throws OllamaError, platform::NetError or DecodingError.
    std::vector<std::string> installedModels(const std::optional<std::string>& host = std::nullopt);
    // Names of the models the server (the local one without a host) holds in memory; empty on any failure.
    std::vector<std::string> loadedModels(const std::optional<std::string>& host = std::nullopt) const;
    // Asks the server to drop the model from memory ("keep_alive" 0). Never throws.
    void unloadModel(const std::string& model, const std::optional<std::string>& host = std::nullopt) const;
    // Loads an installed model into the server with a one-token generation. Without a host it is the
    // local server, started first when none answers; a remote server is only asked. Never throws.
    void warmUpModel(const std::string& model, const std::optional<std::string>& host = std::nullopt);
    // Downloads a model into the server, reporting progress; a refused download (an "error" line or a
    // failure status) throws OllamaError::pullFailed instead of reporting success.
    // A stop request ends it with platform::NetError::Kind::cancelled (the server keeps what it has).
    void pullModel(const std::string& tag, const std::optional<std::string>& host, const ProgressHandler& onProgress,
                   std::stop_token stop = {});
    // A streamed generation; returns the whole answer, handing each piece to `onToken` as it arrives.
    // Without a host the model must be installed locally (and the local server is started first when
    // `ensureServer` is set); the request then names the installed model's full name.
    std::string generate(const std::string& model, const std::string& prompt, const std::optional<std::string>& system,
                         const std::optional<std::string>& host, float temperature, bool ensureServer, bool json,
                         const TokenHandler& onToken = {}, std::stop_token stop = {});

    // Returns once the local server answers, starting it when none does; a server started here ends
    // when this program ends, however it ends (see ServerProcess).
    // Throws OllamaError::binaryNotFound, OllamaError::daemonUnreachable or the address fault.
    void ensureServerRunning();
    // Stops the server this program started (SIGTERM, SIGKILL after the grace time); a server it did
    // not start is never touched. Returns at once.
    void stopServer();
    std::optional<std::filesystem::path> serverBinaryURL() const;
    // Whether any process named exactly "ollama" runs (pgrep).
    bool isServerProcessRunning() const;
    std::shared_ptr<ServerProcess> serverProcess() const;

    static const std::vector<ModelOption>& modelCatalog();
    // The program's own copy, then the usual system places.
    static std::vector<std::filesystem::path> standardBinaryCandidates();
    // The installed name that `model` stands for: an equal name, else, for a name without a tag,
    // that name with ":latest" (and a configured "x:latest" matches an installed "x"). Never a
    // longer name that merely begins with it: "llama3.2" is not "llama3.2-vision:latest".
    static std::optional<std::string> matchInstalledModel(const std::vector<std::string>& installed,
                                                          const std::string& model);

private:
    const platform::HttpClient& http() const;
    bool probeLocal() const { return isServerReachable(std::nullopt); }
    void pause() const;

    // Terminates a server of ours and keeps it until it has ended, so the caller need not wait for its
    // grace; this service's end waits for what is left of it.
    void retire(std::shared_ptr<ServerProcess> process);

    Options options_;
    mutable std::mutex processMutex_; // guards serverProcess_ and ending_ only; never held across I/O
    std::shared_ptr<ServerProcess> serverProcess_;
    std::vector<std::shared_ptr<ServerProcess>> ending_; // terminated, maybe not ended yet
    std::mutex startMutex_; // one server start at a time
};

} // namespace parlora
