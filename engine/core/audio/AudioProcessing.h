#pragma once

#include "engine/core/models/StageOutputTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace auralex {

// A live capture's sample lists as a stream: the consumer pulls lists until the stream ends (with
// the capture's error, if it failed), or ends it early with finish().
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // The next list, waiting for it; absent once the stream has ended. Throws the error that ended it.
    virtual std::optional<std::vector<float>> next() = 0;
    // Ends the stream from the consumer's side, with what was queued for it; the capture behind it stops.
    virtual void finish() = 0;
};

// The engine's replaceable audio front end. The class-level requirements (loading a file, a batch
// of files, and padding a window) are AudioProcessor's static operations, which the engine calls
// directly; this interface holds the instance ones.
// Thread rule: implementations take samples on their capture thread while owners read from theirs.
class AudioProcessing {
public:
    using SampleCallback = std::function<void(const std::vector<float>& samples)>;

    virtual ~AudioProcessing() = default;

    // 16 kHz mono samples captured since the last start, minus purged ones.
    virtual std::vector<float> audioSamples() const = 0;
    // Keeps only the newest `keepingLast` samples.
    virtual void purgeAudioSamples(int64_t keepingLast) = 0;
    // The relative energy (0...1) of each captured buffer, oldest first.
    virtual std::vector<float> relativeEnergy() const = 0;
    virtual int64_t relativeEnergyWindow() const = 0;
    virtual void setRelativeEnergyWindow(int64_t window) = 0;
    virtual void startLiveCapture(std::optional<uint32_t> inputDeviceID = std::nullopt, SampleCallback callback = nullptr) = 0;
    virtual std::shared_ptr<CaptureStream> startLiveCaptureStream(std::optional<uint32_t> inputDeviceID = std::nullopt) = 0;
    virtual void pauseLiveCapture() = 0;
    virtual void stopLiveCapture() = 0;
    virtual void resumeLiveCapture(std::optional<uint32_t> inputDeviceID = std::nullopt, SampleCallback callback = nullptr) = 0;
    // The samples from startIndex, padded with zeros or cut to windowLength, as a model window.
    virtual std::shared_ptr<AudioProcessorOutputType> padOrTrimToOutput(const std::vector<float>& audio, int64_t startIndex,
                                                                        int64_t windowLength) = 0;
};

} // namespace auralex
