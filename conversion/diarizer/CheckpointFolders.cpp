/*
 * Reads a checkpoint's configuration text directly, and passes the folder conversions on to the
 * ConversionRuntime instance with their arguments unchanged. Nothing is caught here, so errors
 * from either reach the caller.
 */
#include "conversion/diarizer/CheckpointFolders.h"

#include "conversion/common/ConversionRuntime.h"
#include "conversion/diarizer/CheckpointError.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace diarizerconvert {

// The size is checked before the file is opened: 1048576 bytes still pass, one more is refused.
// Binary mode hands the text over with its line ends as stored.
std::string readConfiguration(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw CheckpointError(path.string() + ": cannot read (" + error.message() + ")");
    if (size > (1u << 20)) throw CheckpointError(path.string() + ": too large for a configuration");
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The conversions compute with libtorch, so they run in the runtime module.
void convertSegmentationFolder(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder) {
    convertwhisper::ConversionRuntime::get().convertSegmentationFolder(checkpointFolder, outputFolder);
}

void convertEmbeddingFolder(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder) {
    convertwhisper::ConversionRuntime::get().convertEmbeddingFolder(checkpointFolder, outputFolder);
}

void convertCheckpointFolders(const std::filesystem::path& segmentationFolder, const std::filesystem::path& embeddingFolder,
                              const std::filesystem::path& outputFolder) {
    // One call for the pair, not the two above in turn, which would write the first model before
    // the second checkpoint had been read.
    convertwhisper::ConversionRuntime::get().convertCheckpointFolders(segmentationFolder, embeddingFolder, outputFolder);
}

} // namespace diarizerconvert
