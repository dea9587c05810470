#pragma once

#include "platform/audio/AVAudioConverter.h"
#include "platform/audio/AVAudioPCMBuffer.h"
#include "platform/audio/WavWriter.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace parlora {

// Peak level of 16-bit samples: the largest magnitude over 32767, where -32768 counts as 32768 (so
// the value can reach 32768/32767). 0 for no samples.
float peakLevel(std::span<const std::int16_t> samples);

// The path every recorded track takes: mono float buffers at the source's own rate become a
// 16 kHz mono 16-bit WAV file (the recording format), a peak level per buffer and the same audio
// as 16 kHz floats for the live transcript. One converter serves the whole recording, so there are
// no seams at buffer edges. The file's header is brought up to date after every buffer: a process
// that dies mid-recording leaves a file that opens with everything written so far.
// Thread rule: one thread at a time.
class TrackWriter {
public:
    static constexpr std::uint32_t kSampleRate = 16000;

    // What one buffer produced. `samples` stays valid until the next call.
    struct Result {
        std::size_t frames = 0;                // 16 kHz frames that came out of the converter
        std::optional<std::string> writeError; // the file refused them (the recording goes on)
        std::error_code writeCause;            // the system's reason for it, where it gave one
        std::optional<float> level;            // peak of the written frames; absent when none came out
        std::span<const float> samples;
    };

    // Creates the file. Throws platform::AudioError (writeFailed) when it cannot be created,
    // (invalidFormat) for a source rate that is not positive.
    TrackWriter(const std::filesystem::path& url, double sourceRate);

    // Converts and appends one buffer.
    Result process(std::span<const float> input);
    // Flushes what the converter still holds into the file and closes it; later calls give an
    // empty result. A close error is reported in writeError.
    Result finish();

    // Buffers at `sourceRate` in the recording format (16 kHz 16-bit), as a converter of their own
    // makes them, its last frames included. Throws platform::AudioError (invalidFormat) for a source
    // rate that is not positive.
    static std::vector<std::int16_t> recordingSamples(std::span<const float> input, double sourceRate);

    std::uint64_t framesWritten() const { return writer_.framesWritten(); }
    // See platform::WavWriter::leaveHeader; from any thread.
    void leaveHeader() { writer_.leaveHeader(); }
    const std::filesystem::path& path() const { return writer_.path(); }

    // The converter of one recording, with its buffers: source-rate floats in, 16 kHz out, as floats
    // (`output`) and as the file's 16-bit samples (`pcm`). A recorder runs one of its own over what it
    // hears, for the meters and the live transcript, whatever the disk does with the file's.
    struct Conversion {
        explicit Conversion(double sourceRate);
        // The frames that came out, or the converter's error.
        std::uint32_t run(std::span<const float> input, bool endOfStream, std::optional<std::string>& error);
        platform::AVAudioConverter converter;
        platform::AVAudioPCMBuffer input;
        platform::AVAudioPCMBuffer output;
        std::vector<float> scaled;
        std::vector<std::int16_t> pcm;
    };

private:
    Result convert(std::span<const float> input, bool endOfStream);

    platform::WavWriter writer_;
    Conversion conversion_;
    bool finished_ = false;
};

} // namespace parlora
