#include "platform/audio/AudioLoader.h"

#include "platform/audio/AVAudioFile.h"

#include <algorithm>
#include <cmath>

namespace platform {

AudioSamples readAudioSamples(const std::filesystem::path& path)
{
    AVAudioFile file(path);
    AudioSamples result;
    result.sampleRate = file.processingFormat().sampleRate();
    result.channelCount = file.processingFormat().channelCount();
    // The stated length may be an estimate for compressed formats, or a lie: a few kilobytes of
    // FLAC can claim 2^36 frames. The buffer grows as frames really arrive, and the stated length
    // is trusted only up to what a block of reading would need anyway.
    constexpr std::size_t extra = 65536;
    const std::size_t firstRead = std::size_t(std::clamp<std::int64_t>(file.length(), 0, std::int64_t(extra) * 16));
    result.samples.resize(firstRead * result.channelCount);
    std::size_t frames = file.readInterleaved(result.samples.data(), firstRead);
    for (;;) {
        result.samples.resize((frames + extra) * result.channelCount);
        const std::size_t got = file.readInterleaved(result.samples.data() + frames * result.channelCount, extra);
        frames += got;
        if (got < extra)
            break;
    }
    result.samples.resize(frames * result.channelCount);
    result.samples.shrink_to_fit();
    return result;
}

std::vector<float> readMono16k(const std::filesystem::path& path, AVAudioQuality quality, std::uint32_t blockFrames)
{
    constexpr double targetRate = 16000;
    AVAudioFile file(path);
    const AVAudioFormat target = AVAudioFormat::standardFormat(targetRate, 1);
    AVAudioConverter converter(file.processingFormat(), target);
    converter.setSampleRateConverterQuality(quality);

    // A block's converted frames are bounded whatever the caller and the file's rate ask for: the
    // block shrinks until its 16 kHz output fits in maxOutputFrames.
    constexpr double maxOutputFrames = 1 << 20;
    const double rate = file.processingFormat().sampleRate();
    const double fittingBlock = std::max(1.0, std::floor(maxOutputFrames * rate / targetRate));
    blockFrames = std::uint32_t(std::clamp(double(blockFrames), 1.0, fittingBlock));
    AVAudioPCMBuffer block(file.processingFormat(), blockFrames);
    const auto outFrames = std::uint32_t(std::ceil(double(blockFrames) * targetRate / rate) + 64);
    AVAudioPCMBuffer out(target, outFrames);

    std::vector<float> result;
    // Reserved up to a minute: beyond that the header's word is not taken for an allocation.
    const double stated = std::min(double(file.length()), 60.0 * file.processingFormat().sampleRate());
    result.reserve(std::size_t(std::ceil(std::max(stated, 0.0) * targetRate / file.processingFormat().sampleRate())) + 64);
    const AVAudioConverterInputBlock input = [&](std::uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        file.read(block);
        status = block.frameLength() > 0 ? AVAudioConverterInputStatus::haveData : AVAudioConverterInputStatus::endOfStream;
        return &block;
    };
    std::optional<AudioError> error;
    for (;;) {
        const auto status = converter.convert(out, error, input);
        if (status == AVAudioConverterOutputStatus::error)
            throw AudioError(error->kind(), error->what(), path);
        const float* samples = out.floatChannelData()[0];
        result.insert(result.end(), samples, samples + out.frameLength());
        if (status == AVAudioConverterOutputStatus::endOfStream)
            break;
    }
    return result;
}

} // namespace platform
