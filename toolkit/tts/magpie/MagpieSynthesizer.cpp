/*
 * Turns text, phoneme ids or prepared tokens into audio samples. generateCodes does the model work
 * for one piece of text: it encodes the tokens, prefills a decoder cache with the speaker's
 * context, then samples one frame of codebook codes per step until an end code or a limit. The
 * nanocodec turns those codes into samples. synthesize splits long text into chunks and decodes
 * one while the next is generated; stream generates on a producer thread and hands audio to a
 * callback in text order. Decoder caches and random state are created per generateCodes call, so
 * chunks carry none over.
 */
#include "toolkit/tts/magpie/MagpieSynthesizer.h"

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLPredictionOptions.h"
#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/magpie/MagpieLocalTransformer.h"
#include "toolkit/tts/magpie/MagpiePrefill.h"
#include "platform/foundation/Elapsed.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

using platform::secondsSince;

std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

using ArrayMap = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// Feeds one frame embedding through the decoder and returns the hidden state widened to float32.
// `hidden` is overwritten by the next step, so the values are copied out. The guided and
// unconditional passes need separate caches and hidden arrays, or one pass would overwrite the
// other's history.
std::vector<float> runDecoderStep(const std::shared_ptr<MLMultiArray>& audioEmbed,
                                  const std::shared_ptr<MLMultiArray>& encoderOutput,
                                  const std::shared_ptr<MLMultiArray>& encoderMask, MagpieKvCache& cache,
                                  const std::shared_ptr<MLMultiArray>& hidden, int dModel,
                                  const platform::MLModel& decoderStep) {
    ArrayMap inputs{{"audio_embed", audioEmbed}, {"encoder_output", encoderOutput}, {"encoder_mask", encoderMask}};
    cache.addInputs(inputs);
    platform::MLPredictionOptions options;
    cache.addOutputBackings(options.outputBackings);
    // The decoder's hidden-state output is named "input". Backing it with `hidden` lets the state
    // be read from there, which is why the returned provider is ignored.
    options.outputBackings["input"] = hidden;
    (void)decoderStep.prediction(platform::MLDictionaryFeatureProvider(inputs), options);
    // The model wrote straight into the back arrays; they become the next step's inputs.
    cache.swapBuffers();
    std::vector<float> state(static_cast<std::size_t>(dModel));
    const auto* half = hidden->data<platform::Float16>();
    for (int i = 0; i < dModel; ++i) state[std::size_t(i)] = float(half[i]);
    return state;
}

// Runs a decode off the calling thread; the job owns its model and codes. Its future is the thread's
// owner: a caller that fails and walks away waits, in the future's destructor, for the decode in hand
// to end, so no decode outlives the call that started it.
std::future<std::pair<std::vector<float>, double>> startCodecJob(MagpieNanocodec codec,
                                                                 std::vector<std::vector<std::int32_t>> rows) {
    // launch::async demands a separate thread; the default policy could defer the decode until
    // get() and lose the overlap with generation. Time is measured inside the job, so it excludes
    // any wait by the caller.
    return std::async(std::launch::async, [codec = std::move(codec), rows = std::move(rows)] {
        const auto start = Clock::now();
        auto samples = MagpieSynthesizer::decodeAll(codec, rows);
        return std::pair{std::move(samples), secondsSince(start)};
    });
}

} // namespace

MagpieSynthesizer::MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store, std::shared_ptr<MagpieTokenizer> tokenizer)
    : store_(std::move(store)), tokenizer_(std::move(tokenizer)) {}

// The product is formed in 64 bits because an int could overflow on long pauses, and the division
// rounds down. At a rate of 22050, for example, 250 ms gives 5512 samples. Zero and negative
// pauses give none.
int MagpieSynthesizer::pauseSamples(int pauseAfterMs) {
    return pauseAfterMs > 0 ? int(std::int64_t(pauseAfterMs) * MagpieConstants::sampleRate / 1000) : 0;
}

// Scales so that the largest absolute sample lands on the target: with a target of 0.9 and a peak
// of 0.45, for instance, every sample doubles. Quiet audio is raised just as loud audio is
// lowered. Silence is left alone, since its peak of 0 would be the divisor.
void MagpieSynthesizer::peakNormalize(std::vector<float>& samples) {
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    if (peak > 0) {
        const float scale = MagpieConstants::peakNormalizationTarget / peak;
        for (float& s : samples) s *= scale;
    }
}

// Ramps both ends linearly to zero so that a chunk does not start or stop with a click. A ramp is
// 110 samples, or half the buffer when it holds fewer than 220, so the two never overlap: 100
// samples get two ramps of 50. The first and last sample become 0.
void MagpieSynthesizer::fadeEdges(std::vector<float>& samples) {
    const std::size_t count = samples.size();
    if (count < 2) return;
    const std::size_t n = count > 219 ? 110 : count / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const float gain = float(i) / float(n);
        samples[i] *= gain;
        samples[count - 1 - i] *= gain;
    }
}

// The enum value serves as a row number in the bundle's speaker table, so which speakers are
// accepted depends on the loaded data.
std::size_t MagpieSynthesizer::speakerIndex(MagpieSpeaker speaker, const MagpieConstantsBundle& bundle) {
    const int index = rawValue(speaker);
    if (index < 0 || std::size_t(index) >= bundle.speakerEmbeddings.size()) throw MagpieError::invalidSpeakerIndex(index);
    return std::size_t(index);
}

// Splits codes that exceed the codec's fixed input into consecutive windows and joins their audio.
// With maxFrames 100, for instance, 250 frames are decoded as 0-99, 100-199 and 200-249; a single
// codec.decode call would keep only the first window. The length of rows[0] sets the slice bounds
// for all rows, so they must be equally long.
std::vector<float> MagpieSynthesizer::decodeAll(const MagpieNanocodec& codec,
                                                const std::vector<std::vector<std::int32_t>>& rows) {
    const std::size_t frames = rows.empty() ? 0 : rows[0].size();
    if (frames <= std::size_t(codec.maxFrames)) return codec.decode(rows);
    std::vector<float> samples;
    samples.reserve(frames * std::size_t(codec.samplesPerFrame));
    for (std::size_t start = 0; start < frames; start += std::size_t(codec.maxFrames)) {
        const std::size_t end = std::min(frames, start + std::size_t(codec.maxFrames));
        std::vector<std::vector<std::int32_t>> window;
        for (const auto& row : rows) window.emplace_back(row.begin() + std::ptrdiff_t(start), row.begin() + std::ptrdiff_t(end));
        const auto part = codec.decode(window);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    return samples;
}

// Handles one chunk from tokens to codes, without decoding audio. The tokens must hold at least
// maxTextLength ids and mask values, since both are read to that length. The prefill has to come
// before the loop, because each step extends the cache it leaves behind.
MagpieSynthesizer::ChunkFrames MagpieSynthesizer::generateCodes(const MagpieTokenizedText& tokens,
                                                                MagpieSpeaker speaker,
                                                                const MagpieSynthesisOptions& options) {
    const auto bundle = store_->constants();
    const auto weights = store_->localTransformerWeights();
    const auto textEncoder = store_->textEncoder();
    const auto decoderStep = store_->decoderStep();
    const auto& config = bundle->config;
    const std::size_t speakerRow = speakerIndex(speaker, *bundle);
    // A negative count cannot mean anything; refuse it instead of running no loop and failing later.
    if (options.maxSteps < 0)
        throw MagpieError::inferenceFailed("synthesize", "maxSteps must not be negative (" +
                                                             std::to_string(options.maxSteps) + ")");
    ChunkFrames result;

    // Text encoder.
    auto start = Clock::now();
    const int textLength = MagpieConstants::maxTextLength;
    auto textTokens = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, textLength}, MLMultiArrayDataType::int32);
    auto textMask = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, textLength}, MLMultiArrayDataType::float32);
    for (int i = 0; i < textLength; ++i) {
        textTokens->data<std::int32_t>()[i] = tokens.paddedIds[std::size_t(i)];
        textMask->data<float>()[i] = tokens.mask[std::size_t(i)];
    }
    const auto encoded = textEncoder->prediction(
        platform::MLDictionaryFeatureProvider(ArrayMap{{"text_tokens", textTokens}, {"text_mask", textMask}}));
    auto encoderValue = encoded->featureValue("encoder_output");
    auto encoderOutput = encoderValue ? encoderValue->multiArrayValue() : nullptr;
    if (!encoderOutput) throw MagpieError::inferenceFailed("text_encoder", "missing encoder_output key");
    result.textEncoderSeconds = secondsSince(start);
    logger_.info("text_encoder done in " + format("%.0f", result.textEncoderSeconds * 1000) + "ms");

    // A scale of exactly 1 turns guidance off, which saves the second cache, the second prefill
    // and the second decoder call in each step.
    const bool wantsGuidance = options.cfgScale != 1.0f;
    std::shared_ptr<MLMultiArray> uncondOutput, uncondMask;
    if (wantsGuidance) std::tie(uncondOutput, uncondMask) = MagpiePrefill::makeUnconditionalInputs(encoderOutput->shape(), textLength);

    MagpieKvCache cache(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    std::optional<MagpieKvCache> uncondCache;
    if (wantsGuidance) uncondCache.emplace(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);

    // Prefill.
    start = Clock::now();
    const MagpiePrefill prefill(decoderStep);
    const auto& speakerContext = bundle->speakerEmbeddings[speakerRow];
    // The unconditional pass gets neither speaker nor text: its context and its encoder output are
    // all zeros. It still runs through the same number of rows, which keeps both caches at the
    // same position.
    const std::vector<float> zeroContext(speakerContext.size(), 0.0f);
    const bool batched = store_->hasDecoderPrefill();
    auto runPrefill = [&](std::span<const float> context, const std::shared_ptr<MLMultiArray>& output,
                          const std::shared_ptr<MLMultiArray>& mask, MagpieKvCache& target) {
        if (batched)
            MagpiePrefill::runBatched(*store_->decoderPrefill(), context, config.speakerContextLength, config.dModel,
                                      output, mask, target);
        else
            prefill.run(context, config.speakerContextLength, config.dModel, output, mask, target);
    };
    runPrefill(speakerContext, encoderOutput, textMask, cache);
    if (uncondCache) runPrefill(zeroContext, uncondOutput, uncondMask, *uncondCache);
    result.prefillSeconds = secondsSince(start);
    logger_.info("Prefill done in " + format("%.2f", result.prefillSeconds) + "s (" +
                 (batched ? "fast batched" : "slow loop") + ")");

    // Loop set-up.
    const int C = config.numCodebooks, D = config.dModel;
    // Step 0 has no previous frame, so each codebook starts from audioBosId. Later this holds the
    // last sampled frame, which the next step embeds.
    std::vector<std::int32_t> current(std::size_t(C), config.audioBosId);
    // Seeding per call means each chunk of a longer text restarts the same random sequence, so its
    // codes do not depend on the chunks before it.
    MagpieSamplerRng rng(options.seed);
    const MagpieLocalSampler sampler(MagpieLocalTransformer(*weights), bundle->audioEmbeddings);
    auto audioEmbed = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, D}, MLMultiArrayDataType::float32);
    auto hidden = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, D}, MLMultiArrayDataType::float16);
    MagpieKvCache::zeroFill(*hidden);
    std::shared_ptr<MLMultiArray> uncondHidden;
    if (wantsGuidance) {
        uncondHidden = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, D}, MLMultiArrayDataType::float16);
        MagpieKvCache::zeroFill(*uncondHidden);
    }
    const bool guided = wantsGuidance && uncondOutput && uncondCache && uncondHidden;

    // Every step fills one cache position; past the cache the decoder would index outside it, so the
    // loop ends there, reported as a stop without end-of-sequence.
    int steps = options.maxSteps;
    // The prefill has already used part of the cache. With 512 positions and 110 taken, for
    // example, 402 remain and a maxSteps of 500 is cut to 402. Measuring one cache is enough, as
    // the unconditional one advances in step with it.
    const int room = std::max(0, config.maxCacheLength - cache.currentPosition());
    if (steps > room) {
        logger_.warning("maxSteps " + std::to_string(steps) + " exceeds the decoder cache (" +
                        std::to_string(room) + " positions left after the prefill); stopping at " +
                        std::to_string(room));
        steps = room;
    }

    std::vector<std::vector<std::int32_t>> frames;
    std::int64_t decoderNanos = 0, samplerNanos = 0;
    start = Clock::now();
    for (int step = 0; step < steps; ++step) {
        // The decoder input is the mean of the C embedding rows chosen by the previous frame's
        // codes. Each table is flat with D values per row, so with D = 4, code 3 starts at element
        // 12. The buffer is reused between steps, hence the reset before summing.
        float* embed = audioEmbed->data<float>();
        std::fill(embed, embed + D, 0.0f);
        for (int c = 0; c < C; ++c) {
            const float* row = bundle->audioEmbeddings[std::size_t(c)].data() +
                               std::size_t(current[std::size_t(c)]) * std::size_t(D);
            for (int i = 0; i < D; ++i) embed[i] += row[i];
        }
        const float inverse = 1.0f / float(C);
        for (int i = 0; i < D; ++i) embed[i] *= inverse;

        auto tick = Clock::now();
        // Both passes receive the same audio embedding: they follow the one sampled history and
        // differ in their text and speaker conditioning, which is what the sampler compares.
        const auto state = runDecoderStep(audioEmbed, encoderOutput, textMask, cache, hidden, D, *decoderStep);
        std::optional<std::vector<float>> uncondState;
        if (guided)
            uncondState = runDecoderStep(audioEmbed, uncondOutput, uncondMask, *uncondCache, uncondHidden, D, *decoderStep);
        decoderNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - tick).count();

        tick = Clock::now();
        std::optional<std::span<const float>> uncondSpan;
        if (uncondState) uncondSpan = std::span<const float>(*uncondState);
        auto codes = sampler.sampleFrame(state, uncondSpan, step < options.minFrames, options, rng);
        samplerNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - tick).count();

        const bool eos = std::find(codes.begin(), codes.end(), config.audioEosId) != codes.end();
        // An end code in any codebook finishes the chunk, and that frame is not stored. Before
        // minFrames it does not stop the loop: with minFrames 4, step 4 is the earliest that can
        // end it, leaving frames 0 to 3.
        if (eos && step >= options.minFrames) {
            logger_.info("EOS at step " + std::to_string(step));
            result.finishedOnEos = true;
            break;
        }
        current = codes;
        frames.push_back(std::move(codes));
    }
    result.arLoopSeconds = secondsSince(start);
    // Happens with maxSteps 0, with a cache that the prefill has filled, or with an end code at
    // step 0 when minFrames is 0. Past this point there is at least one frame, so the divisions by
    // count below are defined.
    if (frames.empty()) throw MagpieError::inferenceFailed("synthesize", "no audio frames generated");

    const double count = double(frames.size());
    const double decoderMs = double(decoderNanos) / 1e6, samplerMs = double(samplerNanos) / 1e6;
    if (result.arLoopSeconds > 0)
        logger_.info("AR loop: " + std::to_string(frames.size()) + " frames in " + format("%.2f", result.arLoopSeconds) +
                     "s (" + format("%.1f", count / result.arLoopSeconds) + " fps) decoder=" + format("%.0f", decoderMs) +
                     "ms (" + format("%.1f", decoderMs / count) + "ms/step) sampler=" + format("%.0f", samplerMs) +
                     "ms (" + format("%.1f", samplerMs / count) + "ms/step)");

    result.numFrames = int(frames.size());
    // Frames were collected one after another, but the codec takes one row per codebook, so the
    // matrix is transposed: frames {1,2}, {3,4}, {5,6} become rows {1,3,5} and {2,4,6}.
    result.codebookRows.assign(std::size_t(C), std::vector<std::int32_t>(frames.size()));
    for (std::size_t f = 0; f < frames.size(); ++f)
        for (int c = 0; c < C; ++c) result.codebookRows[std::size_t(c)][f] = frames[f][std::size_t(c)];
    result.decoderStepSeconds = double(decoderNanos) / 1e9;
    result.samplerSeconds = double(samplerNanos) / 1e9;
    return result;
}

MagpieSynthesisResult MagpieSynthesizer::synthesizeTokens(const MagpieTokenizedText& tokens, MagpieSpeaker speaker,
                                                          const MagpieSynthesisOptions& options) {
    const auto frames = generateCodes(tokens, speaker, options);
    const auto codecModel = store_->nanocodecDecoder();
    const auto bundle = store_->constants();
    const MagpieNanocodec codec(codecModel, bundle->config.numCodebooks, MagpieConstants::maxCodecFrames,
                                MagpieConstants::samplesPerFrame);
    const auto start = Clock::now();
    MagpieSynthesisResult result;
    result.samples = decodeAll(codec, frames.codebookRows);
    const double codecSeconds = secondsSince(start);
    logger_.info("nanocodec done in " + format("%.0f", codecSeconds * 1000) + "ms");
    if (options.peakNormalize && !result.samples.empty()) peakNormalize(result.samples);
    result.codeCount = frames.numFrames;
    result.finishedOnEos = frames.finishedOnEos;
    result.timings = {frames.textEncoderSeconds, frames.prefillSeconds, frames.arLoopSeconds,
                      frames.decoderStepSeconds, frames.samplerSeconds, codecSeconds};
    return result;
}

// Ready-made ids bypass text tokenization and chunking, so the whole sequence has to fit a single
// generateCodes call.
MagpieSynthesisResult MagpieSynthesizer::synthesizePhonemes(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                            const MagpieSynthesisOptions& options) {
    return synthesizeTokens(tokenizer_->appendEos(phonemes.tokenIds), speaker, options);
}

// Runs a short throwaway synthesis through the whole chain so that first-use costs are paid here.
// minFrames 32 exceeds maxSteps 16, so no end code can stop the loop and it runs all 16 steps if
// the cache has room. With a scale of 1 the unconditional pass is not exercised.
void MagpieSynthesizer::warmUp() {
    MagpieSynthesisOptions options;
    options.temperature = 1.0f;
    options.topK = 1;
    options.maxSteps = 16;
    options.minFrames = 32;
    options.cfgScale = 1.0f;
    options.seed = 0;
    options.peakNormalize = false;
    options.allowIpaOverride = false;
    const auto tokens = tokenizer_->tokenize(".", MagpieLanguage::english, options);
    auto frames = generateCodes(tokens, MagpieSpeaker::john, options);
    const auto bundle = store_->constants();
    const MagpieNanocodec codec(store_->nanocodecDecoder(), bundle->config.numCodebooks, MagpieConstants::maxCodecFrames,
                                MagpieConstants::samplesPerFrame);
    if (frames.numFrames == 0) frames.codebookRows.assign(std::size_t(bundle->config.numCodebooks), {0});
    (void)codec.decode(frames.codebookRows);
    logger_.info("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)");
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(const std::string& text, MagpieSpeaker speaker,
                                                    MagpieLanguage language, const MagpieSynthesisOptions& options) {
    const auto chunks = MagpieChunker::chunk(text, language);
    logger_.info("Chunker produced " + std::to_string(chunks.size()) + " chunk(s) from " +
                 std::to_string(UnicodeText::characterSpans(text).size()) + "-char input (lang=" + toString(language) + ")");
    // For zero or one chunk the full text is tokenized and the caller's options apply unchanged,
    // peak normalization included. Beyond this line there are at least two chunks, so `pending` is
    // set when the loop ends.
    if (chunks.size() <= 1) return synthesizeTokens(tokenizer_->tokenize(text, language, options), speaker, options);

    const auto codecModel = store_->nanocodecDecoder();
    const auto bundle = store_->constants();
    const MagpieNanocodec codec(codecModel, bundle->config.numCodebooks, MagpieConstants::maxCodecFrames,
                                MagpieConstants::samplesPerFrame);
    MagpieSynthesisOptions chunkOptions = options;
    // Normalization waits until the pieces are joined: a single gain keeps the relative loudness
    // of the chunks, whereas a gain per chunk would change it from one to the next.
    chunkOptions.peakNormalize = false;

    std::vector<std::vector<float>> pieces(chunks.size());
    MagpieSynthesisResult result;
    std::optional<std::pair<std::size_t, std::future<std::pair<std::vector<float>, double>>>> pending;
    // get() blocks until the decode is done and rethrows its exception on this thread. Codec time
    // overlaps with generation, so the summed timings can exceed the elapsed time.
    auto collect = [&](std::size_t index, std::future<std::pair<std::vector<float>, double>>& job) {
        auto [samples, seconds] = job.get();
        pieces[index] = std::move(samples);
        result.timings.nanocodecSeconds += seconds;
    };
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const auto& chunk = chunks[k];
        logger_.info("Synthesizing chunk " + std::to_string(k + 1) + "/" + std::to_string(chunks.size()) + " (" +
                     std::to_string(UnicodeText::characterSpans(chunk.text).size()) + " chars, est " +
                     std::to_string(chunk.estimatedCodes) + " codes)");
        auto frames = generateCodes(tokenizer_->tokenize(chunk.text, language, chunkOptions), speaker, chunkOptions);
        result.codeCount += frames.numFrames;
        // Overwritten for each chunk, so the result tells how the last one ended, while counts and
        // timings add up.
        result.finishedOnEos = frames.finishedOnEos;
        result.timings.textEncoderSeconds += frames.textEncoderSeconds;
        result.timings.prefillSeconds += frames.prefillSeconds;
        result.timings.arLoopSeconds += frames.arLoopSeconds;
        result.timings.decoderStepSeconds += frames.decoderStepSeconds;
        result.timings.samplerSeconds += frames.samplerSeconds;
        // Chunk k starts decoding before the wait for chunk k - 1, so at most two codec jobs exist
        // at once, and chunk k is decoded while chunk k + 1 is generated. Collecting must precede
        // emplace, which would otherwise replace a future whose samples were not read.
        auto job = startCodecJob(codec, std::move(frames.codebookRows));
        if (pending) collect(pending->first, pending->second);
        pending.emplace(k, std::move(job));
    }
    collect(pending->first, pending->second);

    std::size_t total = 0;
    // Follows the same rule as the append loop below, a pause after each chunk but the last, so
    // the reserved size matches what is appended.
    for (std::size_t k = 0; k < chunks.size(); ++k)
        total += pieces[k].size() + (k + 1 < chunks.size() ? std::size_t(pauseSamples(chunks[k].pauseAfterMs)) : 0);
    result.samples.reserve(total);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        result.samples.insert(result.samples.end(), pieces[k].begin(), pieces[k].end());
        if (k + 1 < chunks.size()) result.samples.resize(result.samples.size() + std::size_t(pauseSamples(chunks[k].pauseAfterMs)), 0.0f);
    }
    if (options.peakNormalize && !result.samples.empty()) peakNormalize(result.samples);
    result.sampleRate = MagpieConstants::sampleRate;
    return result;
}

// Generation runs on its own thread while this one delivers, so onChunk is called on the caller's
// thread. Returning false from it ends the stream. Samples are not peak normalized, as the peak of
// the whole text is unknown while the first chunks go out. On each exit, including an exception
// from onChunk, the jthread destructor requests a stop and joins, so leaving may wait for the
// chunk being generated.
void MagpieSynthesizer::stream(const std::string& text, MagpieSpeaker speaker, MagpieLanguage language,
                               const MagpieSynthesisOptions& options, const ChunkHandler& onChunk,
                               std::stop_token stop) {
    const auto chunks = MagpieChunker::chunkForStreaming(text, language, MagpieChunker::firstChunkMaxCodes);
    logger_.info("[stream] chunker produced " + std::to_string(chunks.size()) + " chunk(s) from " +
                 std::to_string(UnicodeText::characterSpans(text).size()) + "-char input (lang=" + toString(language) + ")");
    if (chunks.empty()) return;
    const auto codecModel = store_->nanocodecDecoder();
    const auto bundle = store_->constants();
    const MagpieNanocodec codec(codecModel, bundle->config.numCodebooks, MagpieConstants::maxCodecFrames,
                                MagpieConstants::samplesPerFrame);
    MagpieSynthesisOptions producerOptions = options;
    producerOptions.peakNormalize = false;

    // The producer runs ahead of the consumer without bound; they share only this queue.
    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<ChunkFrames> frames;
        std::exception_ptr error;
        bool finished = false;
    };
    auto queue = std::make_shared<Queue>();
    // The lambda copies its inputs but still uses `this`, which stays valid because the thread is
    // joined before stream returns.
    std::jthread producer([this, queue, chunks, speaker, language, producerOptions](std::stop_token producerStop) {
        try {
            for (const auto& chunk : chunks) {
                if (producerStop.stop_requested()) break;
                auto frames = generateCodes(tokenizer_->tokenize(chunk.text, language, producerOptions), speaker,
                                            producerOptions);
                std::lock_guard lock(queue->mutex);
                queue->frames.push_back(std::move(frames));
                queue->changed.notify_all();
            }
        } catch (...) {
            // An exception leaving a thread function would terminate the process, so it is stored
            // for the consumer to rethrow. This lock is released at the end of the handler, which
            // lets the code below take the same mutex.
            std::lock_guard lock(queue->mutex);
            queue->error = std::current_exception();
        }
        // Runs after success, stop and error alike, once `error` has been stored. Without it the
        // consumer could wait forever on an empty queue.
        std::lock_guard lock(queue->mutex);
        queue->finished = true;
        queue->changed.notify_all();
    });

    std::size_t delivered = 0;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        ChunkFrames frames;
        {
            std::unique_lock lock(queue->mutex);
            queue->changed.wait(lock, [&] { return !queue->frames.empty() || queue->finished || stop.stop_requested(); });
            if (stop.stop_requested()) break;
            // The queue is looked at before the error, so chunks generated ahead of a failure are
            // still delivered. The error is rethrown only once the queue is empty.
            if (queue->frames.empty()) {
                if (queue->error) std::rethrow_exception(queue->error);
                break;
            }
            frames = std::move(queue->frames.front());
            queue->frames.pop_front();
        }
        // Waiting at once makes decoding sequential with delivery; the overlap here comes from the
        // producer working on later chunks. Moving codebookRows out leaves numFrames and
        // finishedOnEos usable below.
        auto samples = startCodecJob(codec, std::move(frames.codebookRows)).get().first;
        // Fading comes before the pause is appended, so the ramp shapes the end of the speech and
        // not the added silence.
        fadeEdges(samples);
        if (index + 1 < chunks.size()) samples.resize(samples.size() + std::size_t(pauseSamples(chunks[index].pauseAfterMs)), 0.0f);
        MagpieAudioChunk chunk{std::move(samples), MagpieConstants::sampleRate, int(index), index + 1 == chunks.size(),
                               chunks[index].text, frames.numFrames, frames.finishedOnEos};
        ++delivered;
        if (!onChunk(chunk) || stop.stop_requested()) break;
    }
    if (delivered < chunks.size() && !stop.stop_requested())
        logger_.warning("[stream] producer ended early: " + std::to_string(delivered) + "/" +
                        std::to_string(chunks.size()) + " chunks yielded");
    producer.request_stop();
}

} // namespace sonexa
