/*
 * Installs a Whisper model by fetching its checkpoint from the model hub and converting it into
 * the target folder. install maps the name to a repository, fetches, checks the required files and
 * converts, asking one space guard before and during both halves. Failures leave it as a
 * ModelInstallError or as the guard's own error. Around an install, installingElsewhere tells
 * whether another is at work, and setAside moves away a folder that does not load.
 */
#include "app/services/speech/WhisperModelInstaller.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "conversion/fetch/CheckpointFetch.h"
#include "app/services/speech/InstallSpaceGuard.h"
#include "engine/core/Constants.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/log/Log.h"
#include "conversion/common/FolderPlacement.h"
#include "conversion/whisper/WhisperConverter.h"

namespace fs = std::filesystem;

namespace parlora {

namespace {

constexpr const char* prefix = "openai_whisper-";
// Half the download reports 0.6 × 0.5 = 0.3; half the conversion reports 0.6 + 0.4 × 0.5 = 0.8.
constexpr double downloadShare = 0.6;

std::optional<std::string> environment(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value) return std::string(value);
    return std::nullopt;
}

} // namespace

std::optional<std::string> WhisperModelInstaller::hubRepository(const std::string& modelName) {
    // The prefix alone names no size and is refused. From "openai_whisper-base" its 15 characters
    // are cut, which leaves "base".
    if (!modelName.starts_with(prefix) || modelName.size() == std::string_view(prefix).size()) return std::nullopt;
    const std::string size = modelName.substr(std::string_view(prefix).size());
    // The size becomes part of a repository name, so one with a slash or two dots, such as "../x",
    // could lead elsewhere and counts as no model.
    if (size.find('/') != std::string::npos || size.find("..") != std::string::npos) return std::nullopt;
    return "openai/whisper-" + size;
}

const std::vector<std::string>& WhisperModelInstaller::hubFiles() {
    static const std::vector<std::string> files{"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json",
                                                "generation_config.json"};
    return files;
}

void WhisperModelInstaller::setAside(const fs::path& target, const std::string& reason) {
    try {
        if (convertwhisper::FolderPlacement::setAside(target))
            platform::Log::parlora("Whisper: " + target.string() + " does not load (" + reason + "); set aside, the next attempt installs it afresh",
                                   platform::LogLevel::error);
    } catch (const std::exception& error) {
        platform::Log::parlora("Whisper: cannot set " + target.string() + " aside: " + error.what(), platform::LogLevel::error);
    }
}

bool WhisperModelInstaller::installingElsewhere(const std::string& modelName, const fs::path& target) const {
    if (convertwhisper::FolderPlacement::atWork(target)) return true;
    // A name without a repository can have no fetch, so for it the target alone decides.
    const auto repo = hubRepository(modelName);
    return repo && CheckpointFetch::atWork(options_, *repo);
}

void WhisperModelInstaller::install(const std::string& modelName, const fs::path& target, std::stop_token stop,
                                    const ProgressHandler& progress) const {
    using Kind = ModelInstallError::Kind;
    const auto repo = hubRepository(modelName);
    if (!repo) throw ModelInstallError(Kind::unavailable, "\"" + modelName + "\" is no Whisper model of the model hub");

    // Stops the download or the conversion before either takes the space kept for recordings.
    InstallSpaceGuard space(options_.reserveBytes.value_or(InstallSpaceGuard::recordingReserveBytes),
                            options_.recordingsFolder.value_or(InstallSpaceGuard::defaultRecordingsFolder()), stop);
    // The client gets the guard's token and not `stop`, so that a refusal for lack of space can
    // end the download as well as the caller can.
    const auto client = CheckpointFetch::clientOptions(
        options_,
        environment({"REGISTRY_URL", "MODEL_REGISTRY_URL"}).value_or(std::string(auralex::Constants::modelHubEndpoint)),
        environment({"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}), space.token());
    // Removes what it fetched when it goes, whatever the outcome.
    const CheckpointFetch checkpoint(client, *repo, hubFiles());

    const auto report = [&](double fraction, std::optional<std::int64_t> receivedBytes = std::nullopt) {
        if (progress) progress({std::min(1.0, std::max(0.0, fraction)), receivedBytes});
    };
    try {
        report(0);
        platform::Log::parlora("Whisper: fetching " + *repo + " for " + modelName);
        if (!space.check(checkpoint.snapshot())) throw space.error();
        const fs::path folder = checkpoint.fetch([&](double fraction, std::optional<std::int64_t> received) {
            // The answer is not used here: a refusal reaches the fetch through the guard's token.
            space.check(checkpoint.snapshot());
            report(downloadShare * fraction, received);
        });
        platform::throwIfCancelled(space.token());
        // A file that cannot be examined counts as missing, because this form of is_regular_file
        // returns false instead of throwing.
        for (const char* required : {"config.json", "model.safetensors", "tokenizer.json"})
            if (std::error_code error; !fs::is_regular_file(folder / required, error))
                throw ModelInstallError(Kind::unavailable, *repo + " offers no " + required);
        report(downloadShare);
        // The converted model takes about as much as the checkpoint: its weights, converted, and the
        // tokenizer and configuration files copied beside them.
        std::uintmax_t weights = 0, besides = 0;
        for (const std::string& file : hubFiles()) {
            std::error_code unknown;
            const std::uintmax_t size = fs::file_size(folder / file, unknown);
            // On an error file_size returns the largest number of its type, which would spoil the
            // sum; a file that is not there adds nothing instead.
            if (!unknown) (file == "model.safetensors" ? weights : besides) += size;
        }
        // The parent is asked because the target itself appears only once the conversion is
        // complete.
        if (!space.check(target.parent_path(), weights + besides)) throw space.error();
        convertwhisper::WhisperConverter::Options conversion;
        conversion.stop = space.token();
        conversion.progress = [&](double fraction) {
            // What is still to be written: with weights of 1000 MB and 4 MB besides, a fraction of
            // 0.25 leaves 750 + 4 = 754 MB. From 1 on it is 0, which also keeps a negative product
            // from being converted to an unsigned number.
            const std::uintmax_t left = fraction < 1 ? std::uintmax_t((1 - fraction) * double(weights)) + besides : 0;
            space.check(target.parent_path(), left);
            report(downloadShare + (1 - downloadShare) * fraction);
        };
        convertwhisper::WhisperConverter::convert(folder, target, conversion);
        // The converter's last report comes after the folder is in place: a check that failed there
        // takes it out again rather than leave it in the space kept for recordings.
        if (space.refused()) {
            // A removal that fails is passed over, so that the caller still gets the space error
            // as the reason.
            std::error_code ignored;
            fs::remove_all(target, ignored);
            throw space.error();
        }
        platform::Log::parlora("Whisper: " + modelName + " converted into " + target.string());
    } catch (const convertwhisper::CheckpointError& error) {
        platform::Log::parlora("Whisper: installing " + modelName + " failed: " + error.what(), platform::LogLevel::error);
        throw ModelInstallError(Kind::damagedDownload, error.what());
    } catch (...) {
        // Asked first, because a stop by the guard can look like a cancellation, although the
        // caller asked for none.
        if (space.refused()) {
            platform::Log::parlora("Whisper: installing " + modelName + " stopped: the disk is kept for recordings",
                                   platform::LogLevel::error);
            throw space.error();
        }
        // The failure is judged by the caller's own `stop`, not by the guard's token.
        const auto [kind, message] = installFailure(std::current_exception(), stop, checkpoint.snapshot(), target);
        platform::Log::parlora("Whisper: installing " + modelName + " failed: " + message, platform::LogLevel::error);
        throw ModelInstallError(kind, message);
    }
}

} // namespace parlora
