// convert-diarizer <checkpoint folder> <model folder>: converts the published speaker-diarization
// checkpoints into the diarizer's model folders (see DiarizerConversion.h and the README).

#include "conversion/diarizer/CheckpointFolders.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

namespace fs = std::filesystem;

namespace {

// The published repositories' folders, found directly in the checkpoint folder or below the
// owner's name as a download keeps them.
std::optional<fs::path> repository(const fs::path& root, const std::string& name) {
    for (const fs::path& candidate : {root / name, root / "pyannote" / name})
        if (fs::is_directory(candidate)) return candidate;
    return std::nullopt;
}

void usage() {
    std::cerr << "usage: convert-diarizer <checkpoint folder> <model folder>\n"
                 "  checkpoint folder: segmentation-3.0/ (config.yaml, pytorch_model.bin) and\n"
                 "                     wespeaker-voxceleb-resnet34-LM/ (pytorch_model.bin), also below pyannote/\n"
                 "  model folder:      receives pyannote_segmentation.mlmodelc and wespeaker_v2.mlmodelc\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        usage();
        return 2;
    }
    const fs::path checkpoints = argv[1];
    const fs::path output = argv[2];
    try {
        const auto segmentation = repository(checkpoints, "segmentation-3.0");
        if (!segmentation) {
            std::cerr << "convert-diarizer: " << checkpoints.string() << " holds no segmentation-3.0 folder\n";
            usage();
            return 2;
        }
        const auto embedding = repository(checkpoints, "wespeaker-voxceleb-resnet34-LM");
        if (!embedding) {
            std::cerr << "convert-diarizer: " << checkpoints.string() << " holds no wespeaker-voxceleb-resnet34-LM folder\n";
            usage();
            return 2;
        }
        // Both models are built and checked before anything is written, so a checkpoint that is
        // refused leaves the models already in the model folder as they were.
        diarizerconvert::convertCheckpointFolders(*segmentation, *embedding, output);
        std::cout << "Wrote " << (output / "pyannote_segmentation.mlmodelc").string() << "\n";
        std::cout << "Wrote " << (output / "wespeaker_v2.mlmodelc").string() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "convert-diarizer: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
