#pragma once

#include "platform/audio/AVAudioFormat.h"
#include "platform/audio/AVAudioPCMBuffer.h"
#include "platform/audio/AudioError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// Conversion quality, 0...127; higher is slower and cleaner. Values between the named steps round
// down to the step below.
enum class AVAudioQuality : int {
    min = 0,      // quick, for previews
    low = 0x20,   // 16-bit quality, short filter
    medium = 0x40,
    high = 0x60,  // 20-bit quality: transparent for speech
    max = 0x7F,   // very high quality (28-bit), the mastering setting
};

enum class AVSampleRateConverterAlgorithm {
    normal,
    mastering,    // same filters as normal; quality decides
    minimumPhase, // minimum-phase filters: less latency and no pre-ringing, phase not linear
};

// What the input callback answers.
enum class AVAudioConverterInputStatus {
    haveData,    // the returned buffer holds frames
    noDataNow,   // nothing at the moment; the converter keeps its state for the next call
    endOfStream, // no more input ever; the converter flushes what it holds
};

// What a conversion call reports.
enum class AVAudioConverterOutputStatus {
    haveData,    // the output holds frames; more may follow
    inputRanDry, // the callback had nothing now and the output holds no frames
    endOfStream, // the input ended and everything is out (the output may hold the last frames)
    error,       // see the error argument
};

// Asked for input when the converter needs some. packetCount is the number of input frames that
// would fill the output (a hint). The returned buffer, in the converter's input format, must stay
// valid until the callback is called again or the conversion call returns; its frames are copied.
using AVAudioConverterInputBlock =
    std::function<const AVAudioPCMBuffer*(std::uint32_t packetCount, AVAudioConverterInputStatus& status)>;

// Converts PCM audio between two formats: sample rate (band-limited resampling, the same engine sox
// uses), channel count (to mono: the mean of the channels; from mono: the channel repeated; other
// counts: channel for channel, missing ones silent) and sample type (16-bit integers are scaled
// by 1/32768 and back). A converter is stateful: feeding one recording through one converter,
// chunk by chunk, gives the same samples as converting it in one piece, with no seams at chunk
// edges. One thread at a time.
class AVAudioConverter {
public:
    AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to);
    ~AVAudioConverter();
    AVAudioConverter(const AVAudioConverter&) = delete;
    AVAudioConverter& operator=(const AVAudioConverter&) = delete;

    const AVAudioFormat& inputFormat() const { return from_; }
    const AVAudioFormat& outputFormat() const { return to_; }

    // Settings take effect at the first conversion after construction or reset().
    AVSampleRateConverterAlgorithm sampleRateConverterAlgorithm() const { return algorithm_; }
    void setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm algorithm) { algorithm_ = algorithm; }
    int sampleRateConverterQuality() const { return quality_; }
    void setSampleRateConverterQuality(int quality) { quality_ = quality; }
    void setSampleRateConverterQuality(AVAudioQuality quality) { quality_ = int(quality); }

    // Fills the output buffer (in the output format) from its start, pulling input through the
    // callback as needed, until the output is full, the callback has nothing now, or the input has
    // ended and is flushed. On AVAudioConverterOutputStatus::error, `error` holds the reason
    // (invalidArgument for a buffer of the wrong format, conversionFailed for a failing resampler);
    // otherwise it is cleared. An exception thrown by the callback passes through.
    AVAudioConverterOutputStatus convert(AVAudioPCMBuffer& output, std::optional<AudioError>& error,
                                         const AVAudioConverterInputBlock& input);

    // Forgets all state: buffered input, filter history and an ended stream.
    void reset();

private:
    struct Resampler;
    void appendInput(const AVAudioPCMBuffer& buffer);
    std::uint32_t produce(float* destination, std::uint32_t room);
    std::size_t pendingFrames() const { return (pending_.size() / to_.channelCount()) - pendingOffset_; }

    AVAudioFormat from_;
    AVAudioFormat to_;
    AVSampleRateConverterAlgorithm algorithm_ = AVSampleRateConverterAlgorithm::normal;
    int quality_ = int(AVAudioQuality::high);
    std::unique_ptr<Resampler> resampler_; // made at the first conversion that changes the rate
    std::vector<float> pending_;           // input not yet resampled, interleaved in the output's channels
    std::size_t pendingOffset_ = 0;        // frames of pending_ already consumed
    std::vector<float> scratch_;           // output staging when the output is not interleaved floats
    bool inputEnded_ = false;
    bool flushed_ = false;
};

} // namespace platform
