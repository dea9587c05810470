#pragma once

// Conversion of the published repositories' folders as a download leaves them, for the
// convert-diarizer command and for the first-use install. No libtorch or Qt in this header, so
// callers on either side can include it.

#include <filesystem>
#include <string>

namespace diarizerconvert {

// The text of a checkpoint's config.yaml; a file far beyond any configuration is refused unread.
std::string readConfiguration(const std::filesystem::path& file);

// "segmentation-3.0" (config.yaml, pytorch_model.bin) -> "<outputFolder>/pyannote_segmentation.mlmodelc".
void convertSegmentationFolder(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder);

// "wespeaker-voxceleb-resnet34-LM" (pytorch_model.bin) -> "<outputFolder>/wespeaker_v2.mlmodelc".
void convertEmbeddingFolder(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder);

} // namespace diarizerconvert
