/*
 * Drives PocketTTS synthesis from text to audio frames. A frame generator collects models, keys
 * and constants from a loaded store and adds its own Mimi state and random generator. Text is
 * split into chunks, each chunk's voice and text are prefilled into a fresh cache, and runChunk
 * then produces frames until end of speech, the budget, the cache capacity or a stop.
 * Whole-utterance synthesis drains the same stream that streaming callers read, and sessions reuse
 * runChunk with a voice prefilled once.
 */
#include <chrono>
#include <cstdio>
#include <random>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/shared/audio/AudioWAV.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/AudioPostProcessor.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsConstants.h"
#include "toolkit/tts/pocket/PocketTtsFrameGenerator.h"
#include "toolkit/tts/pocket/PocketTtsModelStore.h"
#include "toolkit/tts/pocket/PocketTtsSession.h"
#include "toolkit/tts/pocket/PocketTtsSynthesizer.h"
#include "toolkit/tts/pocket/PocketTtsTextChunking.h"

namespace sonexa {

namespace {

const AppLogger& loopLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

void requireContext(const PocketTtsSynthesizer::Store& store) {
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
}

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// random_device yields 32 bits a draw, so two draws fill the 64-bit seed: 1 as the upper and 2 as
// the lower half give 0x0000000100000002.
std::uint64_t randomSeed() {
    std::random_device device;
    return (std::uint64_t(device()) << 32) | device();
}

// Tests whether a seed is present, not its value, so an explicit seed of 0 is used as given.
std::uint64_t seedOrRandom(std::optional<std::uint64_t> seed) { return seed ? *seed : randomSeed(); }

} // namespace

// Needs a store on which loadIfNeeded has succeeded; otherwise the accessors throw modelNotFound.
// Models and constants are shared with the store, but Mimi state and random generator are created
// here, so two generators do not disturb each other's audio.
PocketTtsFrameGenerator PocketTtsFrameGenerator::from(const std::shared_ptr<PocketTtsModelStore>& store, float temperature,
                                                      std::optional<std::uint64_t> seed) {
    requireContext(store);
    PocketTtsFrameGenerator generator;
    generator.constants = store->constants();
    generator.condModel = store->condStep();
    generator.stepModel = store->flowlmStep();
    generator.flowModel = store->flowDecoder();
    generator.mimiModel = store->mimiDecoder();
    generator.condKeys = store->condStepKeys();
    generator.stepKeys = store->flowlmStepKeys();
    generator.mimiKeys = store->mimiDecoderKeys();
    const auto root = store->repositoryDirectory();
    // mimiKeys must be filled before this line, since the state tensors are built from its shapes.
    generator.mimiState = PocketTtsSynthesizer::loadMimiInitialState(root, generator.mimiKeys.stateShapes);
    generator.bosEmb = PocketTtsSynthesizer::makeBosEmbedding(generator.constants->bosEmbedding);
    generator.rng = SeededRNG(seedOrRandom(seed));
    generator.temperature = temperature;
    return generator;
}

// Speaks one chunk from an already prefilled cache, one frame per step. The cache is the chunk's
// own, while mimiState and rng are members that carry on into the next chunk, so chunks must run
// one after another and in order.
void PocketTtsFrameGenerator::runChunk(PocketTtsSynthesizer::KVCacheState cache, const std::string& rawChunk,
                                       int extraFrames, int chunkIndex, int chunkCount, std::optional<int> utteranceIndex,
                                       const std::string& label, const PocketTtsFrameStream::Producer& producer) {
    using S = PocketTtsSynthesizer;
    const int budget = PocketTtsTextChunking::maxFrames(rawChunk);
    auto sequence = S::makeStartSequence();
    const int framesAfterEos = extraFrames + PocketTtsConstants::eosFrameMargin;
    std::optional<int> eosStep;
    // The budget test at the loop's end compares for equality with step + 1, which starts at 1; a
    // budget of 0 or less would never match there.
    if (budget <= 0 || producer.stopRequested()) return;
    for (int step = 0;; ++step) {
        // The step writes the next cache position; the cache has none past its capacity.
        if (S::filledPositions(cache) >= PocketTtsConstants::kvCacheCapacity) {
            loopLogger().warning(label + " reached the cache capacity of " + std::to_string(PocketTtsConstants::kvCacheCapacity) +
                             " positions at step " + std::to_string(step) + "; ending the chunk");
            return;
        }
        const auto result = S::runFlowLMStep(sequence, bosEmb, cache, *stepModel, stepKeys);
        // The first step above the threshold is the one that counts; later ones must not push the
        // end further back.
        if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            loopLogger().info(label + " EOS at step " + std::to_string(step));
        }
        // Tested before a latent is drawn, so the ending step yields no frame and takes nothing
        // from the random generator.
        if (S::chunkEnds(step, eosStep, framesAfterEos)) return;
        const auto latent = S::sampleLatent(result.transformerOut, PocketTtsConstants::flowSteps, *flowModel, rng, temperature);
        // Updates mimiState for the following frame, so skipping or repeating a call would break
        // the continuity of the audio.
        auto samples = S::runMimiDecoder(latent, mimiState, *mimiModel, mimiKeys.audioOutput, mimiKeys.stateMapping);
        // The step restarts at 0 in each chunk; a consumer needs the chunk index, and in a session
        // the utterance index too, to place a frame.
        producer.push({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        // The latent just spoken is the input of the next step, which makes the loop
        // autoregressive.
        sequence = S::makeLatentSequence(latent);
        // With a budget of 5, steps 0 to 4 each push a frame and the loop ends here, without a
        // sixth transformer step.
        if (step + 1 == budget || producer.stopRequested()) return;
    }
}

// False as long as no end of speech was seen. With eosStep 10 and framesAfterEos 3, step 12 goes
// on and step 13 ends, leaving 13 frames, 0 to 12. With framesAfterEos 0 the end-of-speech step
// itself yields none.
bool PocketTtsSynthesizer::chunkEnds(int step, std::optional<int> eosStep, int framesAfterEos) {
    return eosStep && step >= *eosStep + framesAfterEos;
}

// Chunking and generator setup run in the caller's thread, so a store that is not loaded fails
// here and not while frames are read. Prefill and frame generation happen inside the stream's
// producer.
std::unique_ptr<PocketTtsFrameStream> PocketTtsSynthesizer::streamWithVoiceData(const Store& store, const std::string& text,
                                                                                const PocketTtsVoiceData& voiceData,
                                                                                float temperature,
                                                                                std::optional<std::uint64_t> seed) {
    requireContext(store);
    loopLogger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
    const auto constants = store->constants();
    auto chunks = PocketTtsTextChunking::chunkText(text, constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
    // Held by shared pointer because the lambda is not mutable: a generator captured by value
    // would be const there, and runChunk has to change its state.
    auto generator = std::make_shared<PocketTtsFrameGenerator>(PocketTtsFrameGenerator::from(store, temperature, seed));
    // Chunks and voice are captured by value, since the caller's references may be gone while the
    // stream still runs.
    return std::make_unique<PocketTtsFrameStream>(
        [generator, chunks = std::move(chunks), voice = voiceData](const PocketTtsFrameStream::Producer& producer) {
            const int chunkCount = static_cast<int>(chunks.size());
            for (int i = 0; i < chunkCount; ++i) {
                const auto& raw = chunks[static_cast<std::size_t>(i)];
                const auto prepared = PocketTtsTextChunking::prepareChunkText(raw);
                loopLogger().info("Stream chunk " + std::to_string(i + 1) + "/" + std::to_string(chunkCount) + ": '" +
                              prepared.text + "'");
                const auto ids = prepared.text.empty() ? std::vector<std::int32_t>{}
                                                       : generator->constants->tokenizer.encode(prepared.text);
                const auto rows = embedTextTokens(ids, *generator->constants);
                // Starts again from the voice for each chunk, so the cache holds no text or frames
                // of earlier chunks and the capacity applies per chunk.
                auto cache = prefillChunk(voice, rows, *generator->condModel, generator->condKeys);
                generator->runChunk(std::move(cache), raw, prepared.extraFrames, i, chunkCount, std::nullopt,
                                    "Stream chunk " + std::to_string(i + 1), producer);
                // runChunk returns the same way for a finished chunk and for a stop, so the stop
                // must be asked for before the next prefill.
                if (producer.stopRequested()) return;
            }
        });
}

std::unique_ptr<PocketTtsFrameStream> PocketTtsSynthesizer::stream(const Store& store, const std::string& text,
                                                                   const std::string& voice, float temperature,
                                                                   std::optional<std::uint64_t> seed) {
    requireContext(store);
    // May download the voice and then blocks the caller until it is there. The null check has to
    // come first because the store is dereferenced here.
    const auto voiceData = store->voiceData(voice);
    return streamWithVoiceData(store, text, voiceData, temperature, seed);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesizeWithVoiceData(
    const Store& store, const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
    std::optional<std::uint64_t> seed, bool postProcess) {
    loopLogger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
    const auto start = std::chrono::steady_clock::now();
    auto frames = streamWithVoiceData(store, text, voiceData, temperature, seed);
    SynthesisResult result;
    // Reads until the stream has no more frames, so samples are joined in the order they were
    // pushed.
    while (auto frame = frames->next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    loopLogger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                  twoDecimals(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) + "s");
    auto samples = result.samples;
    // Runs before the WAV is built, so result.audio and result.samples hold the same processed
    // signal; frameCount still counts the generated frames.
    if (postProcess) AudioPostProcessor::process(samples, PocketTtsConstants::sampleRate, -3.0f, false);
    result.audio = AudioWAV::data(samples, PocketTtsConstants::sampleRate);
    result.samples = std::move(samples);
    // Taken from the samples after processing: 48000 of them are logged as 2.00s.
    loopLogger().info("Audio duration: " + twoDecimals(static_cast<double>(result.samples.size()) / 24000.0) + "s");
    return result;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const Store& store, const std::string& text,
                                                                       const std::string& voice, float temperature,
                                                                       std::optional<std::uint64_t> seed, bool postProcess) {
    requireContext(store);
    const auto voiceData = store->voiceData(voice);
    return synthesizeWithVoiceData(store, text, voiceData, temperature, seed, postProcess);
}

// Fills the voice into a cache once, in the caller's thread, so the session copies that cache per
// chunk and does not repeat the voice prefill.
std::shared_ptr<PocketTtsSession> PocketTtsSynthesizer::makeSession(const Store& store, const PocketTtsVoiceData& voiceData,
                                                                    std::optional<std::uint64_t> seed, float temperature) {
    auto generator = PocketTtsFrameGenerator::from(store, temperature, seed);
    const auto layers = generator.condKeys.cacheKeys.size();
    // A ready cache snapshot takes precedence; otherwise the audio prompt is run through the
    // conditioning model from an empty cache. Both must have as many layers as the model has cache
    // keys.
    auto voice = voiceData.cacheSnapshot ? loadVoiceSnapshot(*voiceData.cacheSnapshot, layers)
                                         : prefillVoice(makeEmptyKVCache(layers), voiceData.audioPrompt,
                                                        voiceData.promptLength, *generator.condModel, generator.condKeys);
    loopLogger().info("Session voice prefill at position " + std::to_string(filledPositions(voice)));
    // Both moves come last, because the prefill uses the generator's model and keys and the log
    // line reads the voice cache.
    return std::make_shared<PocketTtsSession>(std::move(generator), std::move(voice));
}

} // namespace sonexa
