/*
 * Reads audio files through libsndfile and writes 16-bit WAV files through WavWriter; one Impl
 * holds either the open SNDFILE or the writer, and which of them is set decides what the methods
 * allow. A WAV file whose header states too few frames is opened through a view that serves a
 * rebuilt header and then the file's own samples. Decoded samples arrive as interleaved floats and
 * are rearranged or rounded to the buffer's format, slice by slice where scratch memory is needed.
 * Reads advance a frame position, while writes only append.
 */
#include "platform/audio/AVAudioFile.h"

#include "platform/audio/AudioError.h"
#include "platform/audio/WavLayout.h"
#include "platform/audio/WavWriter.h"
#include "platform/dsp/VectorOps.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <system_error>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t kSliceFrames = 16384; // frames moved through scratch memory at a time

// Integers of up to 16 bits are reported as Int16; every other subtype, such as 24-bit or float,
// is reported as Float32. The layout is given as interleaved in both cases.
AVAudioFormat storedFormat(const SF_INFO& info)
{
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const bool smallInteger = subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_16;
    return AVAudioFormat(smallInteger ? AVAudioCommonFormat::pcmFormatInt16 : AVAudioCommonFormat::pcmFormatFloat32,
                         double(info.samplerate), std::uint32_t(info.channels), true);
}

// Channel count and rate must agree; the sample type and layout are converted.
void checkFits(const AVAudioPCMBuffer& buffer, const AVAudioFormat& expected, const std::filesystem::path& path)
{
    const auto& f = buffer.format();
    if (f.sampleRate() != expected.sampleRate() || f.channelCount() != expected.channelCount())
        throw AudioError(AudioError::Kind::invalidArgument,
                         "Buffer format (" + f.description() + ") does not match the file's (" + expected.description()
                             + ")",
                         path);
}

// A WAV file as the sound-file library is shown it where its own header misleads: the RIFF header,
// the file's format chunk and a data chunk that states every whole frame, followed by those frames.
// The library trusts the data size and would stop there; chunks before the format (thousands of
// them outrun its parser) and after the samples (one it takes for a second data chunk) are left out,
// as are bytes past the last whole frame. The file is not touched.
class CanonicalView {
public:
    // Takes `fd` on success; none (and `fd` left open) where the format chunk cannot be read.
    static std::unique_ptr<CanonicalView> of(int fd, const WavLayout& layout)
    {
        // A format chunk is 16 to 40 bytes; a larger one is no header to rebuild.
        constexpr std::uint32_t largestFormat = 4096;
        // RIFF chunks are padded to an even length, so a 17-byte format chunk takes up 18 bytes.
        const std::uint32_t format = layout.formatBytes + (layout.formatBytes & 1u);
        if (format > largestFormat)
            return nullptr;
        const std::uint32_t data = layout.fullDataBytes();
        // 12 bytes of RIFF header, 8 of format chunk header, the format itself and 8 of data chunk
        // header: 44 bytes for a 16-byte format.
        std::vector<std::uint8_t> h(12 + 8 + format + 8);
        std::memcpy(h.data(), "RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: 36 + data for a 44-byte header. The sum
        // is made in 64 bits and capped, since it may exceed what 32 bits hold.
        put32(h.data() + 4, std::uint32_t(std::min<std::uint64_t>(0xFFFFFFFFull, h.size() - 8 + std::uint64_t(data))));
        std::memcpy(h.data() + 8, "WAVE", 4);
        std::size_t got = 0;
        // Copies the chunk's own 8-byte header together with its body, from formatOffset in the
        // file to byte 12 here. pread may give less than asked, so the loop goes on from got; it
        // leaves the descriptor's position alone.
        while (got < 8 + format) {
            const ssize_t n = ::pread(fd, h.data() + 12 + got, 8 + format - got, off_t(layout.formatOffset + got));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file ended inside the chunk. No view exists yet, so the descriptor
            // stays with the caller.
            if (n <= 0)
                return nullptr;
            got += std::size_t(n);
        }
        // For a 16-byte format "data" lands at 36 and its size at 40, directly before the samples
        // at 44.
        std::memcpy(h.data() + 20 + format, "data", 4);
        put32(h.data() + 24 + format, data);
        return std::unique_ptr<CanonicalView>(new CanonicalView(fd, layout.dataOffset, std::move(h), data));
    }
    ~CanonicalView() { ::close(fd_); }
    CanonicalView(const CanonicalView&) = delete;
    CanonicalView& operator=(const CanonicalView&) = delete;

    // The system's reason a read failed; the library takes a failed read for the end of the file.
    int error() const { return error_; }

    SNDFILE* open(SF_INFO& info)
    {
        // One table serves all views; each callback finds its own view through the self pointer.
        // The order is length, seek, read, write, tell. The write callback accepts nothing, since
        // the view is only read.
        static SF_VIRTUAL_IO io{
            [](void* self) { return static_cast<CanonicalView*>(self)->length_; },
            [](sf_count_t offset, int whence, void* self) { return static_cast<CanonicalView*>(self)->seek(offset, whence); },
            [](void* into, sf_count_t count, void* self) { return static_cast<CanonicalView*>(self)->read(into, count); },
            [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
            [](void* self) { return static_cast<CanonicalView*>(self)->position_; },
        };
        // The library keeps this pointer, so the view must stay at its address and outlive the
        // SNDFILE.
        return sf_open_virtual(&io, SFM_READ, &info, this);
    }

private:
    CanonicalView(int fd, std::uint64_t samplesAt, std::vector<std::uint8_t> header, std::uint32_t samples)
        : fd_(fd)
        , samplesAt_(samplesAt)
        , header_(std::move(header))
        , length_(sf_count_t(header_.size() + samples))
    {
    }

    // Writes the low byte first, as RIFF needs: 44 becomes 2C 00 00 00.
    static void put32(std::uint8_t* p, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = std::uint8_t(v >> (8 * i));
    }

    // Moves only position_, which counts from the start of the rebuilt header. A result below zero
    // becomes zero; one past the end is kept, and read() then gives nothing.
    sf_count_t seek(sf_count_t offset, int whence)
    {
        const sf_count_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? length_ : 0;
        position_ = std::max<sf_count_t>(0, base + offset);
        return position_;
    }

    sf_count_t read(void* into, sf_count_t count)
    {
        auto* out = static_cast<std::uint8_t*>(into);
        const sf_count_t wanted = std::clamp<sf_count_t>(length_ - position_, 0, count);
        const sf_count_t headerBytes = sf_count_t(header_.size());
        sf_count_t got = 0;
        // One read may span both parts: at position 40 of a 44-byte header, 12 wanted bytes are 4
        // from header_ and 8 from the file, the latter starting at from = 40 + 4 - 44 = 0.
        if (position_ < headerBytes) {
            got = std::min(wanted, headerBytes - position_);
            std::memcpy(out, header_.data() + position_, std::size_t(got));
        }
        while (got < wanted) {
            const sf_count_t from = position_ + got - headerBytes;
            const ssize_t n = ::pread(fd_, out + got, std::size_t(wanted - got), off_t(samplesAt_ + std::uint64_t(from)));
            if (n < 0 && errno == EINTR)
                continue;
            // Stays set for the life of the view, so readInterleaved() can tell a failed read from
            // the end of the file after the library has returned.
            if (n < 0)
                error_ = errno;
            if (n <= 0)
                break;
            got += n;
        }
        position_ += got;
        return got;
    }

    int fd_;
    std::uint64_t samplesAt_;
    std::vector<std::uint8_t> header_;
    sf_count_t length_ = 0;
    sf_count_t position_ = 0;
    int error_ = 0;
};

// Opens a WAV file of plain samples through its canonical view: where its header understates the
// frames it holds, or (`evenIfStated`) where the library refused the file as it is. Null where
// neither applies or the view is refused too; the library then opens the file as it is.
SNDFILE* openCanonical(const std::filesystem::path& path, SF_INFO& info, std::unique_ptr<CanonicalView>& view,
                       bool evenIfStated)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const std::optional<WavLayout> layout = WavLayout::of(fd);
    std::unique_ptr<CanonicalView> opened;
    if (layout && (layout->understates() || (evenIfStated && layout->heldDataBytes() > 0)))
        opened = CanonicalView::of(fd, *layout);
    // Covers both a view that is not wanted and one that could not be built; of() leaves fd open
    // in that case, so it is closed here.
    if (!opened) {
        ::close(fd);
        return nullptr;
    }
    SNDFILE* sndfile = opened->open(info);
    // Moving the unique_ptr leaves the object where it is, so the pointer given to the library
    // stays valid. If the library refused, opened closes the descriptor on return.
    if (sndfile)
        view = std::move(opened);
    return sndfile;
}

} // namespace

// length and position count frames and serve reading only; a file being written takes both from
// its writer.
struct AVAudioFile::Impl {
    std::filesystem::path path;
    AVAudioFormat fileFormat;
    AVAudioFormat processingFormat;
    // Reading
    std::unique_ptr<CanonicalView> view; // what sndfile reads, where the header understates the file
    SNDFILE* sndfile = nullptr;
    std::int64_t length = 0;
    std::int64_t position = 0;
    // Writing
    std::optional<WavWriter> writer;

    Impl(std::filesystem::path p, AVAudioFormat file, AVAudioFormat processing)
        : path(std::move(p))
        , fileFormat(file)
        , processingFormat(processing)
    {
    }
    ~Impl()
    {
        if (sndfile)
            sf_close(sndfile); // before the view it may read from
    }
};

AVAudioFile::AVAudioFile(const std::filesystem::path& path)
{
    // The error_code overloads do not throw; a path that cannot be examined counts as not
    // existing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw AudioError(AudioError::Kind::fileNotFound, "Audio file not found: " + path.string(), path);
    if (std::filesystem::is_directory(path, ec))
        throw AudioError(AudioError::Kind::unsupportedFormat, "Not an audio file but a folder: " + path.string(), path);
    SF_INFO info{};
    // Every whole frame the file holds is read, also where its header states fewer (a recording cut
    // off between its samples and its header's update).
    std::unique_ptr<CanonicalView> view;
    SNDFILE* sndfile = openCanonical(path, info, view, false);
    if (!sndfile) {
        // A refused view may have filled info in, and libsndfile expects it zeroed before a file
        // is opened for reading.
        info = {};
        sndfile = sf_open(path.c_str(), SFM_READ, &info);
    }
    // A header the library's parser gives up on (thousands of chunks before the format) while the
    // samples lie where a WAV keeps them.
    if (!sndfile) {
        // Taken before the next attempt, which may replace the library's message, so the exception
        // gives the reason the file itself was refused.
        const std::string refusal = sf_strerror(nullptr);
        info = {};
        sndfile = openCanonical(path, info, view, true);
        if (!sndfile)
            throw AudioError(AudioError::Kind::unsupportedFormat, "Cannot open audio file " + path.string() + ": " + refusal,
                             path);
    }
    if (info.samplerate < minimumSampleRate || info.channels <= 0
        || std::uint32_t(info.channels) > AVAudioFormat::maxChannelCount) {
        // No Impl owns the handle yet, so it is closed by hand; view is released after it, as the
        // exception unwinds.
        sf_close(sndfile);
        throw AudioError(AudioError::Kind::unsupportedFormat,
                         "Audio file has an unusable format (" + std::to_string(info.samplerate) + " Hz, "
                             + std::to_string(info.channels) + " channels): " + path.string(),
                         path);
    }
    impl_ = std::make_unique<Impl>(path, storedFormat(info),
                                   AVAudioFormat::standardFormat(double(info.samplerate), std::uint32_t(info.channels)));
    impl_->view = std::move(view);
    impl_->sndfile = sndfile;
    impl_->length = std::max<sf_count_t>(0, info.frames);
    // Integer samples read as floats are scaled by 1/32768 (for 16 bits), so 16-bit files round-trip
    // exactly through the writer's 32768 scale.
}

AVAudioFile::AVAudioFile(const std::filesystem::path& path, const AVAudioFileSettings& settings,
                         AVAudioCommonFormat processingCommonFormat, bool interleaved)
{
    std::string ext = path.extension().string();
    // Lets ".WAV" pass too. The unsigned char keeps bytes above 127 in the range tolower accepts.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const bool recordingFormat = settings.formatID == AVAudioFileSettings::linearPCM && settings.bitDepth == 16
        && !settings.isFloat && !settings.isBigEndian && ext == ".wav";
    const auto stored = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, settings.sampleRate,
                                            settings.channelCount, true);
    // The cast drops a fraction: 44100.5 becomes 44100, no longer matches and is refused. The
    // writer below takes the rate as a whole number, so a fraction would be lost there.
    if (!recordingFormat || !stored || settings.sampleRate != double(std::uint32_t(settings.sampleRate)))
        throw AudioError(AudioError::Kind::unsupportedFormat,
                         "Only 16-bit little-endian PCM WAV files at a whole sample rate can be written: " + path.string(),
                         path);
    impl_ = std::make_unique<Impl>(path, *stored,
                                   AVAudioFormat(processingCommonFormat, settings.sampleRate, settings.channelCount,
                                                 interleaved));
    impl_->writer.emplace(path, std::uint32_t(settings.sampleRate), std::uint16_t(settings.channelCount));
}

// Defaulted here, where Impl is complete. A moved-from file has no impl_, so it may only be
// closed, assigned to or destroyed.
AVAudioFile::~AVAudioFile() = default;
AVAudioFile::AVAudioFile(AVAudioFile&&) noexcept = default;
AVAudioFile& AVAudioFile::operator=(AVAudioFile&&) noexcept = default;

const std::filesystem::path& AVAudioFile::path() const { return impl_->path; }
bool AVAudioFile::isWritable() const { return impl_->writer.has_value(); }
const AVAudioFormat& AVAudioFile::fileFormat() const { return impl_->fileFormat; }
const AVAudioFormat& AVAudioFile::processingFormat() const { return impl_->processingFormat; }

std::int64_t AVAudioFile::length() const
{
    return impl_->writer ? std::int64_t(impl_->writer->framesWritten()) : impl_->length;
}

// A file being written is always positioned at its end, so position and length are the same.
std::int64_t AVAudioFile::framePosition() const { return impl_->writer ? length() : impl_->position; }

void AVAudioFile::setFramePosition(std::int64_t frame)
{
    if (!impl_->sndfile)
        return; // a file being written only appends
    // With 100 frames in the file, 250 becomes 100, where the next read gives nothing, and -5
    // becomes 0.
    frame = std::clamp<std::int64_t>(frame, 0, impl_->length);
    if (sf_seek(impl_->sndfile, frame, SEEK_SET) < 0)
        throw AudioError(AudioError::Kind::readFailed,
                         "Cannot seek in audio file " + impl_->path.string() + ": " + sf_strerror(impl_->sndfile),
                         impl_->path);
    // Recorded only after the seek succeeded, so a failure leaves the old position.
    impl_->position = frame;
}

std::size_t AVAudioFile::readInterleaved(float* destination, std::size_t frames)
{
    if (!impl_->sndfile)
        throw AudioError(AudioError::Kind::invalidArgument, "Audio file is not open for reading: " + impl_->path.string(),
                         impl_->path);
    const sf_count_t got = sf_readf_float(impl_->sndfile, destination, sf_count_t(frames));
    // Checked first, because the library may report such a failure as a mere short read. The
    // view's error is never cleared, so each later read through it throws as well.
    if (impl_->view && impl_->view->error())
        throw AudioError(AudioError::Kind::readFailed,
                         "Cannot read audio file " + impl_->path.string() + ": " + std::strerror(impl_->view->error()),
                         impl_->path, std::error_code(impl_->view->error(), std::generic_category()));
    // Fewer frames than asked for, with no error set, is the end of the file and not a failure.
    if (got < 0 || (std::size_t(got) < frames && sf_error(impl_->sndfile) != SF_ERR_NO_ERROR))
        throw AudioError(AudioError::Kind::readFailed,
                         "Cannot decode audio file " + impl_->path.string() + ": " + sf_strerror(impl_->sndfile),
                         impl_->path);
    impl_->position += got;
    return std::size_t(got);
}

void AVAudioFile::read(AVAudioPCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

void AVAudioFile::read(AVAudioPCMBuffer& buffer, std::uint32_t frameCount)
{
    checkFits(buffer, impl_->processingFormat, impl_->path);
    if (frameCount > buffer.frameCapacity())
        throw AudioError(AudioError::Kind::invalidArgument,
                         "Cannot read " + std::to_string(frameCount) + " frames into a buffer of "
                             + std::to_string(buffer.frameCapacity()),
                         impl_->path);
    // If a read below throws, the buffer is left empty and does not show frames from an earlier
    // use.
    buffer.setFrameLength(0);
    const std::uint32_t channels = buffer.format().channelCount();
    const bool direct = buffer.format().commonFormat() == AVAudioCommonFormat::pcmFormatFloat32
        && (channels == 1 || buffer.format().isInterleaved());
    std::size_t done = 0;
    if (direct) {
        done = readInterleaved(buffer.floatChannelData()[0], frameCount);
    } else {
        thread_local std::vector<float> scratch;
        scratch.resize(kSliceFrames * channels);
        // For 40000 frames the slices are 16384, 16384 and 7232. done counts the frames already
        // stored and so marks where the next slice goes.
        while (done < frameCount) {
            const std::size_t want = std::min<std::size_t>(kSliceFrames, frameCount - done);
            const std::size_t got = readInterleaved(scratch.data(), want);
            if (buffer.format().commonFormat() == AVAudioCommonFormat::pcmFormatFloat32) {
                float* const* out = buffer.floatChannelData();
                for (std::uint32_t c = 0; c < channels; ++c)
                    for (std::size_t i = 0; i < got; ++i)
                        out[c][done + i] = scratch[i * channels + c];
            } else {
                dsp::vsmul(scratch.data(), 32768.0f, scratch.data(), got * channels);
                std::int16_t* const* out = buffer.int16ChannelData();
                if (buffer.format().isInterleaved() || channels == 1) {
                    // An interleaved target is indexed by sample, so done is multiplied by the
                    // channel count; the separate channels below are indexed by frame.
                    dsp::vfixr16(scratch.data(), out[0] + done * channels, got * channels);
                } else {
                    thread_local std::vector<std::int16_t> ints;
                    ints.resize(got * channels);
                    dsp::vfixr16(scratch.data(), ints.data(), ints.size());
                    for (std::uint32_t c = 0; c < channels; ++c)
                        for (std::size_t i = 0; i < got; ++i)
                            out[c][done + i] = ints[i * channels + c];
                }
            }
            done += got;
            // A short slice is the end of the file, so asking again would give nothing. The buffer
            // then holds fewer frames than asked for, down to 0, and no exception is thrown.
            if (got < want)
                break;
        }
    }
    buffer.setFrameLength(std::uint32_t(done));
}

void AVAudioFile::write(const AVAudioPCMBuffer& buffer)
{
    if (!impl_->writer)
        throw AudioError(AudioError::Kind::invalidArgument, "Audio file is not open for writing: " + impl_->path.string(),
                         impl_->path);
    checkFits(buffer, impl_->processingFormat, impl_->path);
    const std::uint32_t channels = buffer.format().channelCount();
    const std::size_t frames = buffer.frameLength();
    const bool isFloat = buffer.format().commonFormat() == AVAudioCommonFormat::pcmFormatFloat32;
    // These samples are already in the order the file needs, so the whole buffer goes to the
    // writer in one call.
    if (channels == 1 || buffer.format().isInterleaved()) {
        if (isFloat)
            impl_->writer->write(buffer.floatChannelData()[0], frames);
        else
            impl_->writer->write(buffer.int16ChannelData()[0], frames);
        return;
    }
    // Non-interleaved: interleave slice by slice.
    for (std::size_t done = 0; done < frames;) {
        // The last slice takes what is left, so n is at least 1 and the loop ends; an empty buffer
        // never enters it.
        const std::size_t n = std::min(kSliceFrames, frames - done);
        if (isFloat) {
            thread_local std::vector<float> slice;
            slice.resize(n * channels);
            for (std::uint32_t c = 0; c < channels; ++c)
                for (std::size_t i = 0; i < n; ++i)
                    slice[i * channels + c] = buffer.floatChannelData()[c][done + i];
            impl_->writer->write(slice.data(), n);
        } else {
            thread_local std::vector<std::int16_t> slice;
            slice.resize(n * channels);
            for (std::uint32_t c = 0; c < channels; ++c)
                for (std::size_t i = 0; i < n; ++i)
                    slice[i * channels + c] = buffer.int16ChannelData()[c][done + i];
            impl_->writer->write(slice.data(), n);
        }
        done += n;
    }
}

void AVAudioFile::close()
{
    // Has no effect on a file opened for reading or moved from. The writer object stays set, so
    // isWritable() and length() still answer from it afterwards.
    if (impl_ && impl_->writer)
        impl_->writer->close();
}

} // namespace platform
