/*
 * Connects the checkpoint reader to the two model writers for folders laid out as downloaded. The
 * weights are read completely before a writer is called, so an unreadable checkpoint throws before
 * any output is begun.
 */
#include "tools/convert-diarizer/CheckpointFolders.h"

#include "tools/convert-diarizer/DiarizerConversion.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace diarizerconvert {

std::string readConfiguration(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw CheckpointError(path.string() + ": cannot read (" + error.message() + ")");
    // The limit is 1 MiB: 1048576 bytes pass and one more is refused, before the text is loaded
    // into memory.
    if (size > (1u << 20)) throw CheckpointError(path.string() + ": too large for a configuration");
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void convertSegmentationFolder(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder) {
    const StateDict weights = readCheckpoint(checkpointFolder / "pytorch_model.bin");
    // The configuration is read as an argument, so its errors also come before the writer starts.
    writeSegmentationModel(weights, readConfiguration(checkpointFolder / "config.yaml"), outputFolder);
}

void convertEmbeddingFolder(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder) {
    writeEmbeddingModel(readCheckpoint(checkpointFolder / "pytorch_model.bin"), outputFolder);
}

} // namespace diarizerconvert
