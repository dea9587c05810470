#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "conversion/fetch/ModelHubOptions.h"
#include "conversion/fetch/ModelInstallError.h"
#include "engine/support/ModelRepositoryClient.h"

namespace parlora {

// The checkpoint files of one published repository, fetched into the repository client's snapshot
// folder for one install and removed again when the install ends, whether it succeeded, failed or was
// cancelled. What the snapshot held before is someone's own copy and stays. A marker beside the files
// (".parlora-fetching", one name a line) names what an install is fetching, so that the files a killed
// install left are not taken for someone's own next time, and go too; so do partial downloads of
// processes that are gone. One fetch of a repository at a time, across programs: a lock file beside
// the snapshot (".<name>.fetch-lock") is held for the object's life, and a second fetch of the same
// repository is refused at once (ModelInstallError, installedElsewhere) rather than downloading the
// checkpoint again and removing the files the first is converting.
// Thread rule: one object per install; installs of different repositories may run at once.
class CheckpointFetch {
public:
    // `receivedBytes`: while a file listed without a size is part of the fetch, every byte received
    // so far (the fraction then leaves that file out); none while every size is known.
    using Progress = std::function<void(double fraction, std::optional<std::int64_t> receivedBytes)>;

    // The client's options for a hub: what `hub` leaves open comes from `endpoint` and `token`.
    static vantor::ModelRepositoryClient::Options clientOptions(const ModelHubOptions& hub, std::string endpoint,
                                                                std::optional<std::string> token, std::stop_token stop);

    // Takes the repository's lock, takes stock of the snapshot and clears what a killed install left;
    // nothing is fetched yet. Throws ModelInstallError (installedElsewhere) while another holds the
    // lock, (failed) when the lock cannot be made.
    CheckpointFetch(const vantor::ModelRepositoryClient::Options& client, std::string repository,
                    std::vector<std::string> files);
    // Removes what this install fetched.
    ~CheckpointFetch();
    CheckpointFetch(const CheckpointFetch&) = delete;
    CheckpointFetch& operator=(const CheckpointFetch&) = delete;

    // Whether a fetch of the repository into the hub's snapshot folder, of this program or another,
    // is at work now; a killed one's lock file left behind does not count.
    static bool atWork(const ModelHubOptions& hub, const std::string& repository);

    const std::string& repository() const { return repository_; }
    const std::filesystem::path& snapshot() const { return snapshot_; }
    // Makes the files present and returns the snapshot folder; progress runs from 0 to 1 over the bytes.
    // Throws the client's errors (platform::NetError, vantor::ModelRepositoryError), and ModelInstallError
    // (serverError) before fetching anything when the hub lists the files far larger than the model
    // the repository claims to hold can be (CheckpointSizeBound.h). A file listed without a size is
    // held to what that bound leaves of it: NetError (tooLarge) as soon as it passes it, and (tooSlow)
    // when at its rate it could not reach it in reasonable time.
    std::filesystem::path fetch(const Progress& progress = {}) const;
    // Removes the files this install fetched, the marker and the snapshot's folders left empty.
    void removeFetched() const;

private:
    vantor::ModelRepositoryClient client_;
    std::string repository_;
    std::vector<std::string> files_;
    std::filesystem::path snapshot_;
    std::set<std::string> present_;
    int lock_ = -1;
};

// The kind and message of an install that ended with `failure`. A 401 or 403 of the hub is accessDenied,
// a 429 or 503 serverBusy, another 5xx or an answer no hub gives (HTML, a broken, endless or too deep
// listing, a file longer than listed) serverError, a transfer that broke off or came short interrupted,
// a stall noConnection, a creep that could not finish in reasonable time tooSlow, a placement another
// program holds installedElsewhere. A failed write is a full
// disk when its code says so, else when `snapshot` or `target` has little space left.
std::pair<ModelInstallError::Kind, std::string> installFailure(const std::exception_ptr& failure, const std::stop_token& stop,
                                                               const std::filesystem::path& snapshot,
                                                               const std::filesystem::path& target);

} // namespace parlora
