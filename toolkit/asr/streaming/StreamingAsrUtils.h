#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/audio/AVAudioPCMBuffer.h"
#include "toolkit/asr/streaming/Tokenizer.h"
#include "toolkit/shared/audio/AudioConverter.h"

namespace sonexa {

// Small routines the streaming engines share. Thread rule: stateless; any thread.
namespace StreamingAsrUtils {

// Appends the buffer's samples in the converter's target format; a failed conversion appends nothing.
void appendAudio(const platform::AVAudioPCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& samples);
void resetBuffers(std::vector<float>& first, std::vector<float>& second, std::int64_t& counter);
// Pads the pending samples with zeros to one chunk and runs `process` on the first chunk. On success
// the pending samples are gone and the result is true; a failure passes on and leaves them (padded).
// No pending samples: false, nothing run.
bool flushFinalChunk(std::vector<float>& pending, std::int64_t chunkSize,
                     const std::function<void(const std::vector<float>&)>& process);
std::string decodeTokens(const std::vector<std::int64_t>& tokenIds, const Tokenizer& tokenizer);

} // namespace StreamingAsrUtils

} // namespace sonexa
