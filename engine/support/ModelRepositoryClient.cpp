/*
 * Lists, downloads and locally finds the files of a model repository, selecting them by glob. A
 * listing walks the host's folder tree with one request per folder, and a snapshot takes that
 * listing and fetches the files that are not yet on disk at their listed size. The offline option
 * has three settings: true reads only the local copy, false insists on the host, and absent tries
 * the host first and falls back to matching local files when it can't be reached. Limits from the
 * options bound the listing's answer size, entry count and depth, as well as files listed without
 * a size.
 */
#include "engine/support/ModelRepositoryClient.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <fnmatch.h>

#include "platform/net/NetError.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vantor {

namespace {

bool matchesAny(const std::vector<std::string>& globs, const std::string& path) {
    if (globs.empty()) return true;
    return std::any_of(globs.begin(), globs.end(),
                       [&](const std::string& glob) { return fnmatch(glob.c_str(), path.c_str(), 0) == 0; });
}

// Whether a folder can hold a path that matches one of the globs: every match starts with the
// glob's text before its first wildcard.
bool mayHoldMatch(const std::vector<std::string>& globs, const std::string& folder) {
    if (globs.empty()) return true;
    const std::string prefixOfFolder = folder + "/";
    for (const auto& glob : globs) {
        // A backslash ends the fixed text too, because fnmatch reads it as an escape. A glob
        // without wildcards is fixed as a whole.
        std::string fixed = glob.substr(0, glob.find_first_of("*?[\\"));
        // The two tests cover folders above and below the fixed text. For "a/b/c*" the fixed text
        // is "a/b/c": folder "a" passes the first test, "a/b/cd" the second, and "x" neither. The
        // slash added to the folder keeps "a/bc" from passing for "a/b".
        if (fixed.starts_with(prefixOfFolder) || prefixOfFolder.starts_with(fixed)) return true;
    }
    return false;
}

bool isUnreachable(const platform::NetError& error) {
    // Only these two kinds let local files stand in for the host; other network errors go to the
    // caller.
    return error.kind() == platform::NetError::Kind::cannotConnect || error.kind() == platform::NetError::Kind::timeout;
}

// A partial download of the platform client ("<name>.part-<pid>-<n>") is never a snapshot file.
bool isPartialDownload(const std::string& name) { return name.find(".part-") != std::string::npos; }

} // namespace

ModelRepositoryClient::ModelRepositoryClient() : ModelRepositoryClient(Options{}) {}

ModelRepositoryClient::ModelRepositoryClient(Options options) : options_(std::move(options)) {
    while (options_.endpoint.ends_with("/")) options_.endpoint.pop_back();
    // Trailing slashes are removed first so that the public address compares equal with or without
    // them. Only that address gives way to the environment, an explicitly chosen host stays. The
    // environment's value may end in slashes itself, hence the second loop.
    if (options_.endpoint == publicHubEndpoint) options_.endpoint = registryEndpoint();
    while (options_.endpoint.ends_with("/")) options_.endpoint.pop_back();
}

std::string ModelRepositoryClient::registryEndpoint() {
    // The first name wins when both are set, and an empty value counts as unset.
    for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return std::string(publicHubEndpoint);
}

const platform::HttpClient& ModelRepositoryClient::http() const {
    return options_.httpClient ? *options_.httpClient : platform::HttpClient::shared();
}

fs::path ModelRepositoryClient::defaultDownloadBase() {
    // A relative XDG_CACHE_HOME is ignored, since it would make the folder depend on the working
    // directory. Without a usable HOME the base lies below "/tmp".
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return fs::path(cache) / "parlora" / "model-repository";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".cache" / "parlora" / "model-repository";
}

fs::path ModelRepositoryClient::downloadBase() const {
    return options_.downloadBase ? *options_.downloadBase : defaultDownloadBase();
}

fs::path ModelRepositoryClient::localRepoLocation(const std::string& repo) const {
    return downloadBase() / "models" / repo;
}

std::string ModelRepositoryClient::percentEncode(std::string_view text, bool keepSlashes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned because a negative char would be an invalid argument to isalnum
    // and a negative index into digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlashes && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high half of the byte comes first: a space, 0x20, becomes "%20". "a b/c" gives
            // "a%20b/c" when slashes are kept and "a%20b%2Fc" when not.
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

std::string ModelRepositoryClient::treeURL(const std::string& repo, const std::string& revision,
                                           const std::string& path) const {
    // The revision's slashes are encoded so that a branch such as "feature/x" stays one segment of
    // the URL, while those in the repository name and path still separate segments.
    std::string url = options_.endpoint + "/api/models/" + percentEncode(repo, true) + "/tree/" +
                      percentEncode(revision, false);
    if (!path.empty()) url += "/" + percentEncode(path, true);
    return url;
}

std::string ModelRepositoryClient::fileURL(const std::string& repo, const std::string& revision,
                                           const std::string& path) const {
    return options_.endpoint + "/" + percentEncode(repo, true) + "/resolve/" + percentEncode(revision, false) + "/" +
           percentEncode(path, true);
}

platform::HttpRequest ModelRepositoryClient::makeRequest(const std::string& url) const {
    auto request = platform::HttpRequest::get(url);
    if (options_.token && !options_.token->empty()) request.headers.set("Authorization", "Bearer " + *options_.token);
    request.stopToken = options_.stop;
    // The default applies only when the HTTP client sets no stall timeout of its own.
    if (http().options().stallTimeout.count() == 0) request.stallTimeout = defaultStallTimeout;
    return request;
}

std::vector<RepositoryEntry> ModelRepositoryClient::listFolder(const std::string& repo, const std::string& revision,
                                                               const std::string& path) const {
    const std::string url = treeURL(repo, revision, path);
    auto request = makeRequest(url);
    // Bounds the answer held in memory, since the whole listing is parsed from the response body.
    request.maxBodyBytes = options_.maxListingAnswerBytes;
    auto response = http().send(request);
    if (!response.isSuccess())
        throw ModelRepositoryError(ModelRepositoryError::Kind::httpStatus,
                                   "Listing " + repo + (path.empty() ? "" : "/" + path) + " failed with HTTP status " +
                                       std::to_string(response.status),
                                   response.status);
    return parseRepositoryListing(response.body, path, url, response.status);
}

void ModelRepositoryClient::listInto(const std::string& repo, const std::string& revision, const std::string& path,
                                     const std::vector<std::string>& globs, std::vector<RepositoryEntry>& found,
                                     int depth, ListingCount& count) const {
    for (auto& entry : listFolder(repo, revision, path)) {
        // The count is shared by the whole recursion, so the limit holds for the complete listing
        // and not per folder. Entries that match nothing count too; exactly maxListingEntries
        // entries still pass.
        if (++count.entries > options_.maxListingEntries)
            throw ModelRepositoryError(ModelRepositoryError::Kind::invalidResponse,
                                       "The listing of " + repo + " holds more than " +
                                           std::to_string(options_.maxListingEntries) + " entries");
        if (entry.type == "directory") {
            // Skipping here saves a request for each folder that can't match, and comes before the
            // depth check so that such a folder never fails the listing.
            if (!mayHoldMatch(globs, entry.path)) continue;
            // The repository root has depth 0. With a limit of 2, folders two levels down are
            // still listed, and a possibly matching folder inside them throws.
            if (depth >= options_.maxListingDepth)
                throw ModelRepositoryError(ModelRepositoryError::Kind::invalidResponse,
                                           "The listing of " + repo + " nests folders deeper than " +
                                               std::to_string(options_.maxListingDepth) + " at " + entry.path);
            listInto(repo, revision, entry.path, globs, found, depth + 1, count);
        } else if (entry.type == "file" && matchesAny(globs, entry.path)) {
            found.push_back(std::move(entry));
        }
    }
}

std::vector<RepositoryEntry> ModelRepositoryClient::listAll(const std::string& repo, const std::string& revision,
                                                            const std::vector<std::string>& globs) const {
    std::vector<RepositoryEntry> found;
    ListingCount count;
    listInto(repo, revision, "", globs, found, 0, count);
    return found;
}

std::vector<RepositoryEntry> ModelRepositoryClient::localEntries(const std::string& repo,
                                                                 const std::vector<std::string>& globs) const {
    std::vector<RepositoryEntry> entries;
    const fs::path root = localRepoLocation(repo);
    std::error_code error;
    // A missing root sets the error instead of throwing, so a repository never downloaded gives an
    // empty list.
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        std::error_code fileError;
        if (!walk->is_regular_file(fileError)) continue;
        // Paths are made relative to the repository with forward slashes, the form the globs and
        // the host's listing use.
        std::string relative = fs::relative(walk->path(), root, fileError).generic_string();
        if (fileError || isPartialDownload(walk->path().filename().string()) || !matchesAny(globs, relative)) continue;
        entries.push_back({relative, "file", static_cast<std::int64_t>(walk->file_size(fileError))});
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const RepositoryEntry& a, const RepositoryEntry& b) { return a.path < b.path; });
    return entries;
}

std::vector<RepositoryEntry> ModelRepositoryClient::listEntries(const std::string& repo, const std::string& revision,
                                                                const std::vector<std::string>& globs) const {
    if (options_.offline == true) return localEntries(repo, globs);
    try {
        return listAll(repo, revision, globs);
    } catch (const platform::NetError& error) {
        // An explicit false reaches this line as a set value and rethrows, so only an absent
        // setting may fall back. When nothing local matches, the caller gets the original network
        // error.
        if (options_.offline.has_value() || !isUnreachable(error)) throw;
        auto local = localEntries(repo, globs);
        if (local.empty()) throw;
        return local;
    }
}

std::vector<std::string> ModelRepositoryClient::listFiles(const std::string& repo, const std::string& revision,
                                                          const std::vector<std::string>& globs) const {
    std::vector<std::string> names;
    for (auto& entry : listEntries(repo, revision, globs)) names.push_back(std::move(entry.path));
    return names;
}

void ModelRepositoryClient::downloadFile(const std::string& repo, const std::string& revision,
                                         const std::string& path, const fs::path& destination,
                                         const platform::HttpClient::ProgressHandler& onProgress,
                                         std::int64_t listedSize, std::optional<std::int64_t> unsizedBound) const {
    std::error_code error;
    fs::create_directories(destination.parent_path(), error);
    if (error)
        throw ModelRepositoryError(ModelRepositoryError::Kind::fileSystem,
                                   "Cannot create folder " + destination.parent_path().string() + ": " + error.message());
    auto request = makeRequest(fileURL(repo, revision, path));
    // A known size becomes the expected body length. A negative one means the listing gave none,
    // so the general per-file cap and the caller's remaining allowance apply instead.
    if (listedSize >= 0) {
        request.expectedBodyBytes = listedSize;
    } else {
        request.maxBodyBytes = options_.maxUnsizedFileBytes;
        request.lengthBound = unsizedBound;
    }
    auto response = http().download(request, destination, onProgress);
    if (!response.isSuccess())
        throw ModelRepositoryError(ModelRepositoryError::Kind::httpStatus,
                                   "Downloading " + path + " from " + repo + " failed with HTTP status " +
                                       std::to_string(response.status),
                                   response.status);
}

fs::path ModelRepositoryClient::snapshot(const std::string& repo, const std::string& revision,
                                         const std::vector<std::string>& globs, const ProgressCallback& progress) const {
    const fs::path local = localRepoLocation(repo);
    // One matching local file is enough here; the copy is not checked for completeness, because
    // without the host there is no listing to compare it with.
    auto offlineSnapshot = [&]() {
        if (localEntries(repo, globs).empty())
            throw ModelRepositoryError(ModelRepositoryError::Kind::offline,
                                       "Offline: the local copy of " + repo + " holds no file matching the request");
        return local;
    };
    if (options_.offline == true) return offlineSnapshot();

    std::vector<RepositoryEntry> entries;
    try {
        entries = listAll(repo, revision, globs);
    } catch (const platform::NetError& error) {
        // The fallback covers the listing only. A connection lost during a file download reaches
        // the caller, and files already fetched stay on disk for the next call to find.
        if (options_.offline.has_value() || !isUnreachable(error)) throw;
        if (localEntries(repo, globs).empty()) throw;
        return local;
    }

    Progress state;
    for (const auto& entry : entries) {
        // Unsized files add nothing to the total. Sizes 100, -1 and 50 give 150, and the -1 also
        // sets the unsized counter to 0, which must hold a value before it is dereferenced below.
        state.totalUnitCount += std::max<std::int64_t>(entry.size, 0);
        if (entry.size < 0) state.unsizedCompletedUnitCount = 0;
    }
    if (progress) progress(state);
    // What the files listed without a size may take together, once the listed ones are counted.
    std::optional<std::int64_t> unsizedLeft;
    // With a limit of 1000 and 150 listed bytes, 850 remain for unsized files; the result stops at
    // 0 when the listed sizes exceed the limit. Without a limit the value stays absent.
    if (options_.maxSnapshotBytes) unsizedLeft = std::max<std::int64_t>(*options_.maxSnapshotBytes - state.totalUnitCount, 0);
    for (const auto& entry : entries) {
        const fs::path destination = local / entry.path;
        std::error_code error;
        // A file on disk is kept when its size equals the listed one, or when it merely exists if
        // no size was listed. A differing size leads to a new download.
        bool present = fs::is_regular_file(destination, error) &&
                       (entry.size < 0 || static_cast<std::int64_t>(fs::file_size(destination, error)) == entry.size);
        if (!present) {
            const std::int64_t before = state.completedUnitCount;
            platform::HttpClient::ProgressHandler onBytes;
            if (progress)
                onBytes = [&](std::int64_t written, std::int64_t) {
                    // Each report starts from a fresh copy because written is the file's running
                    // total; adding it to state would count the same bytes repeatedly. With 100
                    // bytes done before a 50-byte file, written 30 reports 130, and the cap keeps
                    // it from passing 150.
                    Progress now = state;
                    if (entry.size < 0) *now.unsizedCompletedUnitCount += written;
                    else now.completedUnitCount = before + std::min<std::int64_t>(written, entry.size);
                    progress(now);
                };
            downloadFile(repo, revision, entry.path, destination, onBytes, entry.size, unsizedLeft);
        }
        if (entry.size < 0) {
            // The size is read from disk, so an unsized file that was already present uses up the
            // allowance as well: 850 left and a file of 200 leaves 650 for the next.
            const auto taken = fs::file_size(destination, error);
            if (!error) {
                if (unsizedLeft) unsizedLeft = std::max<std::int64_t>(*unsizedLeft - static_cast<std::int64_t>(taken), 0);
                *state.unsizedCompletedUnitCount += static_cast<std::int64_t>(taken);
            }
        }
        // Files found on disk count in full like downloaded ones, so the completed count ends
        // equal to the total.
        state.completedUnitCount += std::max<std::int64_t>(entry.size, 0);
        if (progress) progress(state);
    }
    return local;
}

json ModelRepositoryClient::readConfiguration(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ModelRepositoryError(ModelRepositoryError::Kind::fileSystem, "Cannot read " + file.string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Invalid text comes back as a discarded value, which is turned into the same error kind as an
    // unreadable file.
    json parsed = platform::boundedjson::parseOrDiscarded(text);
    if (parsed.is_discarded())
        throw ModelRepositoryError(ModelRepositoryError::Kind::fileSystem, file.string() + " is not valid JSON");
    return parsed;
}

} // namespace vantor
