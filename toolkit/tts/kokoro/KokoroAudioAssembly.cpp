/*
 * Joins separately synthesised chunks into one WAV and reports what was used on the way. Results
 * are sorted by index, joined with a crossfade or a silent pause, scaled to a common peak and
 * optionally filtered. A copy of each chunk's samples goes through the same scaling and filtering
 * beside the joined output. When a speed change applies, those chunks are stretched or shortened
 * and joined anew, replacing the first output and its WAV.
 */
#include "toolkit/tts/kokoro/KokoroAudioAssembly.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "toolkit/shared/audio/AudioWAV.h"
#include "toolkit/tts/common/AudioPostProcessor.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/kokoro/KokoroSynthesizerLogger.h"

namespace sonexa::KokoroSynthesizer {

namespace {

// Output longer than 63 characters is cut off by snprintf rather than written past the buffer.
std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Changes the samples in place, high-pass first and then the shelf. The joined output and each
// chunk list are filtered separately.
void postProcess(std::vector<float>& samples) {
    AudioPostProcessor::applyHighPass(samples, kSampleRate, 80);
    AudioPostProcessor::applyHighShelf(samples, kSampleRate, 6000, -3);
}

// A positive pause puts silence between the chunks with no fade; otherwise they overlap. The first
// chunk is appended as it is, with no pause before it.
void joinChunk(std::vector<float>& output, const std::vector<float>& samples, std::int64_t pauseBeforeMs,
               bool first) {
    if (first) {
        output.insert(output.end(), samples.begin(), samples.end());
    } else if (pauseBeforeMs <= 0) {
        crossfade(output, samples);
    } else {
        // At 24 samples per millisecond, a pause of 250 ms becomes 6000 zeros.
        const auto zeros = static_cast<std::size_t>(static_cast<double>(pauseBeforeMs) * 24.0);
        output.reserve(output.size() + zeros + samples.size());
        output.insert(output.end(), zeros, 0.0f);
        output.insert(output.end(), samples.begin(), samples.end());
    }
}

} // namespace

// Blends the end of the output with the start of the new samples, so the result is shorter than
// the two together by the overlap. With an overlap of 5 the ramp is 0, 0.25, 0.5, 0.75, 1: the
// first overlapped sample is purely old, the last purely new. If either side is empty, the new
// samples are just appended.
void crossfade(std::vector<float>& output, const std::vector<float>& samples) {
    const std::size_t length = output.size();
    const std::size_t m = std::min(length, samples.size());
    if (m < 1) {
        output.insert(output.end(), samples.begin(), samples.end());
        return;
    }
    const std::size_t f = std::min(m, kMaxCrossfadeSamples);
    // An overlap of one sample would divide by zero, so it gets step 0 and a ramp of 1: the new
    // sample replaces the old one.
    const float step = f == 1 ? 0.0f : 1.0f / static_cast<float>(f - 1);
    for (std::size_t i = 0; i < f; ++i) {
        const float ramp = f == 1 ? 1.0f : static_cast<float>(i) * step;
        float& sample = output[length - f + i];
        sample = sample * (1.0f - ramp);
        sample += samples[i] * ramp;
    }
    output.reserve(length + samples.size() - f);
    output.insert(output.end(), samples.begin() + static_cast<std::ptrdiff_t>(f), samples.end());
}

// NaN needs its own test because std::max would return it: comparing NaN with 0.1 is false, which
// selects the first argument. Zero and negative speeds become 0.1.
float effectiveSpeed(float speed) {
    if (std::isnan(speed)) return 0.1f;
    return std::max(speed, 0.1f);
}

// Speeds very close to 1, such as 1.005, count as unchanged, which spares the second join in
// assembleResult.
bool speedApplies(float speed) { return std::fabs(effectiveSpeed(speed) - 1.0f) >= 0.01f; }

// Resamples by linear interpolation with both end samples kept, so pitch shifts along with the
// length. Five samples at speed 2 give round(2.5) = 3 samples; the scale is 4 / 2 = 2, so
// positions 0, 2 and 4 are read.
std::vector<float> adjustSpeed(const std::vector<float>& samples, float speed) {
    if (!speedApplies(speed) || samples.empty()) return samples;
    const double s = effectiveSpeed(speed);
    const double wanted = std::round(static_cast<double>(samples.size()) / s);
    // An infinite speed still leaves one sample of each chunk.
    const std::size_t count = wanted < 1 || !std::isfinite(wanted) ? 1 : static_cast<std::size_t>(wanted);
    std::vector<float> adjusted(count);
    // One output sample would make the divisor below zero, and one input sample leaves nothing to
    // interpolate, so the first value fills the list.
    if (count == 1 || samples.size() == 1) {
        std::fill(adjusted.begin(), adjusted.end(), samples.front());
        return adjusted;
    }
    const double scale = static_cast<double>(samples.size() - 1) / static_cast<double>(count - 1);
    for (std::size_t j = 0; j < count; ++j) {
        const double position = static_cast<double>(j) * scale;
        // Rounding in the product could push the last position beyond the end; both indexes are
        // held to the last sample.
        const auto left = std::min(static_cast<std::size_t>(position), samples.size() - 1);
        const std::size_t right = std::min(left + 1, samples.size() - 1);
        const double fraction = position - static_cast<double>(left);
        adjusted[j] = static_cast<float>(samples[left] + (samples[right] - samples[left]) * fraction);
    }
    return adjusted;
}

// Adds up regular files at any depth. A folder that cannot be opened counts as 0, unreadable
// entries are skipped, and a failed step ends the walk with the sum so far.
std::int64_t directorySize(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator iterator(folder, error);
    if (error) return 0;
    std::int64_t total = 0;
    for (const auto end = std::filesystem::recursive_directory_iterator(); iterator != end; iterator.increment(error)) {
        if (error) break;
        std::error_code entryError;
        if (!iterator->is_regular_file(entryError) || entryError) continue;
        const auto size = iterator->file_size(entryError);
        if (!entryError) total += static_cast<std::int64_t>(size);
    }
    return total;
}

SynthesisResult assembleResult(std::vector<ChunkSynthesisResult> results, const std::vector<ChunkEntry>& entries,
                               bool applyPostProcessing, float speed, const LexiconFootprint& footprint) {
    const AppLogger& log = logger();
    // Results may arrive in any order, but joining needs them by index. Stability keeps results
    // with equal indexes in the order given.
    std::stable_sort(results.begin(), results.end(),
                     [](const ChunkSynthesisResult& a, const ChunkSynthesisResult& b) { return a.index < b.index; });
    std::vector<float> output;
    std::vector<std::vector<float>> chunkSamples(entries.size());
    std::int64_t frameCount = 0;
    double predictionTotal = 0;
    for (auto& result : results) {
        const std::int64_t k = result.index + 1;
        const auto count = static_cast<std::int64_t>(result.samples.size());
        log.info("Chunk " + std::to_string(k) + " model prediction latency: " +
                 formatted("%.3f", result.predictionTime) + "s");
        // Whole frames are counted per chunk, so a partial frame at the end of each is left out of
        // the total.
        frameCount += count / kSamplesPerFrame;
        log.info("Chunk " + std::to_string(k) + " duration: " + formatted("%.3f", count / 24000.0) + "s (" +
                 std::to_string(count / kSamplesPerFrame) + " frames)");
        // The pause before a chunk belongs to the entry ahead of it: chunk 2 reads entries[1]. An
        // index outside the range gets no pause.
        const std::int64_t pause =
            result.index > 0 && result.index <= static_cast<std::int64_t>(entries.size())
                ? entries[static_cast<std::size_t>(result.index - 1)].chunk.pauseAfterMs
                : 0;
        // Must come before the move below, which takes the samples out of the result.
        joinChunk(output, result.samples, pause, result.index == 0);
        predictionTotal += result.predictionTime;
        if (result.index >= 0 && result.index < static_cast<std::int64_t>(chunkSamples.size()))
            chunkSamples[static_cast<std::size_t>(result.index)] = std::move(result.samples);
    }
    if (output.empty()) throw TTSError::processingFailed("Synthesis produced no samples");

    float peak = 0;
    for (const float sample : output) peak = std::max(peak, std::fabs(sample));
    // Silence is left alone, as dividing by a zero peak would give NaN. The chunks are divided by
    // the peak of the joined output, not their own, so their relative loudness is kept.
    if (peak > 0) {
        for (float& sample : output) sample /= peak;
        for (auto& list : chunkSamples)
            for (float& sample : list) sample /= peak;
    }
    // Runs after scaling, and nothing rescales afterwards, so the final peak may differ from 1.
    if (applyPostProcessing) {
        postProcess(output);
        for (auto& list : chunkSamples) postProcess(list);
    }
    std::string wav = AudioWAV::data(output, kSampleRate);

    std::vector<ChunkInfo> chunks;
    chunks.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entries are walked here, not results, so an entry without a result still gets a chunk,
        // with an empty sample list.
        const ChunkInfoTemplate& t = entries[i].templ;
        chunks.push_back({t.index, t.text, t.wordCount, t.words, t.atoms, t.pauseAfterMs, t.tokenCount,
                          std::move(chunkSamples[i]), t.variant});
    }
    log.notice("Total model prediction time: " + formatted("%.3f", predictionTotal) + "s for " +
               std::to_string(entries.size()) + " chunk(s), " + std::to_string(frameCount) + " total " +
               (frameCount == 1 ? "frame" : "frames"));

    Diagnostics diagnostics;
    for (const auto& entry : entries) {
        const Variant variant = entry.templ.variant;
        // Several chunks can share a variant; its folder is measured once.
        if (diagnostics.variantFootprints.count(variant)) continue;
        try {
            const auto folder = TtsResourceDownloader::cacheDirectory() / "Models" / "kokoro";
            diagnostics.variantFootprints[variant] = directorySize(folder / ModelNames::TTS::fileName(variant));
        } catch (const std::exception&) {
            // Without a cache folder the variant simply has no footprint.
        }
    }

    if (speedApplies(speed)) {
        // Each chunk is re-timed on its own, then joined with the same fades and pauses.
        output.clear();
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // These samples are already scaled and filtered, so neither step is repeated after
            // re-timing.
            chunks[i].samples = adjustSpeed(chunks[i].samples, speed);
            joinChunk(output, chunks[i].samples, i > 0 ? entries[i - 1].chunk.pauseAfterMs : 0, i == 0);
        }
        wav = AudioWAV::data(output, kSampleRate);
    }
    diagnostics.lexiconEntryCount = footprint.entryCount;
    // Estimates two bytes for each UTF-16 unit.
    diagnostics.lexiconEstimatedBytes = 2 * footprint.utf16Count;
    // Taken after any re-timing, so both sizes describe the audio actually returned, at four bytes
    // per float sample.
    diagnostics.audioSampleBytes = 4 * static_cast<std::int64_t>(output.size());
    diagnostics.outputWavBytes = static_cast<std::int64_t>(wav.size());
    return {std::move(wav), std::move(chunks), std::move(diagnostics)};
}

} // namespace sonexa::KokoroSynthesizer
