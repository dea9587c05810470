/*
 * Saves a TorchScript module and its encoded description as one .mlmodelc folder. Both files go
 * into the placement's partial folder, and place() runs only once both are written, so a failure
 * on the way skips it. Filesystem errors and the module writer's errors leave as OutputError with
 * a system error code.
 */
#include "tools/convert-diarizer/ModelFolder.h"

#include "tools/convert-whisper/FolderPlacement.h"
#include "tools/convert-whisper/WhisperConverter.h"

#include "platform/ml/CompiledModelFormat.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace diarizerconvert {

namespace fs = std::filesystem;

void writeModelFolder(const fs::path& outputFolder, const std::string& name, torch::jit::Module& module,
                      const platform::MLModelDescription& description) {
    using convertwhisper::OutputError;
    try {
        fs::create_directories(outputFolder);
        convertwhisper::FolderPlacement placement(outputFolder / (name + ".mlmodelc"));
        const fs::path folder = placement.partial();
        fs::create_directories(folder / "weights");
        {
            std::ofstream stream(folder / platform::CompiledModelFormat::descriptionFileName, std::ios::binary);
            stream << platform::CompiledModelFormat::encodeDescription(description);
            // A failed open or write also shows here, because the stream keeps its error state.
            // The flush brings out errors still hidden in the buffer.
            if (!stream.flush())
                throw OutputError("cannot write " + (folder / platform::CompiledModelFormat::descriptionFileName).string(),
                                  {errno ? errno : EIO, std::generic_category()});
        }
        // Cleared so that a value left by an earlier call is not reported as the reason for a
        // failed save.
        errno = 0;
        try {
            module.save((folder / platform::CompiledModelFormat::weightsFileName).string());
        } catch (const c10::Error& error) {
            // The writer's own text hides the reason; errno still holds it (a full disk, most often).
            throw OutputError("cannot write " + (outputFolder / (name + ".mlmodelc")).string() + " (" +
                                  error.what_without_backtrace() + ")",
                              {errno ? errno : EIO, std::generic_category()});
        }
        placement.place();
    } catch (const fs::filesystem_error& error) {
        throw OutputError(error.what(), error.code());
    }
}

} // namespace diarizerconvert
