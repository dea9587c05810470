/*
 * Converts PCM audio in a pull loop: convert() asks the callback for input, appendInput() turns it
 * into interleaved floats in the output's channel count, and produce() copies or resamples those
 * frames. Channels are mapped before the rate changes, so the resampler works on the output's
 * channels. Unread frames, the resampler and the end flags persist between calls, which keeps
 * chunked input continuous. Outputs that are not interleaved or mono floats are staged as such and
 * converted last.
 */
#include "platform/audio/AVAudioConverter.h"

#include "platform/dsp/VectorOps.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {

namespace {

// Tests from the top step down: 100 is at least 0x60 (96) but below 0x7F (127) and gives SOXR_HQ;
// values below 0x20 (32), negative ones too, give SOXR_QQ.
unsigned long recipeFor(int quality)
{
    if (quality >= int(AVAudioQuality::max))
        return SOXR_VHQ;
    if (quality >= int(AVAudioQuality::high))
        return SOXR_HQ;
    if (quality >= int(AVAudioQuality::medium))
        return SOXR_MQ;
    if (quality >= int(AVAudioQuality::low))
        return SOXR_LQ;
    return SOXR_QQ;
}

// Sample type and interleaving may differ, because appendInput() reads both from each buffer's own
// format.
bool sameShape(const AVAudioFormat& a, const AVAudioFormat& b)
{
    return a.sampleRate() == b.sampleRate() && a.channelCount() == b.channelCount();
}

} // namespace

// Owns the soxr handle. The null check covers an object whose soxr_create failed before it was
// stored in the converter.
struct AVAudioConverter::Resampler {
    soxr_t soxr = nullptr;
    ~Resampler()
    {
        if (soxr)
            soxr_delete(soxr);
    }
};

AVAudioConverter::AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to)
    : from_(from)
    , to_(to)
{
}

AVAudioConverter::~AVAudioConverter() = default;

void AVAudioConverter::reset()
{
    // Dropping the resampler discards its filter history and makes the next rate conversion build
    // a new one from the current quality and algorithm.
    resampler_.reset();
    pending_.clear();
    pendingOffset_ = 0;
    inputEnded_ = false;
    flushed_ = false;
}

void AVAudioConverter::appendInput(const AVAudioPCMBuffer& buffer)
{
    const std::uint32_t inChannels = from_.channelCount(), outChannels = to_.channelCount();
    const std::size_t frames = buffer.frameLength();

    // Consumed input is dropped before new input arrives, so pending_ holds at most one callback's worth.
    if (pendingOffset_ > 0) {
        // pendingOffset_ counts frames while pending_ holds samples, hence the factor: 100
        // consumed stereo frames are 200 floats.
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pendingOffset_ * outChannels));
        pendingOffset_ = 0;
    }

    // Source channels as float rows with a stride; 16-bit input is scaled to floats first.
    thread_local std::vector<float> widened;
    const float* base;
    if (buffer.format().commonFormat() == AVAudioCommonFormat::pcmFormatInt16) {
        // Packed samples all lie behind the first channel pointer, so one pass converts frames *
        // inChannels of them; otherwise each channel takes its own pass and lands at c * frames in
        // widened.
        const bool packed = buffer.format().isInterleaved() || inChannels == 1;
        widened.resize(frames * inChannels);
        for (std::uint32_t c = 0; c < (packed ? 1u : inChannels); ++c) {
            const std::size_t n = packed ? frames * inChannels : frames;
            dsp::vflt16(buffer.int16ChannelData()[c], widened.data() + c * frames, n);
            dsp::vsmul(widened.data() + c * frames, 1.0f / 32768.0f, widened.data() + c * frames, n);
        }
        base = widened.data();
    } else {
        base = buffer.floatChannelData()[0];
    }
    const bool interleavedIn = buffer.format().isInterleaved();
    // Gives the first sample of channel c; the next one is stride floats on. Interleaved channels
    // start one float apart, widened separate channels start frames apart, and separate float
    // channels have pointers of their own.
    auto channel = [&](std::uint32_t c) -> const float* {
        if (interleavedIn)
            return base + c;
        if (buffer.format().commonFormat() == AVAudioCommonFormat::pcmFormatInt16)
            return base + std::size_t(c) * frames;
        return buffer.floatChannelData()[c];
    };
    const std::size_t stride = interleavedIn ? inChannels : 1;

    // New frames follow those still unread; out has to be taken after the resize, which may move
    // the storage.
    const std::size_t start = pending_.size();
    pending_.resize(start + frames * outChannels);
    float* out = pending_.data() + start;
    if (outChannels == 1) {
        // Mean of the channels: mixing to mono keeps the level of a signal common to all channels.
        for (std::uint32_t c = 0; c < inChannels; ++c) {
            const float* src = channel(c);
            if (c == 0)
                for (std::size_t i = 0; i < frames; ++i)
                    out[i] = src[i * stride];
            else
                for (std::size_t i = 0; i < frames; ++i)
                    out[i] += src[i * stride];
        }
        if (inChannels > 1)
            dsp::vsmul(out, 1.0f / float(inChannels), out, frames);
    } else {
        for (std::uint32_t c = 0; c < outChannels; ++c) {
            // A mono source feeds every output channel. From 6 channels to 2 only the first two
            // are used; from 2 to 4 the last two get zeros.
            const float* src = inChannels == 1 ? channel(0) : (c < inChannels ? channel(c) : nullptr);
            for (std::size_t i = 0; i < frames; ++i)
                out[i * outChannels + c] = src ? src[i * stride] : 0.0f;
        }
    }
}

// Writes at most room frames of interleaved floats and returns their number. When it returns
// fewer, convert() looks at flushed_ and inputEnded_ to choose between stopping and asking for
// more input.
std::uint32_t AVAudioConverter::produce(float* destination, std::uint32_t room)
{
    const std::uint32_t channels = to_.channelCount();
    std::uint32_t produced = 0;
    if (from_.sampleRate() == to_.sampleRate()) {
        const std::size_t n = std::min<std::size_t>(pendingFrames(), room);
        // Empty audio leaves nothing pending, and an empty vector may have no storage at all.
        if (n > 0)
            std::memcpy(destination, pending_.data() + pendingOffset_ * channels, n * channels * sizeof(float));
        pendingOffset_ += n;
        // With no filter holding samples back, the stream is flushed as soon as the last pending
        // frame is out.
        if (inputEnded_ && pendingFrames() == 0)
            flushed_ = true;
        return std::uint32_t(n);
    }

    if (!resampler_) {
        auto resampler = std::make_unique<Resampler>();
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(
            recipeFor(quality_),
            algorithm_ == AVSampleRateConverterAlgorithm::minimumPhase ? SOXR_MINIMUM_PHASE : SOXR_LINEAR_PHASE);
        // One thread: a converter serves one stream, and callers parallelise across streams.
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t err = nullptr;
        resampler->soxr = soxr_create(from_.sampleRate(), to_.sampleRate(), channels, &err, &io, &quality, &runtime);
        if (err || !resampler->soxr)
            throw AudioError(AudioError::Kind::conversionFailed,
                             std::string("Cannot create the resampler: ") + (err ? err : "unknown error"));
        // Stored only after success, so a failed creation leaves resampler_ null and the next call
        // tries again.
        resampler_ = std::move(resampler);
    }

    while (produced < room) {
        const std::size_t want = room - produced;
        float* out = destination + std::size_t(produced) * channels;
        std::size_t used = 0, made = 0;
        soxr_error_t err;
        if (pendingFrames() > 0) {
            err = soxr_process(resampler_->soxr, pending_.data() + pendingOffset_ * channels, pendingFrames(), &used,
                               out, want, &made);
        } else if (inputEnded_ && !flushed_) {
            // No input with the stream ended: the resampler releases what its filters still hold.
            err = soxr_process(resampler_->soxr, nullptr, 0, nullptr, out, want, &made);
            // Fewer frames than asked for means the filters are empty. A full answer may leave
            // some behind, so the next pass or call asks again.
            if (!err && made < want)
                flushed_ = true;
        } else {
            break;
        }
        if (err)
            throw AudioError(AudioError::Kind::conversionFailed, std::string("Resampling failed: ") + err);
        pendingOffset_ += used;
        produced += std::uint32_t(made);
        // A pass that neither takes input nor gives output would otherwise repeat forever.
        if (flushed_ || (used == 0 && made == 0))
            break;
    }
    return produced;
}

AVAudioConverterOutputStatus AVAudioConverter::convert(AVAudioPCMBuffer& output, std::optional<AudioError>& error,
                                                       const AVAudioConverterInputBlock& input)
{
    error.reset();
    if (output.format() != to_ || output.frameCapacity() == 0) {
        error = AudioError(AudioError::Kind::invalidArgument,
                           output.frameCapacity() == 0
                               ? "The output buffer has no room"
                               : "Output buffer format (" + output.format().description()
                                   + ") is not the converter's (" + to_.description() + ")");
        return AVAudioConverterOutputStatus::error;
    }
    output.setFrameLength(0);
    const std::uint32_t capacity = output.frameCapacity(), channels = to_.channelCount();
    // In these layouts the output's own memory is already a run of interleaved floats, so
    // produce() can write into it without staging.
    const bool direct = to_.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32 && (channels == 1 || to_.isInterleaved());
    float* staging;
    if (direct) {
        staging = output.floatChannelData()[0];
    } else {
        scratch_.resize(std::size_t(capacity) * channels);
        staging = scratch_.data();
    }

    std::uint32_t produced = 0;
    AVAudioConverterOutputStatus status = AVAudioConverterOutputStatus::haveData;
    try {
        for (;;) {
            const std::uint32_t before = produced;
            if (produced < capacity)
                produced += produce(staging + std::size_t(produced) * channels, capacity - produced);
            // After the flush this also ends every later call, with no frames and without asking
            // the callback, until reset().
            if (flushed_) {
                status = AVAudioConverterOutputStatus::endOfStream;
                break;
            }
            if (produced == capacity) {
                status = AVAudioConverterOutputStatus::haveData;
                break;
            }
            if (inputEnded_) {
                // Still flushing; a resampler that gives nothing more is done.
                if (produced == before)
                    flushed_ = true;
                continue;
            }
            AVAudioConverterInputStatus inputStatus = AVAudioConverterInputStatus::haveData;
            // With room for 1600 frames, going from 48000 Hz to 16000 Hz asks for 1600 * 48000 /
            // 16000 = 4800 input frames. The min keeps the value within uint32_t, outside which
            // the cast is undefined.
            const double wanted = std::ceil(double(capacity - produced) * from_.sampleRate() / to_.sampleRate());
            const AVAudioPCMBuffer* buffer = input(std::uint32_t(std::min(wanted, 4294967295.0)), inputStatus);
            if (inputStatus == AVAudioConverterInputStatus::endOfStream) {
                // The loop goes round again so that produce() can flush; a buffer returned
                // together with endOfStream is not read.
                inputEnded_ = true;
                continue;
            }
            // An empty buffer counts as no data, so a callback that keeps giving empty buffers
            // cannot hold the loop. Frames already made are returned as haveData.
            if (inputStatus == AVAudioConverterInputStatus::noDataNow || !buffer || buffer->frameLength() == 0) {
                status = produced > 0 ? AVAudioConverterOutputStatus::haveData : AVAudioConverterOutputStatus::inputRanDry;
                break;
            }
            if (!sameShape(buffer->format(), from_))
                throw AudioError(AudioError::Kind::invalidArgument, "Input buffer format (" + buffer->format().description()
                                                                        + ") is not the converter's (" + from_.description()
                                                                        + ")");
            appendInput(*buffer);
        }
    } catch (const AudioError& e) {
        // Frames from passes completed before the error still reach the output below.
        error = e;
        status = AVAudioConverterOutputStatus::error;
    }

    if (!direct && produced > 0) {
        if (to_.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32) {
            float* const* out = output.floatChannelData();
            for (std::uint32_t c = 0; c < channels; ++c)
                for (std::uint32_t i = 0; i < produced; ++i)
                    out[c][i] = staging[std::size_t(i) * channels + c];
        } else {
            const std::size_t samples = std::size_t(produced) * channels;
            // Scaling in place touches only scratch_, since a 16-bit output is never direct: 0.5
            // becomes 16384.
            dsp::vsmul(staging, 32768.0f, staging, samples);
            std::int16_t* const* out = output.int16ChannelData();
            if (channels == 1 || to_.isInterleaved()) {
                dsp::vfixr16(staging, out[0], samples);
            } else {
                thread_local std::vector<std::int16_t> ints;
                ints.resize(samples);
                dsp::vfixr16(staging, ints.data(), samples);
                for (std::uint32_t c = 0; c < channels; ++c)
                    for (std::uint32_t i = 0; i < produced; ++i)
                        out[c][i] = ints[std::size_t(i) * channels + c];
            }
        }
    }
    output.setFrameLength(produced);
    return status;
}

} // namespace platform
