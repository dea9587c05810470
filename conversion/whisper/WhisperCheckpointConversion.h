#pragma once

// Internal to the runtime module: WhisperConverter::convert's work, done in this process.

#include "conversion/whisper/WhisperConverter.h"

namespace convertwhisper {

void convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                       const WhisperConverter::Options& options);

} // namespace convertwhisper
