// Sub-folders of a repository, fetches with retries, and clearing the model caches.

#include "toolkit/shared/download/DownloadUtils.h"
#include "platform/foundation/ExceptionText.h"

#include <nlohmann/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/dispatch/Cancellation.h"
#include "platform/net/NetError.h"
#include "toolkit/shared/download/DownloadSupport.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"

namespace fs = std::filesystem;

namespace sonexa {

using namespace download_detail;

// Walks the tree depth first and appends to entries without clearing it, so results from earlier
// calls stay in front. Each directory costs one more listing request. The path reported for a
// directory is passed straight back in, so it must have the same form as the path argument.
void DownloadUtils::listDirectoryFiles(const std::string& path, Repo repo, std::vector<ListingEntry>& entries) {
    const nlohmann::json listing = fetchListing(repo, path, "Rate limited while listing files in " + path);
    for (const auto& object : listing) {
        const auto entryPath = textField(object, "path");
        const auto type = textField(object, "type");
        // Objects without a path or type are skipped rather than failing the listing, and so are
        // types other than directory and file.
        if (!entryPath || !type) continue;
        if (*type == "directory")
            listDirectoryFiles(*entryPath, repo, entries);
        else if (*type == "file")
            entries.push_back({*entryPath, sizeField(object)});
    }
}

// The listing is completed before the first download, so n is fixed and the fractions only rise.
// Files go under target with the path the listing gave, not one shortened to the part below
// subdirectory.
void DownloadUtils::downloadRepoSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& target,
                                             const ProgressHandler& progress) {
    if (progress) progress({0.0, DownloadPhase::listing()});
    std::vector<ListingEntry> files;
    listDirectoryFiles(subdirectory, repo, files);
    const auto n = static_cast<std::int64_t>(files.size());
    logger().info("Found " + std::to_string(n) + " files in " + subdirectory);
    // With no files the loop never runs, so this call has to report 1.0 itself.
    if (progress) progress({n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n)});
    for (std::int64_t i = 0; i < n; ++i) {
        const ListingEntry& file = files[static_cast<size_t>(i)];
        const fs::path destination = target / file.path;
        // Uses i + 1 because it runs after file i is done: the third of 8 files reports 3/8 =
        // 0.375.
        auto report = [&] {
            if (progress)
                progress({static_cast<double>(i + 1) / static_cast<double>(n), DownloadPhase::downloading(i + 1, n)});
        };
        // A file already in place counts as done and still moves progress on, which lets a
        // repeated call continue after an interrupted one.
        if (somethingAt(destination)) {
            report();
            continue;
        }
        fs::create_directories(destination.parent_path());
        // Only an exact 0 takes the shortcut; the default size of -1 goes through fetchFile.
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

// Returns the body of the first successful response. Network errors and unsuccessful statuses are
// retried; a cancellation or an exception of another type leaves at once.
std::string DownloadUtils::fetchWithRetry(const std::string& url, const std::string& path, int attempts,
                                          double baseDelaySeconds, const Sleeper& sleeper, const std::stop_token& stop) {
    if (attempts < 1) throw std::invalid_argument("fetchWithRetry needs at least one attempt");
    // The negated comparison also rejects NaN. The last wait uses 2^(attempts-2), half the factor
    // tested here, so it stays below 9e18 ns and fits the signed 64-bit count.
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
        // The last failure is rethrown without a wait, with its original type.
        if (attempt >= attempts) std::rethrow_exception(error);
        // A base of 2 seconds waits 2, 4 and 8 seconds after tries 1, 2 and 3.
        const double delay = baseDelaySeconds * std::ldexp(1.0, attempt - 1);
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", delay);
        logger().warning("Download attempt " + std::to_string(attempt) + " for " + path + " failed: " + platform::exceptionText(error, "Unknown error") +
                         ". Retrying in " + text + "s.");
        const auto nanoseconds = std::chrono::nanoseconds(static_cast<std::int64_t>(delay * 1e9));
        // A supplied sleeper replaces the built-in wait and has to throw to stop the loop; the
        // built-in one signals a stop by returning false.
        if (sleeper) {
            sleeper(nanoseconds, stop);
        } else if (!platform::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(nanoseconds), stop)) {
            throw platform::CancellationError();
        }
    }
}

// Makes a single try and does not look at the status, which is left to the caller.
platform::HttpResponse DownloadUtils::fetchData(const std::string& url) { return sharedSession().send(makeRequest(url)); }

void DownloadUtils::clearCache(Repo repo, const fs::path& modelsDirectory) {
    std::error_code ec;
    // With the error_code overload a missing folder is no error, and a failed deletion is not
    // reported.
    fs::remove_all(modelsDirectory / repo.folderName(), ec);
}

void DownloadUtils::clearAllModelCaches() {
    std::error_code ec;
    // The try also covers the directory lookup, so an exception there does not keep the cache
    // under HOME from being cleared.
    try {
        fs::remove_all(MLModelConfigurationUtils::applicationSupportDirectory() / "Sonexa" / "Models", ec);
    } catch (const std::exception&) {
    }
    // An empty HOME would give a path relative to the working directory, hence the second test.
    if (const char* home = std::getenv("HOME"); home && *home) fs::remove_all(fs::path(home) / ".cache" / "sonexa" / "Models", ec);
    logger().info("All model caches cleared");
}

} // namespace sonexa
