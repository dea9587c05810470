#pragma once

#include "engine/core/AudioInputConfig.h"
#include "engine/core/audio/AudioProcessing.h"
#include "platform/audio/AVAudioConverter.h"
#include "platform/audio/AVAudioFile.h"
#include "platform/audio/AVAudioPCMBuffer.h"
#include "platform/audio/AudioCapture.h"
#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>


namespace auralex {

// An input device: the sound server's source index and its human-readable name.
struct AudioDevice {
    uint32_t id = 0;
    std::string name;
    bool operator==(const AudioDevice&) const = default;
};

// One captured buffer's energy: relative level (0...1), RMS, largest and smallest magnitude.
struct AudioEnergy {
    float rel = 0;
    float avg = 0;
    float max = 0;
    float min = 0;
    bool operator==(const AudioEnergy&) const = default;
};

// The engine's audio front end: file loading to 16 kHz mono float (static, stateless, any thread),
// live capture with energy tracking, and the energy measures shared with voice activity detection.
// Thread rule: the capture thread appends samples and energies while owners read, purge, start and
// stop from theirs; one mutex guards samples, energies and the callback. Start, pause, resume and
// stop come from one owner thread at a time, never from inside the sample callback.
class AudioProcessor : public AudioProcessing {
public:
    using ChannelMode = AudioInputConfig::ChannelMode;
    // A file's samples, or the error that loading it gave.
    using LoadedAudio = std::variant<std::vector<float>, std::exception_ptr>;

    AudioProcessor();
    ~AudioProcessor() override; // stops a running capture

    // ---- Files (all static) ----

    // The range [startTime, endTime) seconds of the file as a 16 kHz mono buffer. Throws WhisperError
    // loadAudioFailed("Resource path does not exist " + path) for a missing file and platform::AudioError
    // unchanged when it cannot be opened or decoded.
    static platform::AVAudioPCMBuffer loadAudio(const std::string& path, const ChannelMode& channelMode = AudioInputConfig::SumChannels{},
                                                std::optional<double> startTime = 0.0, std::optional<double> endTime = std::nullopt,
                                                std::optional<uint32_t> blockSize = std::nullopt);
    // loadAudio of the whole file with all channels summed, on a worker of its own; the future holds
    // the buffer or the error. A stop requested before the load starts or before its buffer is
    // handed back ends it with platform::CancellationError.
    static std::future<platform::AVAudioPCMBuffer> loadAudioAsync(const std::string& path, std::stop_token stop = {});
    // Every file loaded at once, one thread per file; results in path order, each the samples or the error.
    static std::vector<LoadedAudio> loadAudioFiles(const std::vector<std::string>& paths,
                                                   const ChannelMode& channelMode = AudioInputConfig::SumChannels{});
    // A [windowLength] float32 array: the samples from startIndex, zero-padded. Null (and an error
    // line "startIndex is outside the buffer size") for a start outside the samples.
    static std::shared_ptr<platform::MLMultiArray> padOrTrimAudio(const std::vector<float>& audio, int64_t startIndex,
                                                                  int64_t windowLength);
    // As loadAudio, from an open file. A 16 kHz mono file is read as it is; any other is read in
    // blocks of blockSize frames (default 1,323,000), mixed and converted. Throws WhisperError
    // loadAudioFailed when that fails.
    static platform::AVAudioPCMBuffer readAudioFile(platform::AVAudioFile& file, const ChannelMode& channelMode,
                                                    std::optional<double> startTime, std::optional<double> endTime,
                                                    std::optional<uint32_t> blockSize = std::nullopt);
    // From the file's read position: frameCount frames (to the end when absent) read in blocks,
    // mixed to mono and converted to targetRate. One converter serves the whole range, so block
    // edges leave no trace in the result. Absent, with an error line, when a step fails.
    static std::optional<platform::AVAudioPCMBuffer> readAndResampleFile(platform::AVAudioFile& file, double targetSampleRate,
                                                                         uint32_t targetChannelCount, const ChannelMode& channelMode,
                                                                         std::optional<uint32_t> frameCount, uint32_t blockSize);
    // Folds a buffer to mono: one channel copied, or the chosen channels summed and rescaled to the
    // loudest chosen channel's peak. A mono buffer comes back unchanged.
    static std::optional<platform::AVAudioPCMBuffer> mixChannels(const platform::AVAudioPCMBuffer& buffer, const ChannelMode& channelMode);
    // Converts one buffer with a converter of its own.
    static std::optional<platform::AVAudioPCMBuffer> resampleAudio(const platform::AVAudioPCMBuffer& buffer, double targetSampleRate,
                                                                   uint32_t targetChannelCount);
    // Converts one buffer with the given converter into a buffer sized by the rate ratio (rounded
    // half to even, at least 1). Throws WhisperError audioProcessingFailed on failure.
    static platform::AVAudioPCMBuffer resampleBuffer(const platform::AVAudioPCMBuffer& buffer, platform::AVAudioConverter& converter);
    // The range as 16 kHz mono samples, read in pieces of at most 600 s. Throws as loadAudio.
    static std::vector<float> loadAudioAsFloatArray(const std::string& path, const ChannelMode& channelMode = AudioInputConfig::SumChannels{},
                                                    std::optional<double> startTime = 0.0, std::optional<double> endTime = std::nullopt);
    // The first channel's samples, copied chunk by chunk; the copied source samples are zeroed.
    static std::vector<float> convertBufferToArray(platform::AVAudioPCMBuffer& buffer, int64_t chunkSize = 1024);

    // ---- Energy (all static) ----

    static float averageEnergy(const std::vector<float>& signal);
    // (RMS, largest magnitude, smallest magnitude).
    static std::tuple<float, float, float> energyStatistics(const std::vector<float>& signal);
    // The RMS mapped linearly in decibels from the reference (0.001 when absent, at least 1e-8) to
    // full scale onto 0...1.
    static float relativeEnergyLevel(const std::vector<float>& signal, std::optional<float> reference = std::nullopt);
    // Whether one of the first max(m - 10, 10) of the last seconds/0.1 energies is above the threshold.
    static bool detectVoiceInEnergy(const std::vector<float>& energies, float nextBufferInSeconds, float silenceThreshold);
    static std::vector<bool> frameVoiceActivity(const std::vector<float>& signal, int64_t frameCount, int64_t frameLength,
                                                int64_t frameOverlap, float energyThreshold);
    // The voiced sample ranges by a default EnergyVAD.
    static std::vector<std::pair<int64_t, int64_t>> voicedRanges(const std::vector<float>& signal);

    // ---- Devices and permission (static) ----

    // The sound server's input sources (monitors left out); empty, with an error line, when the
    // server cannot be reached.
    static std::vector<AudioDevice> getAudioDevices();
    // Points a capture that is not yet open at the device. Logs "Successfully set input device." on
    // success; when the sound server cannot be reached or has no such source, logs why and leaves
    // the capture's device as it was (the default source when none was set).
    static void assignAudioInput(platform::AudioCapture::Options& inputNode, uint32_t deviceID);
    // Microphone access needs no grant on this platform.
    static bool requestRecordPermission() { return true; }

    // ---- Live capture ----

    std::optional<uint32_t> lastInputDevice() const;
    std::vector<float> audioSamples() const override;
    std::size_t audioSampleCount() const;
    std::vector<AudioEnergy> audioEnergy() const;
    std::vector<float> relativeEnergy() const override;
    int64_t relativeEnergyWindow() const override;
    void setRelativeEnergyWindow(int64_t window) override; // at least 1
    SampleCallback audioBufferCallback() const;
    void setAudioBufferCallback(SampleCallback callback);
    int64_t minBufferLength() const { return minBufferLength_; }
    void setMinBufferLength(int64_t frames); // 1...2^32-1; read when a capture starts
    bool isInputSuppressed() const;
    void setInputSuppressed(bool suppressed);

    void purgeAudioSamples(int64_t keepingLast) override;
    // Clears samples and energies and starts a new capture from the device (the default source when
    // absent). Throws platform::AudioError when it cannot start; the previous capture, callback and
    // device then stay as they were.
    void startLiveCapture(std::optional<uint32_t> inputDeviceID = std::nullopt, SampleCallback callback = nullptr) override;
    // A capture whose sample lists arrive as a stream. Ending the stream from either side stops the capture.
    std::shared_ptr<CaptureStream> startLiveCaptureStream(std::optional<uint32_t> inputDeviceID = std::nullopt) override;
    void pauseLiveCapture() override;
    // Keeps samples and energies; stops the capture; ends an open capture stream.
    void stopLiveCapture() override;
    // Continues the paused capture of the same device, or starts one on another device.
    void resumeLiveCapture(std::optional<uint32_t> inputDeviceID = std::nullopt, SampleCallback callback = nullptr) override;
    std::shared_ptr<AudioProcessorOutputType> padOrTrimToOutput(const std::vector<float>& audio, int64_t startIndex,
                                                                int64_t windowLength) override;

    // Records one captured buffer: appends it, its energy record, calls the callback, logs progress.
    void processBuffer(const std::vector<float>& samples);

private:
    class Stream;
    void endStream(Stream* stream);
    std::unique_ptr<platform::AudioCapture> setupEngine(std::optional<uint32_t> inputDeviceID);
    void onCapturedBuffer(const float* samples, std::size_t count);

    mutable std::mutex mutex_;
    std::optional<uint32_t> lastInputDevice_;
    std::unique_ptr<platform::AudioCapture> audioEngine_;
    std::vector<float> audioSamples_;
    std::vector<AudioEnergy> audioEnergy_;
    int64_t relativeEnergyWindow_ = 20;
    SampleCallback audioBufferCallback_;
    int64_t minBufferLength_ = 1600;
    bool isInputSuppressed_ = false;
    std::shared_ptr<Stream> stream_;
    std::vector<float> scratch_; // capture thread only
};

} // namespace auralex
