#pragma once

// Conversion of the published repositories' folders as a download leaves them, for the
// convert-diarizer command and for the first-use install. No libtorch or Qt in this header, so
// callers on either side can include it.

#include <filesystem>
#include <string>

namespace diarizerconvert {

// The text of a checkpoint's config.yaml; a file far beyond any configuration is refused unread.
std::string readConfiguration(const std::filesystem::path& file);

// Each checkpoint's network is built from the settings saved in its pytorch_model.bin, its
// config.yaml filling in what they leave out (CheckpointSettings.h).
// "segmentation-3.0" (config.yaml, pytorch_model.bin) -> "<outputFolder>/pyannote_segmentation.mlmodelc".
void convertSegmentationFolder(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder);

// "wespeaker-voxceleb-resnet34-LM" (pytorch_model.bin, config.yaml if there) -> "<outputFolder>/wespeaker_v2.mlmodelc".
void convertEmbeddingFolder(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder);

// Both of the above into one folder: both checkpoints are read and both models built and checked
// before either is written, so a checkpoint that is refused leaves the folder as it was.
void convertCheckpointFolders(const std::filesystem::path& segmentationFolder, const std::filesystem::path& embeddingFolder,
                              const std::filesystem::path& outputFolder);

} // namespace diarizerconvert
