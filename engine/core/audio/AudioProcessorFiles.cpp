// AudioProcessor: loading audio files as 16 kHz mono float.

#include "engine/core/audio/AudioProcessor.h"

#include "engine/core/Constants.h"
#include "engine/core/PCMBufferAppend.h"
#include "engine/core/WhisperError.h"
#include "engine/support/Logging.h"
#include "platform/audio/AudioError.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/dsp/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>

#include <sys/mman.h>
#include <unistd.h>

namespace auralex {

namespace {

using platform::AVAudioConverter;
using platform::AVAudioConverterInputStatus;
using platform::AVAudioConverterOutputStatus;
using platform::AVAudioFormat;
using platform::AVAudioPCMBuffer;
using vantor::Logging;

// Compared exactly with a file's rate in readAudioFile() to choose between plain reading and
// conversion.
constexpr double targetRate = 16000;
// The largest value of uint32_t, the type in which buffers count their frames; the casts to
// uint32_t below rely on lengths staying within it.
constexpr int64_t maxFrames = 4294967295LL;
// A file's stated length is its header's word, and a few kilobytes of FLAC can state four billion
// frames. It decides an allocation only up to ten minutes of 16 kHz audio; beyond that, buffers
// grow as frames really arrive.
constexpr int64_t trustedFrames = 16000 * 600;
// Large enough that most of each drained chunk is whole pages.
constexpr int64_t drainChunkFrames = 1 << 16;

std::string twoDecimals(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

WhisperError loadFailed(const std::string& message)
{
    return WhisperError(WhisperError::Kind::loadAudioFailed, message);
}

void requireExisting(const std::string& path)
{
    // The error_code overload does not throw for a path that cannot be examined; it returns false,
    // so the caller gets the same loadAudioFailed as for a missing file.
    std::error_code error;
    if (!std::filesystem::exists(path, error)) throw loadFailed("Resource path does not exist " + path);
}

// Zeroes [begin, end). Whole pages inside go back to the system as zero pages instead of being
// written: a buffer drained into its copy would otherwise stay resident beside it to the end (ten
// minutes of audio are 38 MB, and the two together set a file transcription's peak).
void zeroAndGiveBack(float* begin, float* end)
{
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down, so only pages lying wholly inside the range are
    // given back. With 4096-byte pages, a range from byte 5000 to 20000 gives back 8192 to 16384
    // and writes zeros to the two edges, whose pages also hold neighbouring data.
    const auto from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const auto to = reinterpret_cast<std::uintptr_t>(end) / page * page;
    // MADV_DONTNEED makes the pages read as zeros only for private anonymous memory, so the
    // buffers passed here must not lie in a shared or file-backed mapping. If the range holds no
    // whole page, or the call fails, everything is cleared by writing.
    if (to > from && madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) {
        platform::dsp::vclr(begin, std::size_t(reinterpret_cast<float*>(from) - begin));
        platform::dsp::vclr(reinterpret_cast<float*>(to), std::size_t(end - reinterpret_cast<float*>(to)));
        return;
    }
    platform::dsp::vclr(begin, std::size_t(end - begin));
}

// Moves the first channel's samples to the end of `result` in chunks, zeroing what was copied.
void drainFirstChannel(AVAudioPCMBuffer& buffer, int64_t chunkSize, std::vector<float>& result)
{
    float* const* channels = buffer.floatChannelData();
    // In an interleaved buffer of several channels the first pointer leads to the samples of all
    // channels in turn, so it cannot be copied as one channel. Such a buffer, or one without float
    // data, adds nothing to the result.
    if (!channels || (buffer.format().isInterleaved() && buffer.format().channelCount() > 1)) return;
    // A chunk size of 0 or less would keep the loop below from advancing.
    chunkSize = std::max<int64_t>(chunkSize, 1);
    const int64_t frames = buffer.frameLength();
    // Reserving up front keeps the inserts from reallocating, which would briefly hold a second
    // copy of everything collected so far.
    result.reserve(result.size() + std::size_t(frames));
    float* first = channels[0];
    // Each chunk is zeroed right after it is copied, so as the result grows the source gives its
    // memory back, and little more than one chunk is held twice. The buffer's frame length stays
    // as it was.
    for (int64_t offset = 0; offset < frames; offset += chunkSize) {
        const int64_t count = std::min(chunkSize, frames - offset);
        result.insert(result.end(), first + offset, first + offset + count);
        zeroAndGiveBack(first + offset, first + offset + count);
    }
}

// Makes room for `more` frames after the buffer's current ones, doubling its capacity up to `limit`
// frames; what does not fit under the limit is left to the caller's append to cut.
void ensureRoom(AVAudioPCMBuffer& buffer, uint32_t more, int64_t limit)
{
    // Computed in 64 bits because the sum of two 32-bit counts can exceed 32 bits. The limit
    // itself must fit uint32_t, as the new capacity is cast to it.
    const int64_t needed = std::min<int64_t>(int64_t(buffer.frameLength()) + more, limit);
    if (needed <= int64_t(buffer.frameCapacity())) return;
    // Doubling keeps the total copying proportional to the final length. A full buffer of
    // 9,600,000 frames that needs 100,000 more grows to 19,200,000, or to the limit if that is
    // smaller.
    const int64_t capacity = std::min(limit, std::max(needed, int64_t(buffer.frameCapacity()) * 2));
    AVAudioPCMBuffer grown(buffer.format(), uint32_t(capacity));
    // The old and the new buffer exist side by side during this copy, so a growth step briefly
    // needs memory for both.
    if (buffer.frameLength() > 0) appendContents(grown, buffer, 0, buffer.frameLength());
    buffer = std::move(grown);
}

int64_t checkedLength(const platform::AVAudioFile& file)
{
    const int64_t length = file.length();
    // Rejected before any frame count is cast to 32 bits, where a longer length would silently
    // wrap to a small one.
    if (length > maxFrames) throw loadFailed("Audio file is too long: more than 4294967295 frames");
    return length;
}

} // namespace

platform::AVAudioPCMBuffer AudioProcessor::loadAudio(const std::string& path, const ChannelMode& channelMode,
                                                     std::optional<double> startTime, std::optional<double> endTime,
                                                     std::optional<uint32_t> blockSize)
{
    requireExisting(path);
    platform::AVAudioFile file(path);
    return readAudioFile(file, channelMode, startTime, endTime, blockSize);
}

platform::AVAudioPCMBuffer AudioProcessor::readAudioFile(platform::AVAudioFile& file, const ChannelMode& channelMode,
                                                         std::optional<double> startTime, std::optional<double> endTime,
                                                         std::optional<uint32_t> blockSize)
{
    const double rate = file.processingFormat().sampleRate();
    const uint32_t channels = file.processingFormat().channelCount();
    const int64_t length = checkedLength(file);
    // Times are cut to whole frames and the start is kept within the file: 1.5 s at 44100 Hz is
    // frame 66150, a negative or absent start is frame 0, and one past the end is the file's
    // length.
    const int64_t startFrame = std::clamp<int64_t>(int64_t(startTime.value_or(0.0) * rate), 0, length);
    const int64_t endFrame = endTime ? std::min(length, int64_t(*endTime * rate)) : length;
    // A start after the end reads nothing.
    const auto frameCount = uint32_t(std::max<int64_t>(0, endFrame - startFrame));
    // Set explicitly because the file may have been read before: loadAudioAsFloatArray() calls
    // this method for piece after piece on the same file.
    file.setFramePosition(startFrame);

    std::optional<AVAudioPCMBuffer> buffer;
    if (rate == targetRate && channels == 1) {
        // At least 1, so that an empty range still creates a valid piece buffer; for a short range
        // the block shrinks to its length.
        const uint32_t block = std::max<uint32_t>(1, std::min(frameCount, blockSize.value_or(uint32_t(Constants::audioReadBlockFrames))));
        std::optional<AVAudioPCMBuffer> piece;
        try {
            // The capacity follows the requested length only up to trustedFrames; ensureRoom() in
            // the loop supplies the rest as frames are actually read.
            buffer.emplace(file.processingFormat(), uint32_t(std::min<int64_t>(frameCount, trustedFrames)));
            piece.emplace(file.processingFormat(), block);
        } catch (const platform::AudioError&) {
            throw loadFailed("Unable to create audio buffer");
        }
        try {
            for (int64_t remaining = frameCount; remaining > 0;) {
                const auto wanted = uint32_t(std::min<int64_t>(remaining, block));
                file.read(*piece, wanted);
                const uint32_t got = piece->frameLength();
                ensureRoom(*buffer, got, frameCount);
                if (got > 0) appendContents(*buffer, *piece, 0, got);
                remaining -= got;
                // A short read means the file holds fewer frames than it states. The result is
                // then simply shorter, and stopping here also keeps a read of 0 frames from
                // repeating forever.
                if (got < wanted) break;
            }
        } catch (const platform::AudioError& error) {
            throw loadFailed(std::string("Failed to read audio file: ") + error.what());
        }
    } else {
        // A failure comes back as an absent buffer with its cause already logged, so the exception
        // below carries only a general message.
        buffer = readAndResampleFile(file, targetRate, 1, channelMode, frameCount,
                                     blockSize.value_or(uint32_t(Constants::audioReadBlockFrames)));
        if (!buffer) throw loadFailed("Failed to process audio buffer");
    }

    const double bufferRate = buffer->format().sampleRate();
    Logging::debug({"Audio source details - Sample Rate: ", rate, " Hz, Channel Count: ", channels, ", Frame Length: ", length,
                    ", Duration: ", double(length) / rate, "s"},
                   "");
    Logging::debug({"Audio buffer details - Sample Rate: ", bufferRate, " Hz, Channel Count: ", buffer->format().channelCount(),
                    ", Frame Length: ", buffer->frameLength(), ", Duration: ", double(buffer->frameLength()) / bufferRate, "s"},
                   "");
    Logging::logMemoryUsage("After loadAudio function");
    return std::move(*buffer);
}

std::optional<platform::AVAudioPCMBuffer> AudioProcessor::readAndResampleFile(platform::AVAudioFile& file, double targetSampleRate,
                                                                              uint32_t targetChannelCount, const ChannelMode& channelMode,
                                                                              std::optional<uint32_t> frameCount, uint32_t blockSize)
{
    const double inputRate = file.processingFormat().sampleRate();
    const int64_t start = file.framePosition();
    const int64_t length = file.length();
    const int64_t frames = frameCount ? int64_t(*frameCount) : std::min(length, maxFrames);
    // A range that reaches past the end stops one frame beyond it, so its final read comes back
    // short and is recognised as the last. With length 1000, position 100 and no frameCount, 100 +
    // 1000 is cut to 1001.
    const int64_t endPosition = std::min(length + 1, start + frames);
    blockSize = std::max<uint32_t>(blockSize, 1);

    const auto outputFormat = AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, targetSampleRate,
                                                  targetChannelCount, false);
    if (!outputFormat) {
        Logging::error({"Failed to create output audio format"});
        return std::nullopt;
    }
    const double duration = double(frames) / inputRate;
    Logging::debug({"Resampling " + twoDecimals(duration) + " seconds of audio"});

    // The most frames the output may grow to: 441,000 input frames at 44100 Hz last 10 s and give
    // 160,000 frames at 16 kHz. The first allocation below is held to trustedFrames, and
    // ensureRoom() grows towards this limit.
    const auto outputLimit = int64_t(std::min<double>(double(maxFrames), duration * outputFormat->sampleRate()));
    std::optional<AVAudioPCMBuffer> output;
    std::optional<AVAudioPCMBuffer> readBuffer;
    try {
        output.emplace(*outputFormat, uint32_t(std::min<double>(double(trustedFrames), outputLimit)));
        readBuffer.emplace(file.processingFormat(), blockSize);
    } catch (const platform::AudioError&) {
        Logging::error({"Failed to create output buffer"});
        return std::nullopt;
    }
    // An empty range is a success with an empty buffer, not the absent result that signals a
    // failure.
    if (start >= endPosition) return output;

    // One converter for the whole range: its filter state runs on across blocks.
    std::optional<AVAudioConverter> converter;
    // Sized for what one block normally yields: 1,323,000 frames at 44100 Hz become 480,000 at 16
    // kHz, plus 1024 to spare. It need not hold everything, because the conversion loop below runs
    // again while the converter reports more data.
    const uint32_t convertedCapacity =
        uint32_t(std::ceil(double(blockSize) * outputFormat->sampleRate() / inputRate)) + 1024;
    std::optional<AVAudioPCMBuffer> converted;

    for (;;) {
        const int64_t position = file.framePosition();
        const auto blockFrames = uint32_t(std::min<int64_t>(endPosition - position, blockSize));
        const int64_t blockEnd = position + blockFrames;
        Logging::debug({"Resampling " + twoDecimals(double(position) / inputRate) + "s - " +
                        twoDecimals(double(blockEnd) / inputRate) + "s"});
        try {
            file.read(*readBuffer, blockFrames);
        } catch (const std::exception& error) {
            Logging::error({std::string("Error reading audio file: ") + error.what()});
            return std::nullopt;
        }
        // The range is finished, or the file ran out early. The input block below needs this to
        // tell a pause between blocks from the end of the stream.
        const bool last = blockEnd >= endPosition || readBuffer->frameLength() < blockFrames;

        auto mono = mixChannels(*readBuffer, channelMode);
        if (!mono) {
            Logging::error({"Failed to process audio channels"});
            return std::nullopt;
        }
        try {
            // Created after the first block has been mixed, because the input format is that of
            // the mixed buffer. Later blocks reuse it so that the filter state carries over.
            if (!converter) {
                converter.emplace(mono->format(), *outputFormat);
                converted.emplace(*outputFormat, convertedCapacity);
            }
            bool given = false;
            const platform::AVAudioConverterInputBlock input = [&](uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
                // Each block is handed over once. The returned pointer refers to mono, which
                // therefore has to outlive the conversion loop below.
                if (!given && mono->frameLength() > 0) {
                    given = true;
                    status = AVAudioConverterInputStatus::haveData;
                    return &*mono;
                }
                // Between blocks the converter is told only that no data is ready, so it holds on
                // to its state. The end of the stream is announced with the last block, which lets
                // it release the samples it still holds.
                status = last ? AVAudioConverterInputStatus::endOfStream : AVAudioConverterInputStatus::noDataNow;
                return nullptr;
            };
            std::optional<platform::AudioError> error;
            for (;;) {
                const auto status = converter->convert(*converted, error, input);
                if (status == AVAudioConverterOutputStatus::error) throw *error;
                ensureRoom(*output, converted->frameLength(), outputLimit);
                if (!appendContents(*output, *converted, 0, converted->frameLength())) {
                    Logging::error({"Failed to append audio chunk"});
                    return std::nullopt;
                }
                // haveData means the converter filled its output and may have more, so the same
                // block goes on. Any other status means it wants new input or is finished.
                if (status != AVAudioConverterOutputStatus::haveData) break;
            }
        } catch (const std::exception&) {
            Logging::error({"Failed to resample audio chunk"});
            return std::nullopt;
        }
        if (last) return output;
    }
}

std::optional<platform::AVAudioPCMBuffer> AudioProcessor::mixChannels(const platform::AVAudioPCMBuffer& buffer,
                                                                      const ChannelMode& channelMode)
{
    const uint32_t channelCount = buffer.format().channelCount();
    // Returned as it is, whatever its sample layout, because there is nothing to mix; the checks
    // on channel data below apply only from two channels up.
    if (channelCount < 2) return buffer;
    const float* const* source = buffer.floatChannelData();
    // The code below indexes one array per channel, a layout that interleaved buffers do not have.
    if (!source || buffer.format().isInterleaved()) {
        Logging::error({"Buffer did not contain floatChannelData."});
        return std::nullopt;
    }
    const auto monoFormat = AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, buffer.format().sampleRate(), 1, false);
    if (!monoFormat) {
        Logging::error({"Failed to create AVAudioFormat object."});
        return std::nullopt;
    }
    std::optional<AVAudioPCMBuffer> mono;
    try {
        mono.emplace(*monoFormat, buffer.frameCapacity());
    } catch (const platform::AudioError&) {
        Logging::error({"Failed to create mono buffer."});
        return std::nullopt;
    }
    const uint32_t frames = buffer.frameLength();
    // The length is set before the samples are written, and to the source's valid frames, not to
    // its capacity.
    mono->setFrameLength(frames);
    float* destination = mono->floatChannelData()[0];
    // The channels are added onto this buffer one after another, so it has to start from zero.
    platform::dsp::vclr(destination, frames);

    if (const auto* specific = std::get_if<AudioInputConfig::SpecificChannel>(&channelMode)) {
        // A channel index outside the buffer falls back to the first channel without an error.
        const int64_t channel = specific->channel >= 0 && specific->channel < channelCount ? specific->channel : 0;
        std::copy_n(source[channel], frames, destination);
        return mono;
    }

    const auto& listed = std::get<AudioInputConfig::SumChannels>(channelMode).channels;
    std::vector<uint32_t> selected;
    // An absent list and an empty one both mean all channels.
    if (listed && !listed->empty()) {
        // Indices outside the buffer are skipped, while repeated ones are kept, so a channel
        // listed twice is added twice.
        for (int64_t index : *listed)
            if (index >= 0 && index < channelCount) selected.push_back(uint32_t(index));
        // The list held nothing but invalid indices; using the first channel gives the caller
        // audio instead of silence.
        if (selected.empty()) {
            std::copy_n(source[0], frames, destination);
            Logging::debug({"No valid channel indices provided, defaulting to first channel"});
            return mono;
        }
    } else {
        for (uint32_t channel = 0; channel < channelCount; ++channel) selected.push_back(channel);
    }

    float peak = 0;
    // Measured before the sum, because the mix is scaled back to the peak of its loudest source
    // channel.
    for (uint32_t channel : selected) peak = std::max(peak, platform::dsp::maxmgv(source[channel], frames));
    for (uint32_t channel : selected) platform::dsp::vadd(destination, source[channel], destination, frames);
    const float mixedPeak = platform::dsp::maxmgv(destination, frames);
    // Two identical channels with peak 0.5 add up to 1.0 and are scaled by 0.5 back to 0.5.
    // Channels that partly cancel are raised instead: a sum with peak 0.1 is scaled by 5. The
    // lower bound of 0.0001 avoids dividing by zero when they cancel completely or are silent.
    platform::dsp::vsmul(destination, peak / std::max(mixedPeak, 0.0001f), destination, frames);
    return mono;
}

std::optional<platform::AVAudioPCMBuffer> AudioProcessor::resampleAudio(const platform::AVAudioPCMBuffer& buffer,
                                                                        double targetSampleRate, uint32_t targetChannelCount)
{
    const auto outputFormat = AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, targetSampleRate,
                                                  targetChannelCount, false);
    if (!outputFormat) {
        Logging::error({"Failed to create output audio format"});
        return std::nullopt;
    }
    // Creating the converter and running it are tried separately so that the log tells the two
    // failures apart.
    std::optional<AVAudioConverter> converter;
    try {
        converter.emplace(buffer.format(), *outputFormat);
    } catch (const std::exception&) {
        Logging::error({"Failed to create audio converter"});
        return std::nullopt;
    }
    try {
        return resampleBuffer(buffer, *converter);
    } catch (const std::exception& error) {
        Logging::error({std::string("Failed to resample buffer: ") + error.what()});
        return std::nullopt;
    }
}

platform::AVAudioPCMBuffer AudioProcessor::resampleBuffer(const platform::AVAudioPCMBuffer& buffer, platform::AVAudioConverter& converter)
{
    // For example, 1000 frames from 44100 Hz to 16000 Hz give 362.8, rounded to 363.
    double capacity = converter.outputFormat().sampleRate() * double(buffer.frameLength()) / converter.inputFormat().sampleRate();
    if (capacity != std::floor(capacity)) {
        // The minimum of 1 covers very short input: one frame from 48000 Hz to 16000 Hz gives
        // 0.33, which would round to 0. Empty input gives exactly 0, skips this branch and returns
        // an empty buffer below.
        const double rounded = std::max(1.0, std::nearbyint(capacity)); // ties to even
        Logging::debug({"Rounding buffer frame capacity from ", capacity, " to ", rounded, " to better fit new sample rate"}, "");
        capacity = rounded;
    }
    std::optional<AVAudioPCMBuffer> output;
    try {
        output.emplace(converter.outputFormat(), uint32_t(std::min<double>(capacity, double(maxFrames))));
    } catch (const platform::AudioError&) {
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, "Failed to create converted buffer");
    }
    // Nothing in, nothing to convert; the converter refuses an output without room anyway.
    if (output->frameCapacity() == 0) return std::move(*output);
    // The whole buffer once, then the end of the input: the converter hands out everything it holds.
    bool given = false;
    const platform::AVAudioConverterInputBlock input = [&](uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        if (!given && buffer.frameLength() > 0) {
            given = true;
            status = AVAudioConverterInputStatus::haveData;
            return &buffer;
        }
        status = AVAudioConverterInputStatus::endOfStream;
        return nullptr;
    };
    std::optional<platform::AudioError> error;
    const auto status = converter.convert(*output, error, input);
    // The input block has reported the end of the stream, so the converter is reset before the
    // caller uses it for another buffer. Doing it ahead of the error check covers failed
    // conversions as well.
    converter.reset();
    if (status == AVAudioConverterOutputStatus::error && error)
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, std::string("Error converting audio: ") + error->what());
    return std::move(*output);
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& path, const ChannelMode& channelMode,
                                                         std::optional<double> startTime, std::optional<double> endTime)
{
    requireExisting(path);
    platform::AVAudioFile file(path);
    const double rate = file.processingFormat().sampleRate();
    // The length is checked here first, so an overlong file fails before any memory is reserved
    // for its samples.
    const double duration = double(checkedLength(file)) / rate;
    double start = startTime.value_or(0.0);
    // An end beyond the file is cut to its duration, which also bounds the reservation and the
    // number of pieces.
    const double end = std::min(endTime.value_or(duration), duration);

    std::vector<float> result;
    // The lower bound of 0 handles a start after the end, where a negative size would turn into a
    // huge unsigned one. The 16 extra frames leave slack for rounding in the pieces.
    result.reserve(std::size_t(std::max(0.0, std::ceil((end - start) * targetRate))) + 16);
    while (start < end) {
        // A file of 1500 s is read as 0-600, 600-1200 and 1200-1500 s. Each piece starts exactly
        // where the one before ended, and the loop stops when that reaches the end.
        const double pieceEnd = std::min(start + 600.0, end);
        // The piece's buffer goes straight into the result: no second copy of ten minutes of audio.
        auto buffer = readAudioFile(file, channelMode, start, pieceEnd);
        drainFirstChannel(buffer, drainChunkFrames, result);
        start = pieceEnd;
    }
    return result;
}

std::future<platform::AVAudioPCMBuffer> AudioProcessor::loadAudioAsync(const std::string& path, std::stop_token stop)
{
    // The path and the token are captured by value because the caller's arguments may be gone
    // while the worker runs. A future from std::async waits for its worker when destroyed, so
    // dropping it does not abandon the load.
    return std::async(std::launch::async, [path, stop] {
        platform::throwIfCancelled(stop);
        platform::AVAudioPCMBuffer buffer = loadAudio(path);
        // A stop requested during the load takes effect only here: the load runs to its end and
        // its buffer is then discarded.
        platform::throwIfCancelled(stop);
        return buffer;
    });
}

std::vector<AudioProcessor::LoadedAudio> AudioProcessor::loadAudioFiles(const std::vector<std::string>& paths,
                                                                        const ChannelMode& channelMode)
{
    std::vector<std::future<std::vector<float>>> loads;
    loads.reserve(paths.size());
    for (const auto& path : paths)
        loads.push_back(std::async(std::launch::async, [path, channelMode] { return loadAudioAsFloatArray(path, channelMode); }));
    std::vector<LoadedAudio> results;
    results.reserve(paths.size());
    for (auto& load : loads) {
        try {
            results.emplace_back(load.get());
        } catch (...) {
            // get() rethrows what the worker threw. Storing it in that file's place lets the other
            // files still deliver their samples.
            results.emplace_back(std::current_exception());
        }
    }
    return results;
}

std::vector<float> AudioProcessor::convertBufferToArray(platform::AVAudioPCMBuffer& buffer, int64_t chunkSize)
{
    std::vector<float> result;
    // A buffer that cannot be drained, such as an interleaved one with several channels, gives an
    // empty vector and no error.
    drainFirstChannel(buffer, chunkSize, result);
    return result;
}

std::shared_ptr<platform::MLMultiArray> AudioProcessor::padOrTrimAudio(const std::vector<float>& audio, int64_t startIndex,
                                                                       int64_t windowLength)
{
    const auto count = int64_t(audio.size());
    // Empty audio ends here for every start index, since not even index 0 lies inside it.
    if (startIndex < 0 || startIndex >= count) {
        Logging::error({"startIndex is outside the buffer size"});
        return nullptr;
    }
    if (windowLength <= 0) {
        Logging::error({"windowLength must be positive"});
        return nullptr;
    }
    // With 5 samples, start 3 and window 4, the end is min(7, 5) = 5, so two samples are copied
    // and the last two places stay zero. A window that ends earlier cuts the audio instead.
    const int64_t end = std::min(startIndex + windowLength, count);
    auto window = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{windowLength}, platform::MLMultiArrayDataType::float32);
    // A new array is zero-filled: only the samples need copying.
    std::copy(audio.begin() + startIndex, audio.begin() + end, window->data<float>());
    return window;
}

std::shared_ptr<AudioProcessorOutputType> AudioProcessor::padOrTrimToOutput(const std::vector<float>& audio, int64_t startIndex,
                                                                            int64_t windowLength)
{
    auto window = padOrTrimAudio(audio, startIndex, windowLength);
    // The null is passed on, so callers see the same failure result as from padOrTrimAudio() and
    // no wrapper around an absent array.
    if (!window) return nullptr;
    return std::make_shared<MultiArrayOutput>(std::move(window));
}

} // namespace auralex
