/*
 * Gives running transcripts of a growing recording by transcribing the whole buffer again whenever
 * enough new audio has arrived. appendAudio adds samples and returns a new full text when a pass
 * was due; finish makes a last pass if unheard audio remains, returns the final text and clears
 * the session. The buffer, the last text, its time and the count of new samples are guarded by one
 * lock. Both methods copy the audio under that lock, transcribe without it and take it again to
 * store the result.
 */
#include "toolkit/asr/families/decoder_only/Qwen3StreamingManager.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/foundation/Utf8.h"
#include "toolkit/asr/families/decoder_only/DecoderOnlyLog.h"

namespace sonexa {

namespace {

constexpr std::string_view kStreamingCategory = "Qwen3StreamingManager";
constexpr double kSampleRate = static_cast<double>(Qwen3AsrConfig::sampleRate);
constexpr int64_t kMaxNewTokens = 512;

// Drops the fraction of a sample. Casting a value outside the integer range is undefined, so the
// seconds must have passed checkSeconds first.
int64_t samplesOf(double seconds) { return static_cast<int64_t>(seconds * kSampleRate); }

// Tests the product rather than the seconds, since a large finite time can overflow once
// multiplied. NaN fails the isfinite test; 0 is accepted.
void checkSeconds(const char* field, double seconds) {
    const double samples = seconds * kSampleRate;
    // 2^63 is the first double beyond the integer range.
    if (!std::isfinite(samples) || samples < 0 || samples >= 9223372036854775808.0)
        throw std::invalid_argument(std::string("Qwen3StreamingConfig.") + field + " " + std::to_string(seconds) +
                                    " does not give a sample count");
}

// Counts code points, so the cut cannot fall inside a multi-byte character. Shorter text comes
// back whole.
std::string firstCharacters(const std::string& text, std::size_t count) {
    const std::u32string scalars = platform::utf8::toScalars(text);
    return platform::utf8::fromScalars(std::u32string_view(scalars).substr(0, count));
}

// Wall-clock seconds since the epoch; they can jump when the system clock is set.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

// Covers the two fields that samplesOf turns into sample counts; chunkSeconds is only compared as
// a double.
void Qwen3StreamingManager::validate(const Qwen3StreamingConfig& config) {
    checkSeconds("minAudioSeconds", config.minAudioSeconds);
    checkSeconds("maxAudioSeconds", config.maxAudioSeconds);
}

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {
    if (!asrManager_) throw std::invalid_argument("Qwen3StreamingManager needs a recogniser");
    validate(config_);
}

void Qwen3StreamingManager::updateConfig(const Qwen3StreamingConfig& config) {
    // Validation comes before the assignment, so a rejected configuration leaves the current one
    // in force.
    validate(config);
    std::lock_guard lock(mutex_);
    config_ = config;
}

// The caller must hold mutex_. The configuration and the recogniser stay as they are.
void Qwen3StreamingManager::resetLocked() {
    audioBuffer_.clear();
    lastTranscript_.clear();
    lastTranscribeTime_ = 0;
    samplesSinceLastTranscribe_ = 0;
}

void Qwen3StreamingManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::appendAudio(const std::vector<float>& samples) {
    std::vector<float> snapshot;
    std::optional<Qwen3AsrConfig::Language> language;
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        samplesSinceLastTranscribe_ += static_cast<int64_t>(samples.size());
        const double buffered = static_cast<double>(audioBuffer_.size()) / kSampleRate;
        const double fresh = static_cast<double>(samplesSinceLastTranscribe_) / kSampleRate;
        // Both conditions must hold. With a minimum of 1 s and a chunk of 2 s, 1.5 s of audio
        // returns nothing, 2 s starts a pass, and the next one waits for 2 s more.
        if (!(config_.minAudioSeconds <= buffered && config_.chunkSeconds <= fresh)) return std::nullopt;
        const int64_t limit = samplesOf(config_.maxAudioSeconds);
        // Keeps the newest audio and drops the oldest. This runs only when a pass is due, so
        // between passes the buffer may be longer than the limit.
        if (static_cast<int64_t>(audioBuffer_.size()) > limit) {
            const int64_t dropped = static_cast<int64_t>(audioBuffer_.size()) - limit;
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + dropped);
            decoderonly::log(platform::LogLevel::debug, kStreamingCategory,
                             decoderonly::format("Trimmed %ld samples to stay under %fs limit", static_cast<long>(dropped),
                                                 config_.maxAudioSeconds));
        }
        snapshot = audioBuffer_;
        language = config_.language;
    }
    // Runs without the lock, so other calls need not wait for the recogniser. If it throws, the
    // count of new samples is still in place and the next append tries again.
    std::string text = asrManager_->transcribeWithLanguage(snapshot, language, kMaxNewTokens);
    const double duration = static_cast<double>(snapshot.size()) / kSampleRate;
    {
        std::lock_guard lock(mutex_);
        // Replaces the earlier text instead of extending it, because the pass covered the whole
        // buffer.
        lastTranscript_ = text;
        lastTranscribeTime_ = now();
        samplesSinceLastTranscribe_ = 0;
    }
    decoderonly::log(platform::LogLevel::debug, kStreamingCategory,
                     decoderonly::format("Streaming update: %.1fs audio -> \"%s...\"", duration,
                                         firstCharacters(text, 50).c_str()));
    return Qwen3StreamingResult{std::move(text), duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    std::vector<float> snapshot;
    std::optional<Qwen3AsrConfig::Language> language;
    bool transcribe = false;
    std::size_t bufferedSamples = 0;
    {
        std::lock_guard lock(mutex_);
        bufferedSamples = audioBuffer_.size();
        // Without new samples the last transcript already covers the buffer, and below the minimum
        // no pass is made; in both cases the stored text, possibly empty, is the result.
        transcribe = samplesSinceLastTranscribe_ > 0 &&
                     static_cast<int64_t>(bufferedSamples) >= samplesOf(config_.minAudioSeconds);
        if (transcribe) snapshot = audioBuffer_;
        language = config_.language;
    }
    std::optional<std::string> text;
    if (transcribe) text = asrManager_->transcribeWithLanguage(snapshot, language, kMaxNewTokens);
    const double duration = static_cast<double>(bufferedSamples) / kSampleRate;
    decoderonly::log(platform::LogLevel::info, kStreamingCategory, decoderonly::format("Streaming finished: %.1fs audio", duration));
    // Reached only when the pass did not throw. After a failure the buffer is still there, so
    // finish can be called again.
    std::lock_guard lock(mutex_);
    if (text) lastTranscript_ = std::move(*text);
    // Built before resetLocked, which clears lastTranscript_.
    Qwen3StreamingResult result{lastTranscript_, duration, true};
    resetLocked();
    return result;
}

std::string Qwen3StreamingManager::currentTranscript() const {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

double Qwen3StreamingManager::bufferedSeconds() const {
    std::lock_guard lock(mutex_);
    return static_cast<double>(audioBuffer_.size()) / kSampleRate;
}

// Is 0 before the first completed pass, and again after reset or finish.
double Qwen3StreamingManager::lastTranscribeTime() const {
    std::lock_guard lock(mutex_);
    return lastTranscribeTime_;
}

} // namespace sonexa
