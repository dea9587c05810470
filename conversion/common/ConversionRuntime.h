#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

namespace convertwhisper {

// What the converters' public functions need of the runtime module (platform/ml/RuntimeModule.h),
// which holds the conversions because they compute with libtorch. Each call is the named public
// function's work with its errors (WhisperConverter.h, CheckpointFolders.h).
// Thread rule: any thread; get() opens the module once per process.
class ConversionRuntime {
public:
    virtual void convertWhisper(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                                const std::stop_token& stop, const std::function<void(double)>& progress) = 0;
    virtual void convertSegmentationFolder(const std::filesystem::path& checkpointFolder,
                                           const std::filesystem::path& outputFolder) = 0;
    virtual void convertEmbeddingFolder(const std::filesystem::path& checkpointFolder,
                                        const std::filesystem::path& outputFolder) = 0;
    virtual void convertCheckpointFolders(const std::filesystem::path& segmentationFolder,
                                          const std::filesystem::path& embeddingFolder,
                                          const std::filesystem::path& outputFolder) = 0;

    // The module's part "conversion". Throws platform::MLError (runtimeUnavailable) when the module
    // cannot be opened.
    static ConversionRuntime& get();

protected:
    ~ConversionRuntime() = default;
};

} // namespace convertwhisper
