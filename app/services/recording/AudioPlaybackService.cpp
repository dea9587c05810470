/*
 * Drives two players, one per side, as a single transport: commands go to both, skipping a null
 * side, and the outcome is cached in fields whose setters signal only a change. Files enter
 * through expect() and then take(), so they can be opened on another thread in between, and the
 * files replaced leave through close(). Only startPlayers() starts the timer, which refreshes the
 * cached position until a pause, a stop or the end of both sides.
 */
#include "app/services/recording/AudioPlaybackService.h"

#include "platform/audio/AVAudioConverter.h"
#include "platform/audio/AVAudioFile.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioPlayer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace parlora {

namespace {

std::unique_ptr<platform::AudioPlayer> playerFor(const std::optional<std::filesystem::path>& path)
{
    if (!path) return nullptr;
    try {
        // Not connected to the sound server yet: that takes a round trip per side on the UI thread,
        // at every selection and right after every stop; the first play connects instead.
        return std::make_unique<platform::AudioPlayer>(*path);
    } catch (const platform::AudioError&) {
        return nullptr; // that side stays silent
    }
}

} // namespace

AudioPlaybackService::AudioPlaybackService(QObject* parent)
    : QObject(parent)
{
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, &AudioPlaybackService::refreshPosition);
}

AudioPlaybackService::~AudioPlaybackService() = default;

void AudioPlaybackService::stop()
{
    for (auto* player : {micPlayer_.get(), systemPlayer_.get()}) {
        if (!player) continue;
        player->stop();
        player->setCurrentTime(0);
    }
    setPlaying(false);
    setCurrentTime(0);
    timer_.stop();
}

void AudioPlaybackService::close(Opened files)
{
    // A pair with no file never reaches the closer. Without a closer the players die with the
    // by-value parameter, on the calling thread.
    if (closer_ && (files.mic || files.system)) closer_(std::move(files));
}

void AudioPlaybackService::unload()
{
    // Comes before the moves: stop() reaches the players through the members, which are null
    // afterwards.
    stop();
    Opened loaded;
    loaded.mic = std::move(micPlayer_);
    loaded.system = std::move(systemPlayer_);
    close(std::move(loaded));
    // With the id gone or replaced, a take() still on its way for another meeting fails its
    // comparison and gives its files to close().
    if (loadedMeetingID_) {
        loadedMeetingID_.reset();
        emit loadedMeetingIDChanged();
    }
    setDuration(0);
    setCurrentTime(0);
}

// Defined here because the header only forward-declares AudioPlayer, and destroying or replacing a
// unique_ptr to it needs the complete type.
AudioPlaybackService::Opened::Opened() = default;
AudioPlaybackService::Opened::~Opened() = default;
AudioPlaybackService::Opened::Opened(Opened&&) noexcept = default;
AudioPlaybackService::Opened& AudioPlaybackService::Opened::operator=(Opened&&) noexcept = default;

AudioPlaybackService::Opened AudioPlaybackService::open(const std::optional<std::filesystem::path>& mic,
                                                        const std::optional<std::filesystem::path>& system)
{
    Opened opened;
    opened.mic = playerFor(mic);
    opened.system = playerFor(system);
    return opened;
}

void AudioPlaybackService::expect(const Meeting& meeting)
{
    unload();
    loadedMeetingID_ = meeting.id;
    storedDuration_ = meeting.duration;
    // When a meeting was loaded before, unload() has already signalled once with no id. A slot run
    // directly from here sees the new id while duration() is still 0.
    emit loadedMeetingIDChanged();
    setDuration(meeting.duration);
}

void AudioPlaybackService::take(const Uuid& meetingID, Opened opened)
{
    if (loadedMeetingID_ != meetingID) {
        close(std::move(opened));
        return;
    }
    stop();
    Opened loaded;
    // Exchanged rather than assigned: a second take() for the same meeting would otherwise destroy
    // the earlier players here instead of passing them to close().
    loaded.mic = std::exchange(micPlayer_, std::move(opened.mic));
    loaded.system = std::exchange(systemPlayer_, std::move(opened.system));
    close(std::move(loaded));
    // A silent side counts as 0: lengths of 61.5 s and 60 s give 61.5, and two silent sides fall
    // back to storedDuration_.
    const double longer = std::max(micPlayer_ ? micPlayer_->duration() : 0.0, systemPlayer_ ? systemPlayer_->duration() : 0.0);
    setDuration(longer > 0 ? longer : storedDuration_);
}

void AudioPlaybackService::load(const Meeting& meeting)
{
    expect(meeting);
    const auto path = [](const std::optional<std::string>& stored) {
        return stored ? std::optional<std::filesystem::path>(*stored) : std::nullopt;
    };
    take(meeting.id, open(path(meeting.micAudioPath), path(meeting.systemAudioPath)));
}

void AudioPlaybackService::pause()
{
    for (auto* player : {micPlayer_.get(), systemPlayer_.get()})
        if (player) player->pause();
    setPlaying(false);
    timer_.stop();
}

void AudioPlaybackService::startPlayers()
{
    for (auto* player : {micPlayer_.get(), systemPlayer_.get()})
        if (player) player->play();
    setPlaying(true);
    timer_.start();
}

void AudioPlaybackService::togglePlayback()
{
    if (isPlaying_)
        pause();
    else
        startPlayers(); // with no player, the first tick ends it again
}

void AudioPlaybackService::playFrom(double seconds)
{
    // NaN is tested separately because every comparison with it is false, so `seconds < 0` alone
    // would let it through to the players.
    const double position = std::isnan(seconds) || seconds < 0 ? 0.0 : seconds;
    for (auto* player : {micPlayer_.get(), systemPlayer_.get()})
        if (player) player->setCurrentTime(position);
    setCurrentTime(seconds);
    if (!isPlaying_) startPlayers();
}

void AudioPlaybackService::refreshPosition()
{
    const auto* leading = micPlayer_ ? micPlayer_.get() : systemPlayer_.get();
    setCurrentTime(leading ? leading->currentTime() : 0.0);
    const bool anyPlaying = (micPlayer_ && micPlayer_->isPlaying()) || (systemPlayer_ && systemPlayer_->isPlaying());
    // One side ending first does not end playback. Nothing is rewound here, so currentTime_ keeps
    // the position just read.
    if (!anyPlaying) {
        setPlaying(false);
        timer_.stop();
    }
}

void AudioPlaybackService::setPlaying(bool playing)
{
    if (playing == isPlaying_) return;
    isPlaying_ = playing;
    emit isPlayingChanged();
}

void AudioPlaybackService::setCurrentTime(double seconds)
{
    if (seconds == currentTime_) return;
    currentTime_ = seconds;
    emit currentTimeChanged();
}

void AudioPlaybackService::setDuration(double seconds)
{
    if (seconds == duration_) return;
    duration_ = seconds;
    emit durationChanged();
}

std::vector<float> AudioPlaybackService::readAudioSlice(const std::filesystem::path& url, double start, double end)
{
    platform::AVAudioFile file(url);
    const auto source = file.processingFormat();
    const double rate = source.sampleRate();
    // Converting NaN or infinity to an integer is undefined, so this precedes the casts. The file
    // is already open by then: one that cannot be opened throws whatever the range.
    if (!std::isfinite(start) || !std::isfinite(end)) return {};
    // At 48000 Hz, 1.5 s to 2.0 s of a 90000-frame file gives endFrame min(96000, 90000) = 90000
    // and startFrame 72000, so 18000 frames are read.
    const auto endFrame = std::min<std::int64_t>(std::int64_t(end * rate), file.length());
    const auto startFrame = std::int64_t(std::max(start, 0.0) * rate);
    // A range past the end is cut at the end rather than refused.
    if (startFrame >= endFrame) return {};
    const auto frames = std::uint32_t(endFrame - startFrame);

    file.setFramePosition(startFrame);
    platform::AVAudioPCMBuffer read(source, frames);
    file.read(read, frames);

    const auto target = platform::AVAudioFormat::standardFormat(16000, 1);
    if (source == target) {
        const float* samples = read.floatChannelData()[0];
        return std::vector<float>(samples, samples + read.frameLength());
    }
    try {
        platform::AVAudioConverter converter(source, target);
        // Sized by the rate ratio, rounded up, plus headroom: 18000 frames at 48000 Hz need 6000,
        // so 7024 are reserved. Only frameLength() of them are returned.
        platform::AVAudioPCMBuffer output(target, std::uint32_t(std::ceil(double(frames) * 16000.0 / rate)) + 1024);
        bool handedOver = false;
        std::optional<platform::AudioError> error;
        const auto status = converter.convert(output, error, [&](std::uint32_t, platform::AVAudioConverterInputStatus& status)
                                                                 -> const platform::AVAudioPCMBuffer* {
            // The converter pulls its input and may ask again after the first buffer. Answering
            // endOfStream then keeps the slice from being converted twice and tells the converter
            // that no more input follows.
            if (handedOver) {
                status = platform::AVAudioConverterInputStatus::endOfStream;
                return nullptr;
            }
            handedOver = true;
            status = platform::AVAudioConverterInputStatus::haveData;
            return &read;
        });
        if (status == platform::AVAudioConverterOutputStatus::error) return {};
        const float* samples = output.floatChannelData()[0];
        return std::vector<float>(samples, samples + output.frameLength());
    } catch (const platform::AudioError&) {
        return {};
    }
}

} // namespace parlora
