#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/net/HttpClient.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/shared/download/Repo.h"

namespace sonexa {

// Brings model repositories from the model hub onto the disk and loads their compiled models.
// Thread rule: stateless apart from the shared client and logger; calls block their caller, and
// progress handlers may run on any thread.
class DownloadUtils {
public:
    struct DownloadPhase {
        enum class Kind { listing, downloading, compiling };
        Kind kind = Kind::listing;
        std::int64_t completedFiles = 0;
        std::int64_t totalFiles = 0;
        std::string modelName;

        static DownloadPhase listing() { return {Kind::listing, 0, 0, {}}; }
        static DownloadPhase downloading(std::int64_t completed, std::int64_t total) {
            return {Kind::downloading, completed, total, {}};
        }
        static DownloadPhase compiling(std::string name) { return {Kind::compiling, 0, 0, std::move(name)}; }
        bool operator==(const DownloadPhase&) const = default;
    };
    struct DownloadProgress {
        double fractionCompleted = 0;
        DownloadPhase phase;
        bool operator==(const DownloadProgress&) const = default;
    };
    using ProgressHandler = std::function<void(const DownloadProgress&)>;

    struct DownloadConfig {
        double timeout = 1800;
    };
    static constexpr double kRequestTimeoutSeconds = 1800;

    class HuggingFaceDownloadError : public std::runtime_error {
    public:
        enum class Kind { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse };
        static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
        // `underlying` is the description of the underlying error; `statusCode` its HTTP status.
        static HuggingFaceDownloadError downloadFailed(std::string path, int statusCode, std::string underlying);
        static HuggingFaceDownloadError modelNotFound(std::string path);
        static HuggingFaceDownloadError htmlErrorResponse(std::string path, std::string snippet);
        static HuggingFaceDownloadError invalidResponse();

        Kind kind() const { return kind_; }
        int statusCode() const { return statusCode_; }
        const std::string& path() const { return path_; }
        const std::string& detail() const { return detail_; }

    private:
        HuggingFaceDownloadError(Kind kind, std::string description, int statusCode, std::string path,
                                 std::string detail);
        Kind kind_;
        int statusCode_;
        std::string path_;
        std::string detail_;
    };

    // A local model file that is missing or broken (codes as the platform's file errors: 4 no such
    // file, 259 corrupt file).
    class ModelFileError : public std::runtime_error {
    public:
        static constexpr int fileNoSuchFile = 4;
        static constexpr int fileReadCorruptFile = 259;
        ModelFileError(int code, std::filesystem::path path, const std::string& description)
            : std::runtime_error(description), code_(code), path_(std::move(path)) {}
        int code() const { return code_; }
        const std::filesystem::path& path() const { return path_; }

    private:
        int code_;
        std::filesystem::path path_;
    };

    struct ListingEntry {
        std::string path;
        std::int64_t size = -1;
        bool operator==(const ListingEntry&) const = default;
    };

    // Waits between retries; throws to end the wait (a cancellation).
    using Sleeper = std::function<void(std::chrono::nanoseconds delay, const std::stop_token& stop)>;

    DownloadUtils() = delete;

    static const AppLogger& logger();
    static const platform::HttpClient& sharedSession();

    static std::optional<std::string> huggingFaceToken();
    // GET with the long request time-out, the proxy settings and, for a non-empty token, the bearer header.
    static platform::HttpRequest makeRequest(const std::string& url);

    static void downloadRepo(Repo repo, const std::filesystem::path& modelsDirectory,
                             const std::optional<std::string>& variant = std::nullopt,
                             const ProgressHandler& progress = {});
    static void listRepositoryFiles(const std::string& path, Repo repo, const std::optional<std::string>& variantFolder,
                                    const std::vector<std::string>& requiredPrefixes, std::vector<ListingEntry>& entries);
    static void checkForHTMLResponse(std::string_view body, const std::string& path);
    static void ensureDirectory(const std::filesystem::path& folder);

    // Downloads what is missing and loads the named compiled models. When the first pass fails
    // because the local copy is broken, deletes it and runs the pass once more; network and hub
    // errors, and requests for names the intact copy does not hold, are thrown as they are.
    static std::map<std::string, std::shared_ptr<platform::MLModel>> loadModels(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& modelsDirectory,
        platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant = std::nullopt,
        const ProgressHandler& progress = {});
    static std::map<std::string, std::shared_ptr<platform::MLModel>> loadModelsOnce(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& modelsDirectory,
        platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant = std::nullopt,
        const ProgressHandler& progress = {});

    static void downloadRepoSubdirectory(Repo repo, const std::string& subdirectory,
                                         const std::filesystem::path& targetDirectory,
                                         const ProgressHandler& progress = {});
    static void listDirectoryFiles(const std::string& path, Repo repo, std::vector<ListingEntry>& entries);

    // Up to `attempts` tries (at least 1), waiting baseDelay x 2^(a-1) seconds after failed try a.
    static std::string fetchWithRetry(const std::string& url, const std::string& path, int attempts,
                                      double baseDelaySeconds, const Sleeper& sleeper = {},
                                      const std::stop_token& stop = {});
    static platform::HttpResponse fetchData(const std::string& url);

    static void clearCache(Repo repo, const std::filesystem::path& modelsDirectory);
    static void clearAllModelCaches();
};

} // namespace sonexa
