#include "conversion/fetch/CheckpointFetch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "conversion/fetch/CheckpointSizeBound.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/net/NetError.h"
#include "conversion/common/LockFile.h"
#include "conversion/common/OutputError.h"

namespace fs = std::filesystem;

namespace parlora {

namespace {

// Below this much free space a failed write is taken for a full disk.
constexpr std::uintmax_t lowSpaceBytes = 64ull << 20;
constexpr const char* fetchingMarker = ".parlora-fetching";

// The code is the writer's own reason, read before its partial file went and freed its space; a file
// the system will not let grow (a size limit) is as full as a disk to the user.
bool diskFull(const fs::path& folder, std::error_code code = {}) {
    if (code == std::errc::no_space_on_device || code == std::errc::file_too_large ||
        (code.category() == std::generic_category() && code.value() == EDQUOT))
        return true;
    std::error_code error;
    const auto space = fs::space(folder, error);
    return !error && space.available < lowSpaceBytes;
}

// The nearest folder that exists, for asking how much space is left.
fs::path existingFolder(fs::path folder) {
    std::error_code error;
    while (!folder.empty() && !fs::is_directory(folder, error) && folder != folder.parent_path()) folder = folder.parent_path();
    return folder;
}

std::set<std::string> fetchedByKilledInstall(const fs::path& marker, const std::vector<std::string>& files) {
    std::set<std::string> names;
    std::ifstream stream(marker);
    // Only the checkpoint's own names: the marker never makes anything else removable.
    for (std::string line; std::getline(stream, line);)
        if (std::find(files.begin(), files.end(), line) != files.end()) names.insert(line);
    return names;
}

void writeFetchingMarker(const fs::path& marker, const std::vector<std::string>& files, const std::set<std::string>& present) {
    std::error_code error;
    fs::create_directories(marker.parent_path(), error);
    std::ofstream stream(marker, std::ios::trunc);
    for (const std::string& file : files)
        if (!present.count(file)) stream << file << "\n";
}

// The repository client downloads into "<name>.part-<pid>-..."; one whose process is gone was killed.
void removeDeadPartialDownloads(const fs::path& snapshot) {
    std::error_code error;
    std::vector<fs::path> dead;
    for (const auto& entry : fs::directory_iterator(snapshot, error)) {
        const std::string name = entry.path().filename().string();
        const auto at = name.find(".part-");
        if (at == std::string::npos) continue;
        const std::string rest = name.substr(at + 6);
        char* end = nullptr;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        if (end == rest.c_str() || *end != '-' || pid <= 0) continue;
        if (pid > std::numeric_limits<pid_t>::max() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
            dead.push_back(entry.path());
    }
    for (const fs::path& file : dead) fs::remove(file, error);
}

// A placement or fetch another program holds.
bool heldElsewhere(std::error_code code) {
    return code == std::errc::resource_unavailable_try_again || code == std::errc::device_or_resource_busy;
}

fs::path fetchLockPath(const fs::path& snapshot) {
    return snapshot.parent_path() / ("." + snapshot.filename().string() + ".fetch-lock");
}

// The lock's descriptor. The holder removes the lock file before it lets go, so a lock taken on a file
// no longer at the path guards nothing: it is dropped and the file at the path taken instead.
int takeFetchLock(const fs::path& snapshot, const std::string& repository) {
    using Kind = ModelInstallError::Kind;
    const fs::path path = fetchLockPath(snapshot);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        const int descriptor = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            // The folder may have gone with a holder that just let go; make it again.
            if (errno == ENOENT) continue;
            throw ModelInstallError(Kind::failed, "cannot open " + path.string() + ": " + std::strerror(errno));
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            ::close(descriptor);
            if (reason == EWOULDBLOCK)
                throw ModelInstallError(Kind::installedElsewhere, "another program is fetching " + repository, repository);
            throw ModelInstallError(Kind::failed, "cannot lock " + path.string() + ": " + std::strerror(reason));
        }
        struct stat locked {}, named {};
        if (::fstat(descriptor, &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_ino == named.st_ino &&
            locked.st_dev == named.st_dev)
            return descriptor;
        ::close(descriptor);
    }
    throw ModelInstallError(Kind::installedElsewhere, "another program is fetching " + repository, repository);
}

// The client's options for fetching `repository`: a file the hub lists without a size is taken only as
// far as the checkpoint of the model the repository claims to hold can reach, and its rate is judged
// against that, so that a transfer without any length can neither fill the disk nor creep on for ever.
vantor::ModelRepositoryClient::Options boundedTo(vantor::ModelRepositoryClient::Options options,
                                                 const std::string& repository) {
    if (const auto largest = largestCheckpointBytes(repository)) {
        const auto bound = static_cast<std::int64_t>(*largest);
        options.maxSnapshotBytes = options.maxSnapshotBytes ? std::min(*options.maxSnapshotBytes, bound) : bound;
    }
    return options;
}

// Empty folders from `folder` up to the client's "models" folder.
void removeEmptyFolders(fs::path folder) {
    std::error_code ignored;
    for (; folder.filename() != "models" && folder.has_parent_path(); folder = folder.parent_path())
        if (!fs::remove(folder, ignored)) break;
}

} // namespace

vantor::ModelRepositoryClient::Options CheckpointFetch::clientOptions(const ModelHubOptions& hub, std::string endpoint,
                                                                      std::optional<std::string> token,
                                                                      std::stop_token stop) {
    vantor::ModelRepositoryClient::Options options;
    options.downloadBase = hub.downloadBase;
    options.endpoint = hub.endpoint ? *hub.endpoint : std::move(endpoint);
    options.token = hub.token ? hub.token : std::move(token);
    options.offline = hub.offline;
    options.httpClient = hub.httpClient;
    options.stop = std::move(stop);
    return options;
}

bool CheckpointFetch::atWork(const ModelHubOptions& hub, const std::string& repository) {
    const vantor::ModelRepositoryClient client(clientOptions(hub, {}, {}, {}));
    return convertwhisper::lockFileHeld(fetchLockPath(client.localRepoLocation(repository)));
}

CheckpointFetch::CheckpointFetch(const vantor::ModelRepositoryClient::Options& client, std::string repository,
                                 std::vector<std::string> files)
    : client_(boundedTo(client, repository)), repository_(std::move(repository)), files_(std::move(files)),
      snapshot_(client_.localRepoLocation(repository_)), lock_(takeFetchLock(snapshot_, repository_)) {
    const fs::path marker = snapshot_ / fetchingMarker;
    const std::set<std::string> leftByKilled = fetchedByKilledInstall(marker, files_);
    removeDeadPartialDownloads(snapshot_);
    for (const std::string& file : files_)
        if (std::error_code error; !leftByKilled.count(file) && fs::exists(snapshot_ / file, error)) present_.insert(file);
    writeFetchingMarker(marker, files_, present_);
}

CheckpointFetch::~CheckpointFetch() {
    removeFetched();
    // Still held, so nobody else uses the lock file; none is left behind, nor the folder it was in.
    ::unlink(fetchLockPath(snapshot_).c_str());
    ::close(lock_);
    removeEmptyFolders(snapshot_.parent_path());
}

fs::path CheckpointFetch::fetch(const Progress& progress) const {
    const auto largest = largestCheckpointBytes(repository_);
    return client_.snapshot(repository_, "main", files_, [&](const vantor::Progress& step) {
        // The first report carries the listing's sizes and comes before any file is fetched.
        if (largest && step.totalUnitCount > 0 && static_cast<std::uint64_t>(step.totalUnitCount) > *largest)
            throw ModelInstallError(ModelInstallError::Kind::serverError,
                                    repository_ + " lists " + std::to_string(step.totalUnitCount >> 20) +
                                        " MB for the checkpoint, far more than its model can take (at most " +
                                        std::to_string(*largest >> 20) + " MB); nothing of it is fetched",
                                    repository_);
        if (progress)
            progress(step.fractionCompleted(),
                     step.isIndeterminate() ? std::optional<std::int64_t>(step.receivedUnitCount()) : std::nullopt);
    });
}

void CheckpointFetch::removeFetched() const {
    std::error_code ignored;
    for (const std::string& file : files_)
        if (!present_.count(file)) fs::remove(snapshot_ / file, ignored);
    fs::remove(snapshot_ / fetchingMarker, ignored);
    removeEmptyFolders(snapshot_);
}

std::pair<ModelInstallError::Kind, std::string> installFailure(const std::exception_ptr& failure, const std::stop_token& stop,
                                                               const fs::path& snapshot, const fs::path& target) {
    using Kind = ModelInstallError::Kind;
    try {
        std::rethrow_exception(failure);
    } catch (const ModelInstallError& error) {
        return {error.kind(), error.what()};
    } catch (const platform::CancellationError&) {
        return {Kind::cancelled, "cancelled"};
    } catch (const platform::NetError& error) {
        if (error.kind() == platform::NetError::Kind::cancelled || stop.stop_requested()) return {Kind::cancelled, "cancelled"};
        using NetKind = platform::NetError::Kind;
        switch (error.kind()) {
        case NetKind::file:
            return {diskFull(existingFolder(snapshot), error.code()) ? Kind::noSpace : Kind::failed, error.what()};
        case NetKind::invalidURL: return {Kind::failed, error.what()};
        case NetKind::tooLarge: return {Kind::serverError, error.what()};
        case NetKind::interrupted: return {Kind::interrupted, error.what()};
        case NetKind::tooSlow: return {Kind::tooSlow, error.what()};
        case NetKind::timeout:
        case NetKind::cannotConnect:
        case NetKind::transport:
        case NetKind::cancelled: return {Kind::noConnection, error.what()};
        }
        return {Kind::noConnection, error.what()};
    } catch (const vantor::ModelRepositoryError& error) {
        using RepoKind = vantor::ModelRepositoryError::Kind;
        switch (error.kind()) {
        case RepoKind::offline: return {Kind::noConnection, error.what()};
        case RepoKind::fileSystem:
            return {diskFull(existingFolder(snapshot)) ? Kind::noSpace : Kind::failed, error.what()};
        case RepoKind::htmlResponse:
        case RepoKind::invalidResponse: return {Kind::serverError, error.what()};
        case RepoKind::httpStatus: break;
        }
        const int status = error.status();
        if (status == 401 || status == 403) return {Kind::accessDenied, error.what()};
        if (status == 429 || status == 503) return {Kind::serverBusy, error.what()};
        if (status >= 500) return {Kind::serverError, error.what()};
        return {Kind::unavailable, error.what()};
    } catch (const convertwhisper::OutputError& error) {
        if (heldElsewhere(error.code())) return {Kind::installedElsewhere, error.what()};
        return {diskFull(existingFolder(target), error.code()) ? Kind::noSpace : Kind::failed, error.what()};
    } catch (const fs::filesystem_error& error) {
        return {diskFull(existingFolder(target), error.code()) ? Kind::noSpace : Kind::failed, error.what()};
    } catch (const std::exception& error) {
        return {Kind::failed, error.what()};
    } catch (...) {
        return {Kind::failed, "unknown error"};
    }
}

} // namespace parlora
