#include "app/services/speech/WhisperModelInstaller.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/core/Constants.h"
#include "engine/support/ModelRepositoryClient.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/log/Log.h"
#include "platform/net/NetError.h"
#include "tools/convert-whisper/WhisperConverter.h"

namespace fs = std::filesystem;

namespace parlora {

namespace {

constexpr const char* prefix = "openai_whisper-";
constexpr double downloadShare = 0.6;
// Below this much free space a failed write is taken for a full disk.
constexpr std::uintmax_t lowSpaceBytes = 64ull << 20;

std::optional<std::string> environment(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value) return std::string(value);
    return std::nullopt;
}

bool diskFull(const fs::path& folder, std::error_code code = {}) {
    if (code == std::errc::no_space_on_device || code.value() == EDQUOT) return true;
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

// Beside the checkpoint files in the snapshot: one name a line of the files an install is fetching.
constexpr const char* fetchingMarker = ".parlora-fetching";

std::set<std::string> fetchedByKilledInstall(const fs::path& marker) {
    std::set<std::string> names;
    std::ifstream stream(marker);
    const auto& files = WhisperModelInstaller::hubFiles();
    // Only the checkpoint's own names: the marker never makes anything else removable.
    for (std::string line; std::getline(stream, line);)
        if (std::find(files.begin(), files.end(), line) != files.end()) names.insert(line);
    return names;
}

void writeFetchingMarker(const fs::path& marker, const std::set<std::string>& present) {
    std::error_code error;
    fs::create_directories(marker.parent_path(), error);
    std::ofstream stream(marker, std::ios::trunc);
    for (const std::string& file : WhisperModelInstaller::hubFiles())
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

} // namespace

std::optional<std::string> WhisperModelInstaller::hubRepository(const std::string& modelName) {
    if (!modelName.starts_with(prefix) || modelName.size() == std::string_view(prefix).size()) return std::nullopt;
    const std::string size = modelName.substr(std::string_view(prefix).size());
    if (size.find('/') != std::string::npos || size.find("..") != std::string::npos) return std::nullopt;
    return "openai/whisper-" + size;
}

const std::vector<std::string>& WhisperModelInstaller::hubFiles() {
    static const std::vector<std::string> files{"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json",
                                                "generation_config.json"};
    return files;
}

void WhisperModelInstaller::install(const std::string& modelName, const fs::path& target, std::stop_token stop,
                                    const ProgressHandler& progress) const {
    using Kind = ModelInstallError::Kind;
    const auto repo = hubRepository(modelName);
    if (!repo) throw ModelInstallError(Kind::unavailable, "\"" + modelName + "\" is no Whisper model of the model hub");

    vantor::ModelRepositoryClient::Options clientOptions;
    clientOptions.downloadBase = options_.downloadBase;
    clientOptions.endpoint = options_.endpoint ? *options_.endpoint
                                               : environment({"REGISTRY_URL", "MODEL_REGISTRY_URL"})
                                                     .value_or(std::string(auralex::Constants::modelHubEndpoint));
    clientOptions.token = options_.token ? options_.token
                                         : environment({"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"});
    clientOptions.offline = options_.offline;
    clientOptions.httpClient = options_.httpClient;
    clientOptions.stop = stop;
    const vantor::ModelRepositoryClient client(clientOptions);

    // What the snapshot held before is someone's own copy and stays; what this install adds goes.
    // A marker names what an install is fetching, so that the files a killed install left are not
    // taken for someone's own next time, and go too.
    const fs::path snapshot = client.localRepoLocation(*repo);
    const fs::path marker = snapshot / fetchingMarker;
    const std::set<std::string> leftByKilled = fetchedByKilledInstall(marker);
    removeDeadPartialDownloads(snapshot);
    std::set<std::string> present;
    for (const std::string& file : hubFiles())
        if (std::error_code error; !leftByKilled.count(file) && fs::exists(snapshot / file, error)) present.insert(file);
    writeFetchingMarker(marker, present);
    const auto removeFetched = [&] {
        std::error_code ignored;
        for (const std::string& file : hubFiles())
            if (!present.count(file)) fs::remove(snapshot / file, ignored);
        fs::remove(marker, ignored);
        // Empty folders of the snapshot path up to the client's "models" folder.
        for (fs::path folder = snapshot; folder.filename() != "models" && folder.has_parent_path(); folder = folder.parent_path())
            if (!fs::remove(folder, ignored)) break;
    };

    const auto report = [&](double fraction) {
        if (progress) progress(std::min(1.0, std::max(0.0, fraction)));
    };
    try {
        report(0);
        platform::Log::parlora("Whisper: fetching " + *repo + " for " + modelName);
        const fs::path folder = client.snapshot(*repo, "main", hubFiles(), [&](const vantor::Progress& step) {
            report(downloadShare * step.fractionCompleted());
        });
        platform::throwIfCancelled(stop);
        for (const char* required : {"config.json", "model.safetensors", "tokenizer.json"})
            if (std::error_code error; !fs::is_regular_file(folder / required, error))
                throw ModelInstallError(Kind::unavailable, *repo + " offers no " + required);
        report(downloadShare);
        convertwhisper::WhisperConverter::Options conversion;
        conversion.stop = stop;
        conversion.progress = [&](double fraction) { report(downloadShare + (1 - downloadShare) * fraction); };
        convertwhisper::WhisperConverter::convert(folder, target, conversion);
        removeFetched();
        platform::Log::parlora("Whisper: " + modelName + " converted into " + target.string());
    } catch (...) {
        removeFetched();
        const auto kindOf = [&]() -> std::pair<Kind, std::string> {
            try {
                throw;
            } catch (const ModelInstallError& error) {
                return {error.kind(), error.what()};
            } catch (const platform::CancellationError& error) {
                return {Kind::cancelled, "cancelled"};
            } catch (const platform::NetError& error) {
                if (error.kind() == platform::NetError::Kind::cancelled || stop.stop_requested())
                    return {Kind::cancelled, "cancelled"};
                if (error.kind() == platform::NetError::Kind::file)
                    return {diskFull(existingFolder(snapshot)) ? Kind::noSpace : Kind::failed, error.what()};
                if (error.kind() == platform::NetError::Kind::invalidURL) return {Kind::failed, error.what()};
                return {Kind::noConnection, error.what()};
            } catch (const vantor::ModelRepositoryError& error) {
                using RepoKind = vantor::ModelRepositoryError::Kind;
                if (error.kind() == RepoKind::offline) return {Kind::noConnection, error.what()};
                if (error.kind() == RepoKind::fileSystem)
                    return {diskFull(existingFolder(snapshot)) ? Kind::noSpace : Kind::failed, error.what()};
                return {Kind::unavailable, error.what()};
            } catch (const convertwhisper::CheckpointError& error) {
                return {Kind::damagedDownload, error.what()};
            } catch (const convertwhisper::OutputError& error) {
                return {diskFull(existingFolder(target), error.code()) ? Kind::noSpace : Kind::failed, error.what()};
            } catch (const fs::filesystem_error& error) {
                return {diskFull(existingFolder(target), error.code()) ? Kind::noSpace : Kind::failed, error.what()};
            } catch (const std::exception& error) {
                return {Kind::failed, error.what()};
            }
        };
        const auto [kind, message] = kindOf();
        platform::Log::parlora("Whisper: installing " + modelName + " failed: " + message, platform::LogLevel::error);
        throw ModelInstallError(kind, message);
    }
}

} // namespace parlora
