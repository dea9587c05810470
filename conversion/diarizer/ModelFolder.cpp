/*
 * Writes one converted model as a folder, building it under a temporary place and moving it to its
 * final name as the last step. The output folder is created first, so that the free space is asked
 * of a folder that exists.
 */
#include "conversion/diarizer/ModelFolder.h"

#include "conversion/common/FolderPlacement.h"
#include "conversion/common/ModelFileWriter.h"
#include "conversion/common/OutputError.h"

#include "platform/ml/CompiledModelFormat.h"

#include <system_error>

namespace diarizerconvert {

namespace fs = std::filesystem;

void writeModelFolder(const fs::path& outputFolder, const std::string& name, torch::jit::Module& module,
                      const platform::MLModelDescription& description) {
    using convertwhisper::OutputError;
    try {
        fs::create_directories(outputFolder);
        // Refused before anything is written when the disk cannot hold the model; the margin covers
        // the description and the archive's scripts.
        convertwhisper::requireFreeSpace(outputFolder, convertwhisper::tensorBytes(module) + (1u << 20), name);
        convertwhisper::FolderPlacement placement(outputFolder / (name + ".mlmodelc"));
        const fs::path folder = placement.partial();
        fs::create_directories(folder / "weights");
        convertwhisper::writeFile(folder / platform::CompiledModelFormat::descriptionFileName,
                                  platform::CompiledModelFormat::encodeDescription(description));
        convertwhisper::saveModule(module, folder / platform::CompiledModelFormat::weightsFileName);
        // Has to stay last: until here the new files exist only in the partial folder.
        placement.place();
    } catch (const fs::filesystem_error& error) {
        // Only file system errors are translated, their code telling the kind of write failure;
        // other exceptions pass through unchanged.
        throw OutputError(error.what(), convertwhisper::writeFailure(error.code()));
    }
}

} // namespace diarizerconvert
