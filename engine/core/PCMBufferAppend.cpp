/*
 * Appends a run of float samples from one audio buffer to the end of another. Every check that can
 * fail comes before the first write, so a false return leaves the receiver unchanged.
 */
#include "engine/core/PCMBufferAppend.h"

#include "engine/support/Logging.h"

namespace auralex {

bool appendContents(platform::AVAudioPCMBuffer& receiver, const platform::AVAudioPCMBuffer& source,
                    uint32_t startingFrame, uint32_t frameCount) {
    if (!(receiver.format() == source.format())) {
        vantor::Logging::debug({"Format mismatch"});
        return false;
    }
    // The sum is taken in 64 bits, so a large start plus a large count cannot wrap round and pass.
    if (uint64_t{startingFrame} + frameCount > source.frameLength()) {
        vantor::Logging::error({"Insufficient audio in buffer"});
        return false;
    }
    float* const* to = receiver.floatChannelData();
    const float* const* from = source.floatChannelData();
    if (!to || !from) {
        vantor::Logging::error({"Failed to access float channel data"});
        return false;
    }
    // With a capacity of 1000 and 900 frames held, a request for 200 copies 100 and still returns
    // true.
    const uint32_t room = receiver.frameCapacity() - receiver.frameLength();
    if (room < frameCount) {
        vantor::Logging::debug({"Insufficient space in buffer, reducing frame count to fit"});
        frameCount = room;
    }
    // Equal formats share the layout, so one stride serves both (interleaved buffers step over
    // the other channels).
    const uint32_t stride = source.stride();
    const float* input = from[0] + uint64_t{startingFrame} * stride;
    float* output = to[0] + uint64_t{receiver.frameLength()} * stride;
    for (uint32_t i = 0; i < frameCount; ++i) output[uint64_t{i} * stride] = input[uint64_t{i} * stride];
    // Comes last because the write position above was worked out from the old length.
    receiver.setFrameLength(receiver.frameLength() + frameCount);
    return true;
}

} // namespace auralex
