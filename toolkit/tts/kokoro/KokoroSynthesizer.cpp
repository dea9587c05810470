/*
 * Runs the whole path from text to WAV bytes: load resources, cut the text into chunks that fit
 * the longest allowed model input, pick a model per chunk, run the inferences on several threads,
 * and hand the results to assembly. synthesizeDetailed drives these steps and synthesize adds
 * timing around it. The functions keep no state of their own; the model cache and lexicons come
 * from the bound context, which inferChunks binds again on each worker. A chunk's token count ties
 * the steps together, as it decides the model, the input length and the voice vector.
 */
#include "toolkit/tts/kokoro/KokoroSynthesizer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "toolkit/tts/common/MultilingualG2PModel.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/kokoro/KokoroAudioAssembly.h"
#include "toolkit/tts/kokoro/KokoroChunker.h"
#include "toolkit/tts/kokoro/KokoroLexiconCache.h"
#include "toolkit/tts/kokoro/KokoroSynthesisContext.h"
#include "toolkit/tts/kokoro/KokoroSynthesizerLogger.h"
#include "toolkit/tts/kokoro/KokoroVocabulary.h"
#include "toolkit/tts/kokoro/MultiArrayPool.h"

namespace sonexa::KokoroSynthesizer {

namespace {

// Without a preference, a chunk above this count moves to the 15 s model even if the 5 s input
// could hold it: with a short capacity of 124, 71 tokens stay and 72 move.
constexpr std::int64_t kPromotionThresholdCap = 71;

const char* shortName(Variant variant) { return variant == Variant::fiveSecond ? "5s" : "15s"; }

// Empty for a voice without a known language and for both English ones, so a value means the
// multilingual G2P model must be loaded.
std::optional<MultilingualG2PLanguage> nonEnglishLanguage(const std::string& voice) {
    const auto language = MultilingualG2PLanguages::forVoice(voice);
    if (!language || *language == MultilingualG2PLanguage::americanEnglish ||
        *language == MultilingualG2PLanguage::britishEnglish)
        return std::nullopt;
    return language;
}

} // namespace

std::int64_t tokenLength(Variant variant) { return requireModelCache().tokenLength(variant); }

// With a preference both fields get the same length, so callers can read the long capacity without
// asking which model was chosen.
TokenCapacities tokenCapacities(std::optional<Variant> variantPreference) {
    if (!variantPreference) return {tokenLength(Variant::fiveSecond), tokenLength(Variant::fifteenSecond)};
    const std::int64_t capacity = tokenLength(*variantPreference);
    return {capacity, capacity};
}

// Without a preference this is the long capacity, because a chunk may still be promoted to the 15
// s model.
std::int64_t tokenCapacity(std::optional<Variant> variantPreference) {
    const TokenCapacities capacities = tokenCapacities(variantPreference);
    return !variantPreference || *variantPreference == Variant::fifteenSecond ? capacities.longCapacity
                                                                              : capacities.shortCapacity;
}

std::vector<TextChunk> chunkText(const std::string& text, const std::string& voice, const VocabularyTable& vocabulary,
                                 std::int64_t capacity, const std::vector<TtsPhoneticOverride>& phoneticOverrides) {
    // Must come before the two word maps are read from the cache.
    loadLexicon();
    const auto lower = lexiconCache().wordToPhonemes();
    const auto caseSensitive = lexiconCache().caseSensitiveWordToPhonemes();
    // The chunker needs to know which symbols exist, not their ids, so only the keys are passed
    // on.
    KokoroChunker::Vocabulary symbols;
    symbols.reserve(vocabulary.size());
    for (const auto& [symbol, id] : vocabulary) symbols.insert(symbol);
    return KokoroChunker::chunk(text, lower, caseSensitive, currentContext().customLexicon.get(), capacity, false,
                                symbols, phoneticOverrides, nonEnglishLanguage(voice));
}

// Picks the model by token count. With capacities 124 and 250 and no preference, 60 tokens give
// the 5 s model, 100 the 15 s model, and 251 throw. With a 5 s preference, 100 tokens stay on the
// 5 s model, since the promotion threshold is not consulted.
Variant chooseVariant(std::int64_t count, std::optional<Variant> variantPreference, std::int64_t shortCapacity,
                      std::int64_t longCapacity) {
    if (!variantPreference) {
        if (longCapacity < count)
            throw TTSError::processingFailed("Chunk token count " + std::to_string(count) +
                                             " exceeds supported capacities (short=" + std::to_string(shortCapacity) +
                                             ", long=" + std::to_string(longCapacity) + ")");
        // The minimum matters when the short input is smaller than the cap: a capacity of 50 gives
        // a threshold of 50, so a 60-token chunk is promoted instead of being cut.
        const std::int64_t threshold = std::min(shortCapacity, kPromotionThresholdCap);
        if (threshold < count) {
            logger().notice("Promoting chunk to Kokoro 15s variant: token count " + std::to_string(count) +
                            " exceeds short threshold=" + std::to_string(threshold) + " (short capacity=" +
                            std::to_string(shortCapacity) + ", long capacity=" + std::to_string(longCapacity) + ")");
            return Variant::fifteenSecond;
        }
        return Variant::fiveSecond;
    }
    // A preference is binding: a chunk that does not fit throws and never switches to the other
    // model.
    const std::int64_t capacity = *variantPreference == Variant::fifteenSecond ? longCapacity : shortCapacity;
    if (capacity >= count) return *variantPreference;
    throw TTSError::processingFailed("Chunk token count " + std::to_string(count) + " exceeds " +
                                     shortName(*variantPreference) + " capacity " + std::to_string(capacity));
}

// Pairs each chunk with its ids, its model and the input length to pad to. Entries keep the text
// order, and an entry's index equals its position.
std::vector<ChunkEntry> splitIntoChunks(const std::vector<TextChunk>& chunks, const VocabularyTable& vocabulary,
                                        std::optional<Variant> variantPreference, std::int64_t shortCapacity,
                                        std::int64_t longCapacity) {
    std::vector<ChunkEntry> entries;
    entries.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const TextChunk& chunk = chunks[i];
        auto ids = tokenIds(chunk.phonemes, vocabulary);
        const auto count = static_cast<std::int64_t>(ids.size());
        // Throws for a chunk that is too long, so one such chunk stops the whole synthesis before
        // any inference starts.
        const Variant variant = chooseVariant(count, variantPreference, shortCapacity, longCapacity);
        const std::int64_t target = variant == Variant::fifteenSecond ? longCapacity : shortCapacity;
        ChunkEntry entry;
        entry.chunk = chunk;
        entry.inputIds = std::move(ids);
        // Filled in the declaration order of ChunkInfoTemplate, so a reordered field there must be
        // reordered here. A 60-token chunk on a 124-token model gets tokenCount 60 and
        // targetTokens 124.
        entry.templ = {static_cast<std::int64_t>(i), chunk.text, static_cast<std::int64_t>(chunk.words.size()),
                       chunk.words, chunk.atoms, chunk.pauseAfterMs, std::min(target, count), variant, target};
        entries.push_back(std::move(entry));
    }
    if (entries.size() == 1)
        logger().info("Text fits in single chunk");
    else
        logger().info("Text split into " + std::to_string(entries.size()) + " chunks");
    return entries;
}

std::vector<ChunkSynthesisResult> inferChunks(const std::vector<ChunkEntry>& entries,
                                              const std::map<std::int64_t, VoiceEmbeddingData>& voiceVectors,
                                              std::size_t n, const InferenceOptions& options) {
    // All vectors are looked up before a thread starts, so a missing one throws while there is
    // nothing to join. The pointers refer into voiceVectors, which must stay unchanged until the
    // workers finish.
    std::vector<const std::vector<float>*> vectors;
    vectors.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The key is the chunk's own id count, not the padded length: 60 ids look up 60, not 124.
        const auto key = static_cast<std::int64_t>(entries[i].inputIds.size());
        const auto found = voiceVectors.find(key);
        if (found == voiceVectors.end())
            throw TTSError::processingFailed("Missing voice embedding for chunk " + std::to_string(i + 1) + " with " +
                                             std::to_string(key) + " tokens");
        vectors.push_back(&found->second.vector);
    }
    std::vector<ChunkSynthesisResult> results;
    results.reserve(n);
    // With no entries the worker count would be zero, and the unsigned workers - 1 below would
    // wrap to a huge number.
    if (entries.empty()) return results;

    // hardware_concurrency may return 0 when the count is unknown, so at least one worker is
    // assumed.
    const std::size_t hardware = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    const std::size_t limit = options.maxWorkers > 0 ? options.maxWorkers : hardware;
    // More workers than chunks would find no job: three chunks with a limit of eight use three.
    const std::size_t workers = std::min(entries.size(), limit);
    const SynthesisContext context = currentContext();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::exception_ptr firstError;

    // Workers compute with the process's one OpenMP team size, as every other thread does: OpenBLAS
    // keeps a single team size for the whole process and re-sizes its buffers whenever a thread asks
    // with another, which is unsafe while a product of another thread (a transcription) is running.

    // Every chunk job is queued before any result is awaited; workers take them in text order.
    auto work = [&] {
        // Each worker binds the caller's context for as long as it runs, because the pipeline
        // works only inside a bound one.
        ContextScope scope(context);
        // fetch_add gives every index to one worker only. The failure flag is read before each new
        // chunk, so inferences already running on other workers still finish.
        for (std::size_t i = next.fetch_add(1); i < entries.size() && !failed.load(); i = next.fetch_add(1)) {
            const ChunkEntry& entry = entries[i];
            try {
                logger().info("Processing chunk " + std::to_string(i + 1) + "/" + std::to_string(n) + ": " +
                              std::to_string(entry.chunk.words.size()) + " words");
                logger().info("Chunk " + std::to_string(i + 1) + " text: '" + entry.templ.text + "'");
                logger().info("Chunk " + std::to_string(i + 1) + " using Kokoro " + shortName(entry.templ.variant) +
                              " model");
                // Runs outside the lock, so that chunks are computed in parallel; the lock below
                // covers only the shared vector.
                auto [samples, seconds] = synthesizeChunk(entry.chunk, entry.inputIds, entry.templ.variant,
                                                          entry.templ.targetTokens, *vectors[i]);
                std::lock_guard lock(mutex);
                results.push_back({static_cast<std::int64_t>(i), std::move(samples), seconds});
            } catch (...) {
                // An exception that left a thread function would end the process, so it is kept
                // for the calling thread. Only the first is stored; later ones are dropped.
                std::lock_guard lock(mutex);
                if (!firstError) firstError = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    // Starts at 1 because the calling thread is a worker too: four workers mean three new threads,
    // and one worker means none.
    for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
    // Rethrown only after every join, as the workers use this function's locals by reference and a
    // thread destroyed while joinable ends the process.
    if (firstError) std::rethrow_exception(firstError);
    return results;
}

// Loads what the text and voice need, then plans, infers and assembles. An empty chunk plan throws
// instead of giving silent audio.
SynthesisResult synthesizeDetailed(const std::string& text, const std::string& voice, float speed,
                                   std::optional<Variant> variantPreference,
                                   const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                   bool applyPostProcessing, const InferenceOptions& options) {
    logger().info("Starting synthesis: '" + text + "'");
    logger().info("Input length: " + std::to_string(UnicodeText::characterSpans(text).size()) + " characters");
    logger().info(std::string("Variant preference requested: ") +
                  (variantPreference ? shortName(*variantPreference) : "automatic"));
    ensureLexiconAssets();
    if (!isVoicePayloadCached(voice)) {
        try {
            TtsResourceDownloader::ensureVoiceEmbedding(voice);
        } catch (const std::exception&) {
            // The voice vector step reports an unusable voice, or falls back.
        }
    }
    // Only voices outside English pay for loading this model.
    if (nonEnglishLanguage(voice)) MultilingualG2PModel::shared().ensureModelsLoaded();
    loadModels(variantPreference);
    loadLexicon();
    validateG2PAvailability(text);
    KokoroModelCache& cache = requireModelCache();
    const VocabularyTable vocabulary = KokoroVocabulary::shared().getVocabulary();
    const TokenCapacities capacities = tokenCapacities(variantPreference);
    const LexiconFootprint footprint = lexiconCache().estimatedFootprint();
    // Cutting to the long capacity lets a chunk fill the largest allowed model; with a 5 s
    // preference that value is already the 5 s length.
    const auto chunks = chunkText(text, voice, vocabulary, capacities.longCapacity, phoneticOverrides);
    if (chunks.empty()) throw TTSError::processingFailed("No valid words found in text");
    const auto entries =
        splitIntoChunks(chunks, vocabulary, variantPreference, capacities.shortCapacity, capacities.longCapacity);
    const std::int64_t width = cache.getReferenceDimension();
    const auto vectors = loadVoiceEmbeddings(voice, entries, width);

    const auto n = static_cast<std::int64_t>(entries.size());
    MultiArrayPool& pool = multiArrayPool();
    // One array per chunk in the shape of random_phases.
    pool.prewarm({1, 9}, platform::MLMultiArrayDataType::float32, std::max<std::int64_t>(n, 1), true);
    // Arrays are counted per input length, since chunks on different models need different shapes.
    // Each chunk takes two int32 arrays, input_ids and attention_mask: three chunks at 124 and one
    // at 250 ask for six and two.
    std::map<std::int64_t, std::int64_t> perTarget;
    for (const auto& entry : entries) ++perTarget[entry.templ.targetTokens];
    for (const auto& [target, count] : perTarget)
        pool.prewarm({1, target}, platform::MLMultiArrayDataType::int32, std::max<std::int64_t>(2 * count, 1), false);
    pool.prewarm({1, width}, platform::MLMultiArrayDataType::float32, std::max<std::int64_t>(n, 1), false);

    logger().info("Starting audio inference across " + std::to_string(n) + " chunk(s)");
    auto results = inferChunks(entries, vectors, entries.size(), options);
    // Results arrive in completion order, so the entries go along to supply the text order and
    // each chunk's details.
    return assembleResult(std::move(results), entries, applyPostProcessing, speed, footprint);
}

// Leaves the worker count at its default, and measures with the steady clock so that a change of
// the system time cannot distort the logged duration.
std::string synthesize(const std::string& text, const std::string& voice, float speed,
                       std::optional<Variant> variantPreference,
                       const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool applyPostProcessing) {
    const auto started = std::chrono::steady_clock::now();
    auto result = synthesizeDetailed(text, voice, speed, variantPreference, phoneticOverrides, applyPostProcessing);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    logger().info(std::string("Total synthesis time: ") + seconds + "s for " +
                  std::to_string(UnicodeText::characterSpans(text).size()) + " characters");
    // A member of a local is not moved by a plain return, so the explicit move spares a copy of
    // the whole WAV.
    return std::move(result.audio);
}

} // namespace sonexa::KokoroSynthesizer
