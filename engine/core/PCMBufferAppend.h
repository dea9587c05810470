#pragma once

#include "platform/audio/AVAudioPCMBuffer.h"

#include <cstdint>

namespace auralex {

// Appends `frameCount` frames of the source's first channel, from `startingFrame` on, after the
// receiver's current frames, and grows the receiver's frame length by what was copied. Only as
// many frames as the receiver has room for are copied. False, with a log line, when the formats
// differ, the source holds too few frames, or either buffer holds no float samples.
bool appendContents(platform::AVAudioPCMBuffer& receiver, const platform::AVAudioPCMBuffer& source,
                    uint32_t startingFrame, uint32_t frameCount);

} // namespace auralex
