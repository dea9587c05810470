/*
 * Turns two published checkpoints into model folders the diarizer can load. All the work runs
 * through install(): fetch both checkpoints, convert each into a partial folder, lift and check
 * the result, then place both. The table in contracts() ties the stages together, giving the
 * folder names, the repositories and the shapes a converted model must accept. A space guard
 * supplies the token handed to downloads and converters, so a short disk and a caller's stop end
 * the work by the same path. The catch block at the end tells the two apart and rethrows as a
 * ModelInstallError.
 */
#include "app/services/speech/DiarizerModelInstaller.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <memory>
#include <new>
#include <utility>

#include "conversion/fetch/CheckpointFetch.h"
#include "app/services/speech/InstallSpaceGuard.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/log/Log.h"
#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"
#include "conversion/common/FolderPlacement.h"
#include "conversion/whisper/WhisperConverter.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;

namespace parlora {

namespace {

using InstallKind = ModelInstallError::Kind;
using ContractShape = std::vector<std::int64_t>;

// The features the diarizer feeds and reads, with the shapes it uses.
struct ModelContract {
    // Used twice, as the name the converter must write inside the partial folder and as the final
    // name in the models folder.
    const char* folderName;
    const char* repository;
    // Each pair is a feature name and one concrete shape the loaded model's declared constraint
    // has to accept.
    std::vector<std::pair<const char*, ContractShape>> inputs;
    std::vector<std::pair<const char*, ContractShape>> outputs;
};

// Built once on first use. The two models meet at 589: the segmentation output has 589 steps, and
// the embedding model takes masks of the same length, three at a time beside three waveforms,
// giving three vectors of 256 values.
const std::vector<ModelContract>& contracts() {
    static const std::vector<ModelContract> all{
        {sonexa::ModelNames::Diarizer::segmentationFile, DiarizerModelInstaller::segmentationRepository,
         {{"audio", {1, 1, 160000}}}, {{"segments", {1, 589, 7}}}},
        {sonexa::ModelNames::Diarizer::embeddingFile, DiarizerModelInstaller::embeddingRepository,
         {{"waveform", {3, 160000}}, {"mask", {3, 589}}}, {{"embedding", {3, 256}}}},
    };
    return all;
}

// Shares of the whole progress: the two downloads by their usual sizes (about 6 MB and 27 MB), then
// the conversions.
constexpr double segmentationDownloadEnd = 0.1;
// A running total, not a share. The embedding download covers 0.1 to 0.6, so at half its bytes the
// report is 0.1 + 0.5 * 0.5 = 0.35.
constexpr double downloadEnd = 0.6;
constexpr double segmentationConversionEnd = 0.7;
// Short of 1 because the placements still follow; 1 is reported after the last of them.
constexpr double conversionEnd = 0.95;

// For error messages: {3, 589} becomes "[3,589]", and an empty shape "[]".
std::string contractShapeText(const ContractShape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
    return text + "]";
}

// A converted folder the diarizer could not run is refused before it replaces anything.
void checkContract(const fs::path& folder, const ModelContract& contract) {
    // A model that does not load throws MLError from here, which install() reports as a failed
    // conversion.
    const auto model = platform::MLModel::load(folder);
    const platform::MLModelDescription& description = model->modelDescription();
    const auto check = [&](const std::map<std::string, platform::MLFeatureDescription>& declared, const char* name,
                           const ContractShape& shape, const char* what) {
        const auto found = declared.find(name);
        // The order of the tests matters: the iterator is read only once the name is known to
        // exist, and the constraint only once the feature is known to be a multi-array.
        if (found == declared.end() || !found->second.multiArrayConstraint ||
            !found->second.multiArrayConstraint->accepts(shape))
            throw ModelInstallError(InstallKind::failed,
                                    std::string("the converted ") + contract.folderName + " declares no " + what + " \"" +
                                        name + "\" " + contractShapeText(shape),
                                    contract.repository);
    };
    for (const auto& [name, shape] : contract.inputs) check(description.inputDescriptionsByName, name, shape, "input");
    for (const auto& [name, shape] : contract.outputs) check(description.outputDescriptionsByName, name, shape, "output");
}

// The converter wrote "<partial>/<model>.mlmodelc"; the placement swaps in the partial folder itself,
// so the model's folder takes the partial's place. The intermediate name starts like the partial's, so
// a placement that finds it after a kill clears it.
void liftModelFolder(const fs::path& partial, const ModelContract& contract) {
    const fs::path written = partial / contract.folderName;
    std::error_code error;
    // The error code overload answers false for a missing folder instead of throwing, so the
    // message can name the model.
    if (!fs::is_directory(written, error))
        throw ModelInstallError(InstallKind::failed, std::string("the converter wrote no ") + contract.folderName,
                                contract.repository);
    // The model has to leave the partial folder before that is deleted, or it would go with it. So
    // "p/x.mlmodelc" becomes "p-model", "p" is removed, and "p-model" is renamed to "p".
    const fs::path lifted = partial.string() + "-model";
    fs::rename(written, lifted);
    fs::remove_all(partial);
    fs::rename(lifted, partial);
}

} // namespace

// install() also reads the size of "pytorch_model.bin" by its literal name, so a change to this
// list has to be carried over there.
const std::vector<std::string>& DiarizerModelInstaller::hubFiles() {
    static const std::vector<std::string> files{"config.yaml", "pytorch_model.bin"};
    return files;
}

// Looks at files only and loads nothing, so true means the folders are present, not that the
// models run. One model missing makes the whole answer false.
bool DiarizerModelInstaller::isComplete(const fs::path& modelsFolder) {
    for (const ModelContract& contract : contracts()) {
        const fs::path folder = modelsFolder / contract.folderName;
        std::error_code error;
        if (!fs::is_regular_file(folder / "coremldata.bin", error)) return false;
        // On failure file_size sets the error and returns the largest possible number, so testing
        // for zero alone would count a missing file as present.
        const auto weights = fs::file_size(folder / "weights" / "weight.bin", error);
        if (error || weights == 0) return false;
    }
    return true;
}

std::string DiarizerModelInstaller::endpoint() const {
    return options_.hub.endpoint ? *options_.hub.endpoint : sonexa::ModelRegistry::baseURL();
}

std::optional<std::string> DiarizerModelInstaller::token() const {
    return options_.hub.token ? options_.hub.token : sonexa::DownloadUtils::huggingFaceToken();
}

// One busy model is enough for true. The answer can be outdated at once, so it informs the caller
// but does not reserve anything.
bool DiarizerModelInstaller::installingElsewhere(const fs::path& modelsFolder) const {
    return std::ranges::any_of(contracts(), [&](const ModelContract& contract) {
        return convertwhisper::FolderPlacement::atWork(modelsFolder / contract.folderName) ||
               CheckpointFetch::atWork(options_.hub, contract.repository);
    });
}

void DiarizerModelInstaller::install(const fs::path& modelsFolder, std::stop_token stop,
                                     const ProgressHandler& progress) const {
    // Refused before the gate is entered and before the try block, so no cleanup is needed.
    if (!canInstall()) throw ModelInstallError(InstallKind::failed, "no converter for the diarizer's checkpoints");
    const auto report = [&](double fraction, std::optional<std::int64_t> receivedBytes = std::nullopt) {
        if (progress) progress({std::min(1.0, std::max(0.0, fraction)), receivedBytes});
    };
    // Held until install() leaves, by return or by exception. Declared before the guard and the
    // fetches, it is destroyed after them, so the turn ends once they are gone.
    std::optional<ModelInstallGate::Turn> turn;
    if (options_.gate) turn.emplace(options_.gate->enter("the speaker models", stop));
    // Stops the downloads or the conversions before they take the space kept for recordings.
    InstallSpaceGuard space(options_.hub.reserveBytes.value_or(InstallSpaceGuard::recordingReserveBytes),
                            options_.hub.recordingsFolder.value_or(InstallSpaceGuard::defaultRecordingsFolder()), stop);
    // The client gets the guard's token rather than the caller's, so that running out of space
    // also ends a download in progress.
    const auto client = CheckpointFetch::clientOptions(options_.hub, endpoint(), token(), space.token());
    // The repository at work, for the error: the gated one is the one a user must act on.
    std::string repository = segmentationRepository;
    // Declared outside the try block because the catch block still asks them for their snapshot
    // paths, and alive through the conversions, which read the fetched files.
    std::optional<CheckpointFetch> segmentation, embedding;
    std::error_code missing;
    // Has to be read before anything can create the folder; the catch block goes by it when
    // deciding whether to remove the folder.
    const bool existedBefore = fs::exists(modelsFolder, missing);
    try {
        report(0);
        // The gated repository first: without a token it is refused before the larger download.
        segmentation.emplace(client, segmentationRepository, hubFiles());
        if (!space.check(segmentation->snapshot())) throw space.error();
        const fs::path segmentationFolder = segmentation->fetch([&](double fraction, std::optional<std::int64_t> received) {
            // The result is not used inside the callback. A refusal takes effect through the
            // guard's token, which is tested right after the fetch.
            space.check(segmentation->snapshot());
            report(segmentationDownloadEnd * fraction, received);
        });
        platform::throwIfCancelled(space.token());
        // Switched before the second fetch is built, so that an error from its very first step is
        // reported under the right repository.
        repository = embeddingRepository;
        embedding.emplace(client, embeddingRepository, hubFiles());
        const fs::path embeddingFolder = embedding->fetch([&](double fraction, std::optional<std::int64_t> received) {
            space.check(embedding->snapshot());
            report(segmentationDownloadEnd + (downloadEnd - segmentationDownloadEnd) * fraction, received);
        });
        platform::throwIfCancelled(space.token());
        // Without this test an absent file would first show up inside a converter, where it would
        // be reported as a damaged download instead of one the repository does not offer.
        for (const auto& [folder, name] : {std::pair{segmentationFolder, segmentationRepository},
                                           std::pair{embeddingFolder, embeddingRepository}})
            for (const std::string& file : hubFiles())
                if (std::error_code error; !fs::is_regular_file(folder / file, error))
                    throw ModelInstallError(InstallKind::unavailable, std::string(name) + " offers no " + file, name);
        report(downloadEnd);

        // Both placements hold their locks until both models are in, so a second install waits its turn.
        std::vector<std::unique_ptr<convertwhisper::FolderPlacement>> placements;
        // Must keep the order of contracts(), since the loop uses one index for both. The number
        // is the progress reached once that model has passed its check.
        const std::vector<std::tuple<const Converter*, fs::path, double>> steps{
            {&options_.segmentation, segmentationFolder, segmentationConversionEnd},
            {&options_.embedding, embeddingFolder, conversionEnd}};
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto& [converter, checkpoint, end] = steps[i];
            const ModelContract& contract = contracts()[i];
            repository = contract.repository;
            placements.push_back(std::make_unique<convertwhisper::FolderPlacement>(modelsFolder / contract.folderName));
            const fs::path partial = placements.back()->partial();
            // A converted model takes about as much as its checkpoint.
            std::error_code unknown;
            // An unreadable size counts as 0, so only the reserve is tested. The value file_size
            // returns on error is huge and would make any disk look too small.
            const std::uintmax_t weights = fs::file_size(checkpoint / "pytorch_model.bin", unknown);
            if (!space.check(modelsFolder, unknown ? 0 : weights)) throw space.error();
            try {
                (*converter)(checkpoint, partial, space.token());
            } catch (const platform::CancellationError&) {
                // This handler and the plain rethrows after it let errors with a meaning of their
                // own through. They must come before the std::exception handler, which would label
                // them a damaged download.
                throw;
            } catch (const ModelInstallError&) {
                throw;
            } catch (const convertwhisper::OutputError&) {
                throw;
            } catch (const fs::filesystem_error&) {
                throw;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const platform::MLError& error) {
                // A runtime module that cannot be opened is no fault of the download.
                if (error.kind() == platform::MLError::Kind::runtimeUnavailable) throw;
                // A converter that is interrupted may fail with an error of its own. Once a stop
                // is requested, that counts as a cancellation and not as a bad checkpoint.
                if (space.token().stop_requested()) throw platform::CancellationError();
                throw ModelInstallError(InstallKind::damagedDownload, error.what(), contract.repository);
            } catch (const std::exception& error) {
                if (space.token().stop_requested()) throw platform::CancellationError();
                // The converters name the tensor that is missing or of the wrong shape.
                throw ModelInstallError(InstallKind::damagedDownload, error.what(), contract.repository);
            }
            // Measured again now that the converted files exist, because the check before the
            // conversion went by an estimate.
            if (!space.check(modelsFolder)) throw space.error();
            platform::throwIfCancelled(space.token());
            liftModelFolder(partial, contract);
            try {
                checkContract(partial, contract);
            } catch (const platform::MLError& error) {
                // The converter finished without an error, so a model that does not load is blamed
                // on the conversion and not on the download.
                throw ModelInstallError(InstallKind::failed, std::string("the converted ") + contract.folderName +
                                                          " does not load: " + error.what(),
                                        contract.repository);
            }
            report(end);
        }
        // The last look at the token. The placements below run without asking again, so a
        // cancellation does not come between the first model and the second.
        platform::throwIfCancelled(space.token());
        for (const auto& placement : placements) placement->place();
        report(1);
        platform::Log::parlora("Diarizer: models converted into " + modelsFolder.string());
    } catch (...) {
        // The latest fetch that was begun gives the path; if none was, the models folder stands in
        // for it.
        const fs::path snapshot = embedding ? embedding->snapshot() : segmentation ? segmentation->snapshot() : modelsFolder;
        // The guard is asked first: its refusal stops the work through a token, so the exception
        // in flight may look like an ordinary cancellation.
        auto [kind, message] = space.refused() ? std::pair(InstallKind::noSpace, std::string(space.error().what()))
                                               : installFailure(std::current_exception(), stop, snapshot, modelsFolder);
        std::string at = repository;
        try {
            // Rethrown only to learn its type. A ModelInstallError that names a repository
            // overrides the one at work; for other types the empty handler keeps the default.
            throw;
        } catch (const ModelInstallError& error) {
            if (!error.repository().empty()) at = error.repository();
        } catch (...) {
        }
        // A models folder this install made stays only with models in it.
        if (!existedBefore) {
            std::error_code ignored;
            // remove() deletes only an empty folder. One that still holds something stays, and the
            // error is ignored.
            fs::remove(modelsFolder, ignored);
        }
        platform::Log::parlora("Diarizer: installing the models failed (" + at + "): " + message, platform::LogLevel::error);
        throw ModelInstallError(kind, message, at);
    }
}

} // namespace parlora
