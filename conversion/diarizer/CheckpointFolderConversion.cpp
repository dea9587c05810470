/*
 * Turns checkpoint folders into converted models on disk. For each folder the tensors are read
 * from the weights file first, then the settings from that same file and the configuration, and
 * the two together go to the matching convert function. Building is kept apart from writing, so
 * the pair conversion can finish both models before it writes either.
 */
#include "conversion/diarizer/CheckpointFolderConversion.h"

#include "conversion/diarizer/CheckpointFolders.h"

#include "conversion/diarizer/DiarizerConversion.h"

#include <string>
#include <system_error>

namespace diarizerconvert {
namespace {

constexpr const char* weightsFileName = "pytorch_model.bin";
constexpr const char* configFileName = "config.yaml";

// The checkpoint's own settings with its config.yaml beside them; the speaker-embedding repository
// may come without one.
CheckpointSettings settingsOf(const std::filesystem::path& checkpointFolder, bool configRequired) {
    const std::filesystem::path config = checkpointFolder / configFileName;
    std::error_code error;
    // A required configuration is read without asking whether it exists, so that readConfiguration
    // reports the missing file. An optional one that is absent, or whose presence cannot be
    // determined, is parsed as empty text.
    const bool present = configRequired || std::filesystem::exists(config, error);
    return {readHyperParameters(checkpointFolder / weightsFileName),
            ConfigYaml::parse(present ? readConfiguration(config) : std::string(), config.string())};
}

ConvertedModel segmentationOf(const std::filesystem::path& checkpointFolder) {
    const StateDict weights = readCheckpoint(checkpointFolder / weightsFileName);
    return convertSegmentationModel(weights, settingsOf(checkpointFolder, true));
}

ConvertedModel embeddingOf(const std::filesystem::path& checkpointFolder) {
    const StateDict weights = readCheckpoint(checkpointFolder / weightsFileName);
    return convertEmbeddingModel(weights, settingsOf(checkpointFolder, false));
}

} // namespace

void convertSegmentationCheckpoint(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder) {
    writeConvertedModel(segmentationOf(checkpointFolder), outputFolder);
}

void convertEmbeddingCheckpoint(const std::filesystem::path& checkpointFolder, const std::filesystem::path& outputFolder) {
    writeConvertedModel(embeddingOf(checkpointFolder), outputFolder);
}

void convertCheckpointPair(const std::filesystem::path& segmentationFolder, const std::filesystem::path& embeddingFolder,
                              const std::filesystem::path& outputFolder) {
    // Both models are built, every tensor and setting checked, before the first is written.
    const ConvertedModel segmentation = segmentationOf(segmentationFolder);
    // A checkpoint refused here throws while the output folder is still untouched, even though the
    // segmentation model is already built.
    const ConvertedModel embedding = embeddingOf(embeddingFolder);
    writeConvertedModel(segmentation, outputFolder);
    writeConvertedModel(embedding, outputFolder);
}

} // namespace diarizerconvert
