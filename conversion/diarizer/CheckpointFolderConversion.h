#pragma once

// Internal to the runtime module: the conversions of CheckpointFolders.h, done in this process.

#include <filesystem>

namespace diarizerconvert {

void convertSegmentationCheckpoint(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder);
void convertEmbeddingCheckpoint(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder);
void convertCheckpointPair(const std::filesystem::path& segmentationFolder, const std::filesystem::path& embeddingFolder,
                           const std::filesystem::path& outputFolder);

} // namespace diarizerconvert
