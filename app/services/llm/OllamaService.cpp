/*
 * Talks to an Ollama server over HTTP to list, pull, warm up, unload and query models, and starts
 * a local server process when one is needed. baseAddress turns the optional host into the base URL
 * for each request; without a host, listing, pulling and generating first pass through
 * ensureServerRunning. Streamed replies are read line by line: the handlers note an error and end
 * the stream, and the method throws afterwards. startMutex_ lets one caller at a time start a
 * server, while processMutex_ guards serverProcess_ and ending_, so a server can be stopped during
 * a start.
 */
#include "app/services/llm/OllamaService.h"

#include <algorithm>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/model/AppPaths.h"
#include "app/services/llm/DecodingError.h"
#include "app/services/llm/LanguageModel.h"
#include "app/services/llm/OllamaServerAddress.h"
#include "app/services/llm/ToolRun.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/net/HttpClient.h"

namespace parlora {

using namespace std::chrono_literals;

namespace {

// The empty test matters because standardBinaryCandidates can yield an empty path. A directory may
// carry the execute bit too, hence the regular-file test; with the error_code overload a missing
// file gives false instead of an exception.
bool isExecutableProgram(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

// A model name as the server resolves it: without a tag it means the tag "latest".
std::string withTag(const std::string& name) {
    // "mistral" becomes "mistral:latest", while "gemma3:4b" stays as it is.
    return name.find(':') == std::string::npos ? name + ":latest" : name;
}

// The text of a server's {"error": ...}: a string as it stands, anything else as compact JSON
// (the document's nesting is bounded, so the dump cannot run away).
std::string errorText(const nlohmann::json& error) {
    return error.is_string() ? error.get<std::string>() : error.dump();
}

// A stream line nested past the limit is no line this program can read, and no success either.
std::optional<std::string> tooDeep(std::string_view line) {
    // Has to run before the line is parsed: the stream handlers call nlohmann's parser directly,
    // not through boundedjson, so this is their nesting check.
    if (!platform::boundedjson::nestingLimitPassedAt(line)) return std::nullopt;
    return "the server sent a line nested deeper than " + std::to_string(platform::boundedjson::maximumNesting) + " levels";
}

std::filesystem::path ownExecutableFolder() {
    std::error_code ec;
    // The link names the running program wherever it was started from; if it cannot be read, the
    // result is an empty path.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

} // namespace

void OllamaService::Options::useServerAddress(const std::string& text) {
    try {
        const auto address = OllamaServerAddress::parse(text);
        serverAddress = address.serverAddress;
        defaultHost = address.baseUrl;
        addressFault.reset();
    } catch (const OllamaError& fault) {
        addressFault = fault;
    }
}

OllamaService::OllamaService() : OllamaService(Options{}) {}

OllamaService::OllamaService(Options options) : options_(std::move(options)) {
    // The standard places are filled in just for an empty list, so a caller's own candidates
    // replace them rather than add to them.
    if (options_.binaryCandidates.empty()) options_.binaryCandidates = standardBinaryCandidates();
}

OllamaService::~OllamaService() = default;

const platform::HttpClient& OllamaService::http() const {
    return options_.http ? *options_.http : platform::HttpClient::shared();
}

std::string OllamaService::baseAddress(const std::optional<std::string>& host) const {
    // Typed into the settings, an address often ends in "/" or carries a blank: appended to it, the
    // paths would read "//api/tags", which a server does not know, and it would look offline.
    constexpr const char* blanks = " \t\r\n";
    std::string base = host ? *host : std::string();
    const auto first = base.find_first_not_of(blanks);
    base = first == std::string::npos ? std::string() : base.substr(first, base.find_last_not_of(blanks) - first + 1);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A host given explicitly is used even while addressFault is set, since that fault concerns
    // the configured address alone.
    if (!base.empty()) return base;
    // Asking the usual address instead could reach another server than the one that was meant.
    if (options_.addressFault) throw *options_.addressFault;
    return options_.defaultHost;
}

void OllamaService::pause() const { std::this_thread::sleep_for(options_.probePause); }

bool OllamaService::isServerReachable(const std::optional<std::string>& host) const {
    // baseAddress can throw the stored address fault, so it is called inside the try: a bad
    // address counts as unreachable here.
    try {
        auto request = platform::HttpRequest::get(baseAddress(host) + "/api/tags");
        request.connectTimeout = 1s;
        request.idleTimeout = 1s;
        request.totalTimeout = 1s;
        return http().send(request).status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// Throws when the server cannot be started, the request fails or the reply has another shape. The
// status is not looked at: an error reply without a "models" array ends as a DecodingError.
std::vector<std::string> OllamaService::installedModels(const std::optional<std::string>& host) {
    if (!host) ensureServerRunning();
    auto url = baseAddress(host) + "/api/tags";
    auto response = http().send(platform::HttpRequest::get(url));
    auto body = platform::boundedjson::parseOrDiscarded(response.body);
    if (body.is_discarded() || !body.is_object() || !body.contains("models") || !body["models"].is_array())
        throw DecodingError(url + " (\"models\" fehlt)");
    std::vector<std::string> names;
    for (const auto& model : body["models"]) {
        // One malformed entry rejects the whole list, so a caller does not take a partial list for
        // a complete one.
        if (!model.is_object() || !model.contains("name") || !model["name"].is_string())
            throw DecodingError(url + " (\"name\" fehlt)");
        names.push_back(model["name"].get<std::string>());
    }
    return names;
}

// An empty result can mean that no model is loaded or that the question failed; callers cannot
// tell the two apart. Unlike installedModels, it does not start a server.
std::vector<std::string> OllamaService::loadedModels(const std::optional<std::string>& host) const {
    try {
        auto request = platform::HttpRequest::get(baseAddress(host) + "/api/ps");
        request.idleTimeout = 2s;
        auto body = platform::boundedjson::parseOrDiscarded(http().send(request).body);
        if (body.is_discarded() || !body.is_object() || !body.contains("models") || !body["models"].is_array())
            return {};
        std::vector<std::string> names;
        for (const auto& model : body["models"]) {
            // An entry that is no object discards the whole list, whereas an object without a text
            // "name" is merely passed over.
            if (!model.is_object()) return {};
            if (model.contains("name") && model["name"].is_string()) names.push_back(model["name"].get<std::string>());
        }
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

// A request without a prompt and with keep_alive 0 asks Ollama to drop the model from memory at
// once. It is best effort: failures are swallowed, and no server is started just to unload
// something.
void OllamaService::unloadModel(const std::string& model, const std::optional<std::string>& host) const {
    try {
        auto request = platform::HttpRequest::post(baseAddress(host) + "/api/generate",
                                                   nlohmann::json{{"model", model}, {"keep_alive", 0}}.dump());
        request.idleTimeout = 5s;
        http().send(request);
    } catch (const std::exception&) {
    }
}

void OllamaService::warmUpModel(const std::string& model, const std::optional<std::string>& host) {
    if (!host) {
        try {
            ensureServerRunning();
        } catch (const std::exception&) {
        }
    }
    std::optional<std::string> installed;
    try {
        // The name is resolved to the installed one, since the request below sends that full name;
        // when the list cannot be had, the warm-up ends quietly.
        installed = matchInstalledModel(installedModels(host), model);
    } catch (const std::exception&) {
        return;
    }
    if (!installed) return;
    try {
        // Asking for a single token keeps the answer short, so most of the work is loading the
        // model, which then stays in memory for ten minutes, as after generate.
        nlohmann::json body = {{"model", *installed}, {"prompt", "hi"}, {"stream", false},
                               {"options", {{"num_predict", 1}}}, {"keep_alive", "10m"}};
        auto request = platform::HttpRequest::post(baseAddress(host) + "/api/generate", body.dump());
        // Without streaming nothing arrives until the model is loaded and has answered, so the
        // idle limit must cover the whole load.
        request.idleTimeout = 120s;
        http().send(request);
    } catch (const std::exception&) {
    }
}

void OllamaService::pullModel(const std::string& tag, const std::optional<std::string>& host,
                              const ProgressHandler& onProgress, std::stop_token stop) {
    if (!host) ensureServerRunning();
    auto request = platform::HttpRequest::post(baseAddress(host) + "/api/pull",
                                               nlohmann::json{{"name", tag}, {"stream", true}}.dump());
    request.idleTimeout = options_.pullIdleTimeout;
    request.stopToken = stop;
    auto report = [&](double fraction, const std::string& status) {
        if (onProgress) onProgress(fraction, status);
    };
    std::optional<std::string> serverError;
    // Returning false ends the stream. Errors are stored in serverError and thrown after
    // streamLines returns, so no OllamaError passes through the HTTP client.
    auto response = http().streamLines(request, [&](std::string_view line) {
        if (auto refused = tooDeep(line)) {
            serverError = std::move(refused);
            return false;
        }
        // With exceptions switched off, an unreadable line gives a discarded value and is skipped;
        // the download goes on.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return true;
        if (j.contains("error")) {
            serverError = errorText(j["error"]);
            return false;
        }
        std::optional<std::string> status;
        if (j.contains("status") && j["status"].is_string()) status = j["status"].get<std::string>();
        // Counts that are missing, fractional or written as text are treated as absent.
        auto integer = [&](const char* key) -> std::optional<std::int64_t> {
            if (j.contains(key) && j[key].is_number_integer()) return j[key].get<std::int64_t>();
            return std::nullopt;
        };
        // With total 4000 and completed 1000 the fraction is 0.25; completed 4100 is held at 1.0.
        // A total of 0 or a missing count leaves just the status, reported with 0.0, so the
        // fraction can fall back between lines.
        auto total = integer("total"), completed = integer("completed");
        // A server may count more than it announced: the bar never runs past its end.
        if (total && completed && *total >= 1)
            report(std::clamp(static_cast<double>(*completed) / static_cast<double>(*total), 0.0, 1.0),
                   status.value_or(""));
        else if (status)
            report(0.0, *status);
        return true;
    });
    // Checked before the status, because the server can report a failure inside a stream that
    // began with a success code.
    if (serverError) throw OllamaError::pullFailed(*serverError);
    if (!response.isSuccess()) throw OllamaError::pullFailed("HTTP " + std::to_string(response.status));
    // The last line need not carry counts, so completion is reported explicitly.
    report(1.0, "fertig");
}

// Streams an answer and returns it whole. Without a host the model must be installed, and its full
// name is sent; with a host the name goes out as given and that server judges it. Pieces reach
// onToken in the order in which they are joined to the result.
std::string OllamaService::generate(const std::string& model, const std::string& prompt,
                                    const std::optional<std::string>& system, const std::optional<std::string>& host,
                                    float temperature, bool ensureServer, bool json, const TokenHandler& onToken,
                                    std::stop_token stop) {
    std::string requestModel = model;
    if (!host) {
        if (ensureServer) ensureServerRunning();
        std::optional<std::string> installed;
        try {
            installed = matchInstalledModel(installedModels(std::nullopt), model);
        } catch (const OllamaError& e) {
            // A bad address keeps its own error; reported as a missing model, it would send the
            // user looking in the wrong place.
            if (e.kind() == OllamaError::Kind::addressUnusable) throw;
            throw OllamaError::modelNotFound(model);
        } catch (const std::exception&) {
            throw OllamaError::modelNotFound(model);
        }
        if (!installed) throw OllamaError::modelNotFound(model);
        // The server only knows full names: a prefix that passed the check would be answered with 404.
        requestModel = *installed;
    }

    nlohmann::json body = {{"model", requestModel},
                           {"prompt", prompt},
                           {"stream", true},
                           {"options", {{"temperature", temperatureValue(temperature)}}},
                           {"keep_alive", "10m"}};
    if (system) body["system"] = *system;
    if (json) body["format"] = "json";
    auto request = platform::HttpRequest::post(baseAddress(host) + "/api/generate", body.dump());
    request.idleTimeout = options_.generationIdleTimeout;
    request.totalTimeout = options_.generationTotalTimeout;
    request.stopToken = stop;

    std::string answer;
    std::optional<std::string> serverError;
    auto response = http().streamLines(
        request,
        [&](std::string_view line) {
            if (auto refused = tooDeep(line)) {
                serverError = std::move(refused);
                return false;
            }
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) return true;
            // A model that fails mid-answer says so in a line of its own: what came before is
            // only part of an answer and must not pass for the whole.
            if (j.contains("error")) {
                serverError = errorText(j["error"]);
                return false;
            }
            if (j.contains("response") && j["response"].is_string()) {
                auto piece = j["response"].get<std::string>();
                if (!piece.empty()) {
                    answer += piece;
                    if (onToken) onToken(piece);
                }
            }
            // The line marked done ends the reading; a line without that mark lets it continue.
            return !(j.contains("done") && j["done"] == true);
        },
        [](const platform::HttpResponse& head) { return head.isSuccess(); });
    if (!response.isSuccess()) throw OllamaError::generationFailed("HTTP " + std::to_string(response.status));
    // The partial answer is dropped, but onToken has already received its pieces, so a caller that
    // displays them must handle this exception too.
    if (serverError) throw OllamaError::generationFailed(*serverError);
    return answer;
}

// Returns once the local server answers, or throws. Every caller may use it freely: a server that
// already answers costs one probe and no lock.
void OllamaService::ensureServerRunning() {
    // No program to look for: the fault is in the address, and only the address can mend it.
    if (options_.addressFault) throw *options_.addressFault;
    if (probeLocal()) return;
    // Held until the new server answers or the probes run out, so callers arriving meanwhile wait
    // instead of launching a second one.
    std::lock_guard start(startMutex_);
    // Another caller may have brought a server up while this one waited for its turn.
    if (probeLocal()) return;

    // A server process someone else started may still be coming up, and a second one could clash
    // with it over the port. It gets foreignServerProbes attempts; if it stays silent, a server is
    // launched after all.
    if (isServerProcessRunning()) {
        for (int i = 0; i < options_.foreignServerProbes; ++i) {
            if (probeLocal()) return;
            pause();
        }
    }

    auto binary = serverBinaryURL();
    if (!binary) throw OllamaError::binaryNotFound();
    std::shared_ptr<ServerProcess> process;
    try {
        process = ServerProcess::launch(*binary, {"serve"},
                                        {{"OLLAMA_HOST", options_.serverAddress},
                                         {"OLLAMA_KEEP_ALIVE", options_.serverKeepAlive}});
    } catch (const std::exception&) {
        throw OllamaError::binaryNotFound();
    }
    std::shared_ptr<ServerProcess> previous;
    {
        std::lock_guard lock(processMutex_);
        // Recorded before the wait for an answer, so stopServer can end a server that is still
        // starting.
        previous = std::exchange(serverProcess_, process);
    }
    // A server of ours that never answered would otherwise outlive the program unrecorded.
    if (previous && previous->isRunning()) retire(std::move(previous));

    // When the probes run out the process stays in serverProcess_, where stopServer or the next
    // launch retires it.
    for (int i = 0; i < options_.ownServerProbes; ++i) {
        if (probeLocal()) return;
        pause();
    }
    throw OllamaError::daemonUnreachable();
}

void OllamaService::stopServer() {
    std::shared_ptr<ServerProcess> process;
    {
        std::lock_guard lock(processMutex_);
        // Taking the pointer out under the lock means a second call finds nothing to stop. retire
        // comes after the block because it locks processMutex_ itself.
        process = std::exchange(serverProcess_, nullptr);
    }
    if (process) retire(std::move(process));
}

// Asks the process to end and parks it in ending_ rather than releasing it here, where destroying
// it could wait for a process still shutting down. Each call also sweeps out those parked earlier
// that have since exited.
void OllamaService::retire(std::shared_ptr<ServerProcess> process) {
    process->terminate(options_.killGrace);
    std::vector<std::shared_ptr<ServerProcess>> ended;
    {
        std::lock_guard lock(processMutex_);
        for (auto it = ending_.begin(); it != ending_.end();) {
            if ((*it)->isRunning()) {
                ++it;
            } else {
                ended.push_back(std::move(*it));
                it = ending_.erase(it);
            }
        }
        ending_.push_back(std::move(process));
    }
    // `ended` goes here, outside the lock: each joins its finished watcher.
}

std::shared_ptr<ServerProcess> OllamaService::serverProcess() const {
    // The copy keeps the process object alive for the caller even if stopServer lets go of it
    // meanwhile.
    std::lock_guard lock(processMutex_);
    return serverProcess_;
}

std::optional<std::filesystem::path> OllamaService::serverBinaryURL() const {
    // The first usable candidate wins, so the order of the list is the order of preference.
    for (const auto& candidate : options_.binaryCandidates)
        if (isExecutableProgram(candidate)) return candidate;
    return std::nullopt;
}

bool OllamaService::isServerProcessRunning() const {
    // With -x pgrep matches the exact process name and exits with 0 on a match. If the tool cannot
    // be launched, the answer is no, and ensureServerRunning goes straight to starting its own
    // server.
    auto run = ToolRun::run(options_.pgrepTool, {"-x", "ollama"});
    return run.launched && run.exitStatus == 0;
}

std::vector<std::filesystem::path> OllamaService::standardBinaryCandidates() {
    auto own = ownExecutableFolder();
    // The program's own folder comes first, then the per-user one, then the system's. An unknown
    // own folder leaves an empty entry, which isExecutableProgram rejects.
    return {own.empty() ? std::filesystem::path() : own / "ollama",
            AppPaths::applicationSupportDirectory() / "Parlora" / "bin" / "ollama", "/usr/local/bin/ollama",
            "/usr/bin/ollama"};
}

// Returns the name as the server lists it. "mistral" finds "mistral:latest", but "gemma3" does not
// find "gemma3:4b", because the missing tag stands for "latest".
std::optional<std::string> OllamaService::matchInstalledModel(const std::vector<std::string>& installed,
                                                              const std::string& model) {
    // Exact names are tried over the whole list first, so an equivalent spelling earlier in it
    // cannot win over the name asked for.
    for (const auto& name : installed)
        if (name == model) return name;
    for (const auto& name : installed)
        if (withTag(name) == withTag(model)) return name;
    return std::nullopt;
}

const std::vector<OllamaService::ModelOption>& OllamaService::modelCatalog() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<ModelOption> catalog = {
        {"gemma3:4b", "Gemma 3 · 4B", 3.3, "Googles neuestes Modell — sehr stark in Deutsch, multilingual.", true},
        {"llama3.2:3b", "Llama 3.2 · 3B", 2.0, "Schnell und schlank — solide für Zusammenfassungen.", false},
        {"gemma3:12b", "Gemma 3 · 12B", 8.1, "Deutlich bessere Qualität, braucht 16 GB+ RAM.", false},
        {"qwen2.5:7b", "Qwen 2.5 · 7B", 4.7, "Mehr Qualität bei strukturierten Outputs (JSON).", false},
        {"phi3.5:3.8b", "Phi 3.5 · 3.8B", 2.2, "Microsofts kompaktes Modell mit gutem Reasoning.", false},
        {"mistral:7b", "Mistral · 7B", 4.1, "Solide europäische Wahl, mehrsprachig.", false},
        {"llama3.1:8b", "Llama 3.1 · 8B", 4.7, "Beste Llama-Qualität — braucht 16 GB+ RAM.", false},
    };
    return catalog;
}

} // namespace parlora
