/*
 * Fills the build folder with converted speech and speaker models, then copies them into a run's
 * home. The constructor writes random-weight checkpoints into temporary folders, converts them and
 * deletes them, skipping whatever already exists on disk. It leaves the two result folders in
 * speech_ and speakers_, which placeInto() later reads without changing, so one object can serve
 * several homes.
 */
#include "bench/app/ui/stress/StressModels.h"

#include <cstdio>
#include <fstream>

#include "conversion/diarizer/CheckpointFolders.h"
#include "conversion/whisper/WhisperConverter.h"
#include "testing/TestPaths.h"
#include "tests/conversion/diarizer/CheckpointWriter.h"
#include "tests/conversion/diarizer/SegmentationReference.h"
#include "tests/conversion/diarizer/embedding/WespeakerReference.h"
#include "tests/conversion/whisper/WhisperReference.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/Repo.h"

namespace parlora::stress {
namespace {

namespace fs = std::filesystem;

// The sizes must agree with each other: width 512 over 8 heads gives 64 per head, and feedForward
// is 4 x 512 = 2048.
whispertest::TinyShape whisperBase()
{
    whispertest::TinyShape shape;
    shape.width = 512;
    shape.layers = 6;
    shape.heads = 8;
    shape.feedForward = 2048;
    shape.vocabulary = 51865;
    return shape;
}

// The parent folder must exist, since the stream does not create it. The temporary stream closes
// at the end of the statement, so the text is on file before a converter reads it.
void writeText(const fs::path& file, const std::string& text)
{
    std::ofstream(file) << text;
}

} // namespace

StressModels::StressModels()
{
    const fs::path root = testsupport::binaryDir() / "benchmodels" / "stress";
    speech_ = root / "whisper-base";
    speakers_ = root / "speakers";
    // Presence of the decoder folder is the whole test. After a change to whisperBase() or the
    // converter, delete the result folder, or the old models stay in use.
    if (!fs::exists(speech_ / "TextDecoder.mlmodelc")) {
        std::printf("converting a Whisper Base-shaped checkpoint (random weights) once, into %s\n", speech_.c_str());
        std::fflush(stdout);
        const fs::path checkpoint = root / "whisper-base-checkpoint";
        const auto shape = whisperBase();
        whispertest::writeCheckpoint(checkpoint, shape, whispertest::randomWeights(shape, 93));
        // Clears what an interrupted conversion may have left, so old and new files never mix.
        fs::remove_all(speech_);
        convertwhisper::WhisperConverter::convert(checkpoint, speech_);
        fs::remove_all(checkpoint);
    }
    const fs::path segmentation = speakers_ / sonexa::ModelNames::Diarizer::segmentationFile;
    const fs::path embedding = speakers_ / sonexa::ModelNames::Diarizer::embeddingFile;
    // One missing file is enough to convert both again, as they share the checkpoint folder and
    // its cleanup.
    if (!fs::exists(segmentation) || !fs::exists(embedding)) {
        std::printf("converting the published speaker checkpoints' shapes (random weights) once, into %s\n", speakers_.c_str());
        std::fflush(stdout);
        const fs::path checkpoints = root / "speaker-checkpoints";
        fs::create_directories(checkpoints / "segmentation-3.0");
        fs::create_directories(checkpoints / "wespeaker-voxceleb-resnet34-LM");
        diarizertest::writeCheckpoint(checkpoints / "segmentation-3.0" / "pytorch_model.bin",
                                      diarizertest::randomSegmentationWeights({}, 12), diarizertest::CheckpointLayout::training,
                                      diarizertest::segmentationHyperParameters({}));
        writeText(checkpoints / "segmentation-3.0" / "config.yaml", diarizertest::segmentationConfig({}));
        diarizertest::writeCheckpoint(checkpoints / "wespeaker-voxceleb-resnet34-LM" / "pytorch_model.bin",
                                      wespeakertest::randomCheckpoint(13), diarizertest::CheckpointLayout::training,
                                      wespeakertest::publishedHyperParameters());
        writeText(checkpoints / "wespeaker-voxceleb-resnet34-LM" / "config.yaml", "model: ResNet34\n");
        fs::create_directories(speakers_);
        diarizerconvert::convertSegmentationFolder(checkpoints / "segmentation-3.0", speakers_);
        diarizerconvert::convertEmbeddingFolder(checkpoints / "wespeaker-voxceleb-resnet34-LM", speakers_);
        // Reached only when both conversions returned; after a throw the checkpoints stay and are
        // written anew next time.
        fs::remove_all(checkpoints);
    }
}

void StressModels::placeInto(const fs::path& root) const
{
    const auto copy = [](const fs::path& from, const fs::path& to) {
        fs::create_directories(to);
        // Merges into an existing folder: files of the same name are replaced, others already
        // there remain.
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    };
    // Where the program keeps the speech model it fetched, and the speaker models it converted.
    copy(speech_, root / "cache" / "parlora" / "model-repository" / "models" / "ziverozez" / "auralex-coreml" /
                      "openai_whisper-base");
    copy(speakers_, root / "data" / "Sonexa" / "Models" / sonexa::Repo(sonexa::Repo::diarizer).folderName());
}

} // namespace parlora::stress
