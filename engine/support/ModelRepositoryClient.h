#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/support/ModelRepositoryError.h"
#include "engine/support/Progress.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpRequest.h"

namespace vantor {

// One entry of a repository listing.
struct RepositoryEntry {
    std::string path; // from the repository root, "/"-separated
    std::string type; // "file" or "directory"
    std::int64_t size = -1; // bytes; -1 when the listing gives none

    bool isFile() const { return type == "file"; }
    bool operator==(const RepositoryEntry&) const = default;
};

// Client of a model repository host: lists a repository's files, fetches them into a local
// snapshot folder (<download base>/models/<repository id>) and works offline from that snapshot.
//
//   listing: <endpoint>/api/models/<repo>/tree/<revision>[/<path>]  (a JSON array of entries with
//            "path", "type" and "size"; one request per folder)
//   file:    <endpoint>/<repo>/resolve/<revision>/<path>
//
// Every path piece is percent-encoded. A bearer token is sent only when one is set and not empty.
// Files arrive in a temporary file and are moved into place, so an interrupted download never
// leaves a partial file under the final name. Transport failures are platform::NetError, HTTP and
// file failures ModelRepositoryError.
// Thread rule: a client holds only its options; any number of threads may use one at once.
class ModelRepositoryClient {
public:
    struct Options {
        // Folder under which snapshots live; absent: defaultDownloadBase().
        std::optional<std::filesystem::path> downloadBase;
        // Access token; absent or empty sends no Authorization header.
        std::optional<std::string> token;
        std::string endpoint = "https://huggingface.co";
        // Accepted for callers that ask for background transfers; transfers here always run in the
        // calling thread.
        bool useBackgroundSession = false;
        // true: only the local snapshot, no request at all. false: always the host. Absent: the host,
        // falling back to the local snapshot when the host cannot be reached.
        std::optional<bool> offline;
        // The HTTP client to use; absent: platform::HttpClient::shared().
        const platform::HttpClient* httpClient = nullptr;
        // A stop request ends the exchange at work with platform::NetError (cancelled).
        std::stop_token stop;
    };

    ModelRepositoryClient();
    explicit ModelRepositoryClient(Options options);

    const Options& options() const { return options_; }
    std::filesystem::path downloadBase() const;
    // $XDG_CACHE_HOME/parlora/model-repository, with ~/.cache for an unset XDG_CACHE_HOME.
    static std::filesystem::path defaultDownloadBase();

    // <download base>/models/<repo>.
    std::filesystem::path localRepoLocation(const std::string& repo) const;

    std::string treeURL(const std::string& repo, const std::string& revision, const std::string& path = {}) const;
    std::string fileURL(const std::string& repo, const std::string& revision, const std::string& path) const;
    // A GET of the address with the Authorization header when a token is set and not empty.
    platform::HttpRequest makeRequest(const std::string& url) const;

    // One folder's listing (one request). Throws ModelRepositoryError for a status outside 2xx, an
    // HTML page or a body that is not a JSON array.
    std::vector<RepositoryEntry> listFolder(const std::string& repo, const std::string& revision,
                                            const std::string& path = {}) const;
    // Every file whose path matches any of the globs (fnmatch without flags; no globs: every file),
    // entering only folders that can hold a match. Offline: the matching files of the local snapshot.
    std::vector<RepositoryEntry> listEntries(const std::string& repo, const std::string& revision,
                                             const std::vector<std::string>& globs) const;
    std::vector<std::string> listFiles(const std::string& repo, const std::string& revision,
                                       const std::vector<std::string>& globs) const;

    // Makes the matching files present in the local snapshot and returns its folder. Files already
    // there with the listed size are kept. Progress counts bytes. Offline (or, with the offline
    // switch absent, when the host cannot be reached) the snapshot must already hold a matching
    // file, else ModelRepositoryError (offline).
    std::filesystem::path snapshot(const std::string& repo, const std::string& revision,
                                   const std::vector<std::string>& globs,
                                   const ProgressCallback& progress = {}) const;

    // Fetches one file to `destination` (creating its folder). Byte progress: written, expected.
    void downloadFile(const std::string& repo, const std::string& revision, const std::string& path,
                      const std::filesystem::path& destination,
                      const platform::HttpClient::ProgressHandler& onProgress = {}) const;

    // A JSON configuration file of a snapshot; ModelRepositoryError (fileSystem) when it cannot be
    // read or parsed.
    static nlohmann::json readConfiguration(const std::filesystem::path& file);

    // Percent-encodes everything but unreserved characters; with keepSlashes, "/" stays as it is.
    static std::string percentEncode(std::string_view text, bool keepSlashes);

private:
    const platform::HttpClient& http() const;
    std::vector<RepositoryEntry> localEntries(const std::string& repo, const std::vector<std::string>& globs) const;
    void listInto(const std::string& repo, const std::string& revision, const std::string& path,
                  const std::vector<std::string>& globs, std::vector<RepositoryEntry>& found) const;

    Options options_;
};

} // namespace vantor
