#include "conversion/whisper/WhisperConverter.h"

#include "conversion/common/ConversionRuntime.h"

namespace convertwhisper {

// The conversion computes with libtorch, so it runs in the runtime module.
void WhisperConverter::convert(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                               const Options& options) {
    ConversionRuntime::get().convertWhisper(checkpoint, output, options.stop, options.progress);
}

} // namespace convertwhisper
