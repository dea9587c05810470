#include "toolkit/shared/download/DownloadUtils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/dispatch/Cancellation.h"
#include "platform/ml/MLError.h"
#include "platform/net/NetError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/shared/download/ParsedURL.h"
#include "toolkit/shared/text/SystemInfo.h"
#include "platform/foundation/Utf8.h"

namespace fs = std::filesystem;

namespace sonexa {

namespace {

using Error = DownloadUtils::HuggingFaceDownloadError;

struct Session {
    platform::HttpClient client;
    std::optional<ModelRegistry::ProxyDictionary> proxies;
};

const Session& session() {
    static const Session instance{platform::HttpClient(), ModelRegistry::proxyConfiguration()};
    return instance;
}

// The proxy for one address, from the dictionary the session was made with; none without an entry.
std::string proxyFor(const std::string& url) {
    const auto& proxies = session().proxies;
    if (!proxies) return "";
    const bool secure = url.rfind("https:", 0) == 0;
    const char* hostKey = secure ? ModelRegistry::kHTTPSProxy : ModelRegistry::kHTTPProxy;
    const char* portKey = secure ? ModelRegistry::kHTTPSPort : ModelRegistry::kHTTPPort;
    const auto host = proxies->find(hostKey);
    const auto port = proxies->find(portKey);
    if (host == proxies->end() || port == proxies->end()) return "";
    return "http://" + std::get<std::string>(host->second) + ":" + std::to_string(std::get<std::int64_t>(port->second));
}

bool isRateLimit(int status) { return status == 429 || status == 503; }

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string treeAddress(Repo repo, const std::string& path) {
    return ModelRegistry::apiModels(repo.remotePath(), path.empty() ? "tree/main" : "tree/main/" + percentEncodePath(path));
}

// The listing answer of one folder as (path, type, size) objects; throws the listing errors.
nlohmann::json fetchListing(Repo repo, const std::string& path, const std::string& rateLimitMessage) {
    const platform::HttpResponse response = DownloadUtils::sharedSession().send(DownloadUtils::makeRequest(treeAddress(repo, path)));
    if (isRateLimit(response.status)) throw Error::rateLimited(response.status, rateLimitMessage);
    DownloadUtils::checkForHTMLResponse(response.body, path);
    nlohmann::json listing = nlohmann::json::parse(response.body);
    if (!listing.is_array()) throw Error::invalidResponse();
    for (const auto& entry : listing)
        if (!entry.is_object()) throw Error::invalidResponse();
    return listing;
}

std::optional<std::string> textField(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::int64_t sizeField(const nlohmann::json& object) {
    const auto found = object.find("size");
    if (found == object.end() || !found->is_number_integer()) return -1;
    return found->get<std::int64_t>();
}

bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Downloads one file into place; throws the hub's errors. `onBytes` may be empty.
void fetchFile(Repo repo, const std::string& path, const fs::path& destination,
               const platform::HttpClient::ProgressHandler& onBytes) {
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), percentEncodePath(path));
    const platform::HttpResponse response = DownloadUtils::sharedSession().download(DownloadUtils::makeRequest(url), destination, onBytes);
    if (isRateLimit(response.status)) throw Error::rateLimited(response.status, "Rate limited while downloading " + path);
    if (!response.isSuccess())
        throw Error::downloadFailed(path, response.status,
                                    "The operation couldn't be completed. (HTTP error " + std::to_string(response.status) + ".)");
}

void writeEmptyFile(const fs::path& destination) {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("Cannot create file", destination, std::make_error_code(std::errc::io_error));
}

// Whether the repository's local copy holds every required name, and every compiled model among
// the required and the requested names that exists is a folder with its description.
bool localCopyIsIntact(const fs::path& local, const ModelNames::NameSet& required,
                       const std::vector<std::string>& requested) {
    auto compiledModelIntact = [&](const std::string& name) {
        const fs::path folder = local / name;
        std::error_code ec;
        return fs::is_directory(folder, ec) && fs::is_regular_file(folder / "coremldata.bin", ec);
    };
    for (const std::string& name : required) {
        if (!somethingAt(local / name)) return false;
        if (endsWith(name, ".mlmodelc") && !compiledModelIntact(name)) return false;
    }
    for (const std::string& name : requested)
        if (somethingAt(local / name) && !compiledModelIntact(name)) return false;
    return true;
}

bool isRemoteError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::NetError&) {
        return true;
    } catch (const Error&) {
        return true;
    } catch (const ModelRegistry::Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isModelLoadError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::MLError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace

// MARK: errors

DownloadUtils::HuggingFaceDownloadError::HuggingFaceDownloadError(Kind kind, std::string description, int statusCode,
                                                                  std::string path, std::string detail)
    : std::runtime_error(std::move(description)), kind_(kind), statusCode_(statusCode), path_(std::move(path)),
      detail_(std::move(detail)) {}

Error Error::rateLimited(int statusCode, std::string message) {
    return Error(Kind::rateLimited, "Hugging Face rate limit encountered: " + message, statusCode, {}, message);
}
Error Error::downloadFailed(std::string path, int statusCode, std::string underlying) {
    return Error(Kind::downloadFailed, "Failed to download " + path + ": " + underlying, statusCode, path, underlying);
}
Error Error::modelNotFound(std::string path) {
    return Error(Kind::modelNotFound, "Model file not found: " + path, 0, path, {});
}
Error Error::htmlErrorResponse(std::string path, std::string snippet) {
    return Error(Kind::htmlErrorResponse,
                 "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet, 0,
                 path, snippet);
}
Error Error::invalidResponse() {
    return Error(Kind::invalidResponse, "Received an invalid response from Hugging Face.", 0, {}, {});
}

// MARK: shared pieces

const AppLogger& DownloadUtils::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

const platform::HttpClient& DownloadUtils::sharedSession() { return session().client; }

std::optional<std::string> DownloadUtils::huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

platform::HttpRequest DownloadUtils::makeRequest(const std::string& url) {
    platform::HttpRequest request = platform::HttpRequest::get(url);
    request.idleTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(kRequestTimeoutSeconds * 1000));
    request.proxy = proxyFor(url);
    // An empty token would send a bare "Bearer "; such a token is no token.
    if (const auto token = huggingFaceToken(); token && !token->empty())
        request.headers.set("Authorization", "Bearer " + *token);
    return request;
}

void DownloadUtils::checkForHTMLResponse(std::string_view body, const std::string& path) {
    if (platform::utf8::decodeLossy(body) != body) return; // not UTF-8: not an HTML page either
    const std::u32string scalars = platform::utf8::toScalars(body);
    auto isSpace = [](char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0xA0 || c == 0x2028 || c == 0x2029; };
    size_t first = 0, last = scalars.size();
    while (first < last && isSpace(scalars[first])) ++first;
    while (last > first && isSpace(scalars[last - 1])) --last;
    if (first == last) return;
    std::string trimmed;
    for (size_t i = first; i < last; ++i) platform::utf8::appendScalar(trimmed, scalars[i]);
    std::string lower = trimmed;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scalars[first] == '<' || lower.find("<!doctype html") != std::string::npos) {
        std::string snippet;
        for (size_t i = first; i < last && i < first + 100; ++i) platform::utf8::appendScalar(snippet, scalars[i]);
        throw Error::htmlErrorResponse(path, snippet);
    }
}

void DownloadUtils::ensureDirectory(const fs::path& folder) {
    fs::path built = "/";
    std::vector<fs::path> components;
    for (const auto& part : folder.relative_path()) components.push_back(part);
    if (components.empty()) return;
    for (const fs::path& component : components) {
        built /= component;
        std::error_code ec;
        const auto status = fs::symlink_status(built, ec);
        if (!fs::exists(status)) {
            fs::create_directories(folder);
            return;
        }
        if (fs::is_directory(fs::status(built, ec))) continue;
        logger().warning("Removing file blocking directory creation: " + built.string());
        fs::remove(built);
        fs::create_directory(built);
    }
}

// MARK: repository download

void DownloadUtils::listRepositoryFiles(const std::string& path, Repo repo, const std::optional<std::string>& variant,
                                        const std::vector<std::string>& required, std::vector<ListingEntry>& entries) {
    const nlohmann::json listing = fetchListing(repo, path, "Rate limited while listing files");
    auto matchesRequired = [&](const std::string& entryPath) {
        return std::any_of(required.begin(), required.end(), [&](const std::string& r) {
            return startsWith(entryPath, r) || startsWith(r, entryPath + "/");
        });
    };
    auto startsWithRequired = [&](const std::string& entryPath) {
        return std::any_of(required.begin(), required.end(), [&](const std::string& r) { return startsWith(entryPath, r); });
    };
    for (const auto& object : listing) {
        const auto entryPath = textField(object, "path");
        const auto type = textField(object, "type");
        if (!entryPath || !type) continue;
        const std::string& e = *entryPath;
        if (*type == "directory") {
            bool enter;
            if (variant && (e == *variant || startsWith(e, *variant + "/")))
                enter = true;
            else
                enter = variant ? (!required.empty() && matchesRequired(e)) : (required.empty() || matchesRequired(e));
            if (enter) listRepositoryFiles(e, repo, variant, required, entries);
        } else if (*type == "file") {
            bool keep;
            if (variant) {
                const bool inside = startsWith(e, *variant + "/");
                const bool matched = required.empty() || startsWithRequired(e);
                if (endsWith(e, ".json") || endsWith(e, ".model"))
                    keep = inside;
                else
                    keep = inside && (matched || endsWith(e, ".bin"));
            } else {
                keep = required.empty() || startsWithRequired(e) || endsWith(e, ".json") || endsWith(e, ".txt");
            }
            if (keep) entries.push_back({e, sizeField(object)});
        }
    }
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& modelsDirectory, const std::optional<std::string>& variant,
                                 const ProgressHandler& progress) {
    logger().info("Downloading " + repo.folderName() + " from HuggingFace...");
    const fs::path local = modelsDirectory / repo.folderName();
    fs::create_directories(local);
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    const std::optional<std::string> folder = repo.subPath();
    std::vector<std::string> prefixes;
    for (const std::string& name : required) prefixes.push_back(folder ? *folder + "/" + name + "/" : name + "/");

    if (progress) progress({0.0, DownloadPhase::listing()});
    std::vector<ListingEntry> files;
    listRepositoryFiles(folder.value_or(""), repo, folder, prefixes, files);
    logger().info("Found " + std::to_string(files.size()) + " files to download");

    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += std::max<std::int64_t>(f.size, 0);
    std::int64_t doneBytes = 0;
    const auto count = static_cast<std::int64_t>(files.size());
    for (std::int64_t i = 0; i < count; ++i) {
        const ListingEntry& file = files[static_cast<size_t>(i)];
        std::string relative = file.path;
        if (folder && startsWith(relative, *folder + "/")) relative = relative.substr(folder->size() + 1);
        const fs::path destination = local / relative;
        if (somethingAt(destination)) {
            doneBytes += std::max<std::int64_t>(file.size, 0);
            continue;
        }
        ensureDirectory(destination.parent_path());
        if (file.size == 0) {
            writeEmptyFile(destination);
            continue;
        }
        platform::HttpClient::ProgressHandler onBytes;
        if (progress && totalBytes >= 1) {
            onBytes = [&, i](std::int64_t written, std::int64_t) {
                const double fraction =
                    std::min(static_cast<double>(doneBytes + written) * 0.5 / static_cast<double>(totalBytes), 0.5);
                progress({fraction, DownloadPhase::downloading(i, count)});
            };
        }
        fetchFile(repo, file.path, destination, onBytes);
        doneBytes += std::max<std::int64_t>(file.size, 0);
        if ((i + 1) % 10 == 0 || i + 1 == count)
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        if (progress) {
            const double fraction = totalBytes < 1 ? static_cast<double>(i + 1) * 0.5 / static_cast<double>(count)
                                                   : static_cast<double>(doneBytes) * 0.5 / static_cast<double>(totalBytes);
            progress({fraction, DownloadPhase::downloading(i + 1, count)});
        }
    }
    for (const std::string& name : required)
        if (!somethingAt(local / name)) throw Error::modelNotFound(name);
    logger().info("Downloaded all required models for " + repo.folderName());
}

// MARK: model loading

std::map<std::string, std::shared_ptr<platform::MLModel>> DownloadUtils::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& modelsDirectory,
    platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant, const ProgressHandler& progress) {
    SystemInfoReporter::shared().logOnce(logger());
    std::exception_ptr first;
    try {
        return loadModelsOnce(repo, modelNames, modelsDirectory, computeUnits, variant, progress);
    } catch (...) {
        first = std::current_exception();
    }
    // Only a broken local copy is worth deleting: a network failure, a rate limit or a name the
    // intact copy does not hold would throw away good files and fail again.
    const fs::path local = modelsDirectory / repo.folderName();
    const bool broken = !isRemoteError(first) &&
                        (isModelLoadError(first) ||
                         !localCopyIsIntact(local, ModelNames::getRequiredModelNames(repo, variant), modelNames));
    if (!broken) std::rethrow_exception(first);

    logger().warning("First load failed: " + describe(first));
    logger().info("Deleting cache and re-downloading…");
    std::error_code ec;
    if (somethingAt(local)) {
        fs::remove_all(local, ec);
        if (ec) {
            logger().warning("Failed to delete cache: " + ec.message());
            logger().info("Will attempt to overwrite during re-download");
        } else {
            logger().info("Successfully deleted corrupted cache at " + local.string());
        }
    }
    return loadModelsOnce(repo, modelNames, modelsDirectory, computeUnits, variant, progress);
}

std::map<std::string, std::shared_ptr<platform::MLModel>> DownloadUtils::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& modelsDirectory,
    platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant, const ProgressHandler& progress) {
    SystemInfoReporter::shared().logOnce(logger());
    fs::create_directories(modelsDirectory);
    const fs::path local = modelsDirectory / repo.folderName();
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    const bool present = std::all_of(required.begin(), required.end(), [&](const std::string& n) { return somethingAt(local / n); });
    if (present) {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        if (progress) progress({0.5, DownloadPhase::downloading(0, 0)});
    } else {
        logger().info("Models not found in cache at " + local.string());
        downloadRepo(repo, modelsDirectory, variant, progress);
    }

    const platform::MLModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    std::map<std::string, std::shared_ptr<platform::MLModel>> models;
    const auto n = static_cast<double>(modelNames.size());
    for (size_t i = 0; i < modelNames.size(); ++i) {
        const std::string& name = modelNames[i];
        const fs::path model = local / name;
        std::error_code ec;
        if (!somethingAt(model))
            throw ModelFileError(ModelFileError::fileNoSuchFile, model, "Model file not found: " + name);
        if (!fs::is_directory(model, ec))
            throw ModelFileError(ModelFileError::fileReadCorruptFile, model, "Model path is not a directory: " + name);
        if (!somethingAt(model / "coremldata.bin")) {
            logger().error("Missing coremldata.bin in " + name);
            throw ModelFileError(ModelFileError::fileReadCorruptFile, model / "coremldata.bin",
                                 "Missing coremldata.bin in model: " + name);
        }
        if (progress) progress({static_cast<double>(i) * 0.5 / n + 0.5, DownloadPhase::compiling(name)});
        const auto started = std::chrono::steady_clock::now();
        models[name] = platform::MLModel::load(model, configuration);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", ms);
        logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    if (progress) progress({1.0, DownloadPhase::compiling("")});
    return models;
}

// MARK: sub-folders, retries, caches

void DownloadUtils::listDirectoryFiles(const std::string& path, Repo repo, std::vector<ListingEntry>& entries) {
    const nlohmann::json listing = fetchListing(repo, path, "Rate limited while listing files in " + path);
    for (const auto& object : listing) {
        const auto entryPath = textField(object, "path");
        const auto type = textField(object, "type");
        if (!entryPath || !type) continue;
        if (*type == "directory")
            listDirectoryFiles(*entryPath, repo, entries);
        else if (*type == "file")
            entries.push_back({*entryPath, sizeField(object)});
    }
}

void DownloadUtils::downloadRepoSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& target,
                                             const ProgressHandler& progress) {
    if (progress) progress({0.0, DownloadPhase::listing()});
    std::vector<ListingEntry> files;
    listDirectoryFiles(subdirectory, repo, files);
    const auto n = static_cast<std::int64_t>(files.size());
    logger().info("Found " + std::to_string(n) + " files in " + subdirectory);
    if (progress) progress({n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n)});
    for (std::int64_t i = 0; i < n; ++i) {
        const ListingEntry& file = files[static_cast<size_t>(i)];
        const fs::path destination = target / file.path;
        auto report = [&] {
            if (progress)
                progress({static_cast<double>(i + 1) / static_cast<double>(n), DownloadPhase::downloading(i + 1, n)});
        };
        if (somethingAt(destination)) {
            report();
            continue;
        }
        fs::create_directories(destination.parent_path());
        if (file.size == 0)
            writeEmptyFile(destination);
        else
            fetchFile(repo, file.path, destination, {});
        report();
        if ((i + 1) % 5 == 0 || i + 1 == n)
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " " + subdirectory + " files");
    }
    logger().info("Downloaded " + subdirectory + " from " + repo.folderName());
}

std::string DownloadUtils::fetchWithRetry(const std::string& url, const std::string& path, int attempts,
                                          double baseDelaySeconds, const Sleeper& sleeper, const std::stop_token& stop) {
    if (attempts < 1) throw std::invalid_argument("fetchWithRetry needs at least one attempt");
    if (!(baseDelaySeconds >= 0) || baseDelaySeconds * std::ldexp(1.0, attempts - 1) * 1e9 >= 1.8e19)
        throw std::invalid_argument("fetchWithRetry delay out of range");
    platform::HttpRequest request = makeRequest(url);
    request.stopToken = stop;
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr error;
        try {
            const platform::HttpResponse response = sharedSession().send(request);
            if (response.isSuccess()) return response.body;
            if (isRateLimit(response.status))
                throw Error::rateLimited(response.status, "HTTP " + std::to_string(response.status));
            throw Error::invalidResponse();
        } catch (const platform::NetError& e) {
            if (e.kind() == platform::NetError::Kind::cancelled) throw;
            error = std::current_exception();
        } catch (const Error&) {
            error = std::current_exception();
        }
        if (attempt >= attempts) std::rethrow_exception(error);
        const double delay = baseDelaySeconds * std::ldexp(1.0, attempt - 1);
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", delay);
        logger().warning("Download attempt " + std::to_string(attempt) + " for " + path + " failed: " + describe(error) +
                         ". Retrying in " + text + "s.");
        const auto nanoseconds = std::chrono::nanoseconds(static_cast<std::int64_t>(delay * 1e9));
        if (sleeper) {
            sleeper(nanoseconds, stop);
        } else if (!platform::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(nanoseconds), stop)) {
            throw platform::CancellationError();
        }
    }
}

platform::HttpResponse DownloadUtils::fetchData(const std::string& url) { return sharedSession().send(makeRequest(url)); }

void DownloadUtils::clearCache(Repo repo, const fs::path& modelsDirectory) {
    std::error_code ec;
    fs::remove_all(modelsDirectory / repo.folderName(), ec);
}

void DownloadUtils::clearAllModelCaches() {
    std::error_code ec;
    try {
        fs::remove_all(MLModelConfigurationUtils::applicationSupportDirectory() / "Sonexa" / "Models", ec);
    } catch (const std::exception&) {
    }
    if (const char* home = std::getenv("HOME"); home && *home) fs::remove_all(fs::path(home) / ".cache" / "sonexa" / "Models", ec);
    logger().info("All model caches cleared");
}

} // namespace sonexa
