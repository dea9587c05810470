/*
 * Turns speaker audio into prompt frames for synthesis and keeps them on disk. Samples are brought
 * to one fixed format, checked for length, padded to whole frames and run through the encoder,
 * whose output is cut to the frame limit. Saved voices are raw floats with no header, so loading
 * works out the frame count from the file size and applies the same limit. Both ways fill
 * audioPrompt and promptLength together and leave the cache snapshot unset.
 */
#include "toolkit/tts/pocket/PocketTtsVoiceCloner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsConstants.h"

namespace sonexa::PocketTtsVoiceCloner {

namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

// Converts to mono float32 at the sampleRate that cloneVoice assumes when it turns a sample count
// into seconds. A std::exception raised during conversion is rethrown as processingFailed with its
// text kept.
std::vector<float> loadAudio(const fs::path& audioFile) {
    const auto format = platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    try {
        const AudioConverter converter(*format);
        auto samples = converter.resampleAudioFile(audioFile);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::MLModel& encoder) {
    // Both limits are inclusive: exactly 24000 samples (1.0 s) and 720000 samples (30.0 s) pass.
    // The messages spell the limits out, so they must be edited along with the constants.
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum 1.0s required)");
    if (duration > maxDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too long for voice cloning: " + oneDecimal(duration) +
                                               "s (maximum 30.0s allowed)");
    // Rounds up to whole frames: 24000 samples are 12.5 frames, so 13 × 1920 = 24960 are sent. A
    // length that is already a multiple stays as it is.
    const auto extended = (samples.size() + samplesPerFrame - 1) / samplesPerFrame * samplesPerFrame;
    logger().info("Encoding " + std::to_string(extended) + " samples (" + oneDecimal(duration) + "s)");
    auto audio = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, 1, static_cast<std::int64_t>(extended)},
                                                          platform::MLMultiArrayDataType::float32);
    auto* data = audio->data<float>();
    // Zeroing first leaves silence in the padding; the copy then overwrites just the front.
    std::fill(data, data + extended, 0.0f);
    std::copy(samples.begin(), samples.end(), data);
    const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{{"audio", audio}});
    const auto outputs = encoder.prediction(inputs);
    const auto value = outputs->featureValue("conditioning");
    // The order matters: each test makes the next call valid, and the array is dereferenced only
    // after all have passed.
    if (!value || value->type() != platform::MLFeatureType::multiArray || !value->multiArrayValue())
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& conditioning = *value->multiArrayValue();
    if (conditioning.shape().size() != 3)
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto frames = conditioning.shape()[1];
    const auto width = conditioning.shape()[2];
    // Every later step reads prompt frames as 1024 values each; a narrower or wider encoder would make
    // the prefill read past the prompt or mix frames.
    if (width != PocketTtsConstants::embeddingDim)
        throw PocketTTSError::processingFailed("Encoder conditioning width " + std::to_string(width) + " != " +
                                               std::to_string(PocketTtsConstants::embeddingDim));
    // Output beyond the limit is dropped from the end, so a long recording keeps its opening part:
    // 300 frames would become 250.
    const auto kept = std::min<std::int64_t>(frames, maxVoiceFrames);
    logger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(kept));
    // The whole output is copied out as float32 and cut afterwards; keeping the first kept × width
    // values relies on frames lying one after another.
    std::vector<float> all(static_cast<std::size_t>(conditioning.count()));
    conditioning.copyElementsTo(all.data(), platform::MLMultiArrayDataType::float32);
    const auto wanted = static_cast<std::size_t>(kept * width);
    if (all.size() < wanted)
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(all.size()) +
                                               ", expected " + std::to_string(wanted));
    all.resize(wanted);
    PocketTtsVoiceData voice;
    voice.audioPrompt = std::move(all);
    voice.promptLength = kept;
    return voice;
}

PocketTtsVoiceData cloneVoiceFromFile(const fs::path& audioFile, const platform::MLModel& encoder) {
    const auto samples = loadAudio(audioFile);
    return cloneVoice(samples, encoder);
}

// Writes only audioPrompt, with the bytes as they lie in memory; promptLength is not stored, since
// loadVoice derives it from the size. An existing file is replaced.
void saveVoice(const PocketTtsVoiceData& voiceData, const fs::path& destination) {
    std::vector<char> bytes(voiceData.audioPrompt.size() * 4);
    if (!bytes.empty()) std::memcpy(bytes.data(), voiceData.audioPrompt.data(), bytes.size());
    std::ofstream stream(destination, std::ios::binary | std::ios::trunc);
    if (stream) stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer and can fail, for example on a full disk, so the state is tested
    // after it. A failed open is caught by that same test.
    stream.close();
    if (!stream) throw fs::filesystem_error("cannot write voice file", destination, std::make_error_code(std::errc::io_error));
    logger().info("Saved voice to " + destination.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData loadVoice(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw fs::filesystem_error("cannot open voice file", file, std::make_error_code(std::errc::no_such_file_or_directory));
    const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const auto n = bytes.size();
    const auto values = n / 4;
    // The n < 4 test is needed because an empty file has 0 values, and 0 % 1024 is 0. One frame
    // takes 4096 bytes, so no smaller file is accepted.
    if (n < 4 || values % 1024 != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(n) +
                                               " bytes (not divisible by embedding dim 1024)");
    const auto frames = values / 1024;
    if (frames > maxVoiceFrames)
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 250)");
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(values);
    std::memcpy(voice.audioPrompt.data(), bytes.data(), values * 4);
    voice.promptLength = static_cast<std::int64_t>(frames);
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(n / 1024) + " KB)");
    return voice;
}

} // namespace sonexa::PocketTtsVoiceCloner
