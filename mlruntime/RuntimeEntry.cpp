// The runtime module's entry (platform/ml/RuntimeModule.h): the one place the program's code that
// computes with libtorch is reached from.

#include "conversion/common/ConversionRuntime.h"
#include "conversion/diarizer/CheckpointFolderConversion.h"
#include "conversion/whisper/WhisperCheckpointConversion.h"
#include "platform/ml/MLModelImplementation.h"
#include "platform/ml/MLRuntime.h"
#include "platform/ml/RuntimeModule.h"
#include "platform/ml/TorchModel.h"

#include <cstring>

namespace {

// Holds no state of its own: each call goes straight to a platform function, so the single object
// below serves every request for "ml".
class TorchRuntime final : public platform::MLRuntime {
public:
    std::unique_ptr<platform::MLModel::Implementation> loadModel(const std::filesystem::path& contentsOf,
                                                                 const platform::MLModelConfiguration& configuration) override {
        return platform::loadTorchModel(contentsOf, configuration);
    }
    std::filesystem::path compileModel(const std::filesystem::path& at) override { return platform::compileTorchModel(at); }
};

class TorchConversion final : public convertwhisper::ConversionRuntime {
public:
    void convertWhisper(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                        const std::stop_token& stop, const std::function<void(double)>& progress) override {
        // Only the stop token and the progress callback come from the caller; whatever else the
        // options hold keeps its default.
        convertwhisper::WhisperConverter::Options options;
        options.stop = stop;
        options.progress = progress;
        convertwhisper::convertCheckpoint(checkpoint, output, options);
    }
    void convertSegmentationFolder(const std::filesystem::path& checkpointFolder,
                                   const std::filesystem::path& outputFolder) override {
        diarizerconvert::convertSegmentationCheckpoint(checkpointFolder, outputFolder);
    }
    void convertEmbeddingFolder(const std::filesystem::path& checkpointFolder,
                                const std::filesystem::path& outputFolder) override {
        diarizerconvert::convertEmbeddingCheckpoint(checkpointFolder, outputFolder);
    }
    void convertCheckpointFolders(const std::filesystem::path& segmentationFolder,
                                  const std::filesystem::path& embeddingFolder,
                                  const std::filesystem::path& outputFolder) override {
        diarizerconvert::convertCheckpointPair(segmentationFolder, embeddingFolder, outputFolder);
    }
};

} // namespace

// C linkage and default visibility keep the symbol unmangled and exported, so a loader can look it
// up by name. It returns a constant and creates neither runtime object, so the version can be
// compared before a part is requested.
extern "C" __attribute__((visibility("default"))) int parlora_runtime_version() {
    return platform::RuntimeModule::interfaceVersion;
}

extern "C" __attribute__((visibility("default"))) void* parlora_runtime_part(const char* name) {
    // Made on first use and never destroyed: models and conversions may still run while the program exits.
    static auto* ml = new TorchRuntime;
    // Both objects are made by the first call, whichever part it names; C++ runs each static
    // initialiser once even when several threads arrive together.
    static auto* conversion = new TorchConversion;
    // The cast to the interface must come before the pointer becomes void*: the caller has to cast
    // back to exactly the type that went in, here platform::MLRuntime* and below
    // convertwhisper::ConversionRuntime*.
    if (std::strcmp(name, "ml") == 0) return static_cast<platform::MLRuntime*>(ml);
    if (std::strcmp(name, "conversion") == 0) return static_cast<convertwhisper::ConversionRuntime*>(conversion);
    // An unknown name gives null. The name itself must not be null, as strcmp reads it.
    return nullptr;
}
