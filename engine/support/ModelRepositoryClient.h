#pragma once

#include <chrono>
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
#include "engine/support/RepositoryListing.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpRequest.h"

namespace vantor {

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
// A host is never trusted to end what it sends: a listing answer, the folders a listing enters and
// the entries it collects are bounded, a folder counts only entries below itself, a file must be
// as long as its listing says (NetError tooLarge or interrupted otherwise), a file listed without
// a size is taken up to a bound, and a transfer that stops making progress gives up (NetError
// timeout).
// Thread rule: a client holds only its options; any number of threads may use one at once.
class ModelRepositoryClient {
public:
    struct Options {
        // Folder under which snapshots live; absent: defaultDownloadBase().
        std::optional<std::filesystem::path> downloadBase;
        // Access token; absent or empty sends no Authorization header.
        std::optional<std::string> token;
        // The public hub's address stands for the configured registry (registryEndpoint()), so that
        // a mirror set for the program is the only host any default or fall-back ever asks.
        std::string endpoint = std::string(publicHubEndpoint);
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
        // Bounds of one listing (every folder it enters together): ModelRepositoryError
        // (invalidResponse) past them. The hub's own repositories stay far below.
        int maxListingDepth = 16;
        std::int64_t maxListingEntries = 20000;
        std::int64_t maxListingAnswerBytes = std::int64_t{16} << 20;
        // The most taken of a file the listing gives no size for.
        std::int64_t maxUnsizedFileBytes = std::int64_t{8} << 30;
        // The most the matching files of one snapshot can take together, where the caller knows it
        // from the model the repository holds; absent: not known. A file listed without a size is
        // then taken only up to what the listed sizes (and the unsized files before it) leave, and
        // its transfer is judged for its rate against that as against a listed size
        // (platform::HttpRequest::lengthBound).
        std::optional<std::int64_t> maxSnapshotBytes;
    };

    static constexpr std::string_view publicHubEndpoint = "https://huggingface.co";
    // How long a transfer may go without progress when the HTTP client sets no stall time of its own.
    static constexpr std::chrono::milliseconds defaultStallTimeout{60000};

    // REGISTRY_URL, else MODEL_REGISTRY_URL (empty ones passed over), else the public hub.
    static std::string registryEndpoint();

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
    // A GET of the address with the Authorization header when a token is set and not empty, and
    // defaultStallTimeout unless the HTTP client has a stall time of its own.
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
    // there with the listed size are kept. Progress counts bytes: those of files listed without a
    // size apart (unsizedCompletedUnitCount), as they arrive. Offline (or, with the offline
    // switch absent, when the host cannot be reached) the snapshot must already hold a matching
    // file, else ModelRepositoryError (offline).
    std::filesystem::path snapshot(const std::string& repo, const std::string& revision,
                                   const std::vector<std::string>& globs,
                                   const ProgressCallback& progress = {}) const;

    // Fetches one file to `destination` (creating its folder). Byte progress: written, expected.
    // `listedSize` (-1: unknown) is the length the body must have; without one, `unsizedBound` is
    // the most it can be (see Options::maxSnapshotBytes).
    void downloadFile(const std::string& repo, const std::string& revision, const std::string& path,
                      const std::filesystem::path& destination,
                      const platform::HttpClient::ProgressHandler& onProgress = {},
                      std::int64_t listedSize = -1, std::optional<std::int64_t> unsizedBound = std::nullopt) const;

    // A JSON configuration file of a snapshot; ModelRepositoryError (fileSystem) when it cannot be
    // read or parsed.
    static nlohmann::json readConfiguration(const std::filesystem::path& file);

    // Percent-encodes everything but unreserved characters; with keepSlashes, "/" stays as it is.
    static std::string percentEncode(std::string_view text, bool keepSlashes);

private:
    const platform::HttpClient& http() const;
    std::vector<RepositoryEntry> localEntries(const std::string& repo, const std::vector<std::string>& globs) const;
    struct ListingCount {
        std::int64_t entries = 0;
    };
    void listInto(const std::string& repo, const std::string& revision, const std::string& path,
                  const std::vector<std::string>& globs, std::vector<RepositoryEntry>& found, int depth,
                  ListingCount& count) const;
    std::vector<RepositoryEntry> listAll(const std::string& repo, const std::string& revision,
                                         const std::vector<std::string>& globs) const;

    Options options_;
};

} // namespace vantor
