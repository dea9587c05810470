/*
 * Turns text or phonemes into speech by chaining the G2P model, the model store and the
 * synthesizer. Text is first reduced to a phoneme string; from there both kinds of input share one
 * private path that loads what is missing, encodes the phonemes, picks a voice row and runs the
 * stages. The plain variants then wrap the samples as WAV data, while the detailed ones return the
 * result as it is. The store may be shared with other owners, and the default voice is read and
 * written under a lock.
 */
#include "toolkit/tts/kokoro-ane/KokoroAneManager.h"

#include <unicode/uchar.h>

#include "toolkit/shared/audio/AudioWAV.h"
#include "toolkit/tts/common/G2PModel.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"
#include "toolkit/tts/kokoro-ane/KokoroAneResourceDownloader.h"

namespace sonexa {

namespace {

// Works on code points, so multi-byte marks such as curly quotes are removed whole. Inner
// punctuation stays: "(don't)," becomes "don't", and a word of nothing but punctuation becomes
// empty.
std::string trimPunctuation(std::string_view word) {
    std::vector<char32_t> points = UnicodeText::codePoints(word);
    std::size_t begin = 0, end = points.size();
    while (begin < end && u_ispunct(static_cast<UChar32>(points[begin]))) ++begin;
    while (end > begin && u_ispunct(static_cast<UChar32>(points[end - 1]))) --end;
    std::string kept;
    for (std::size_t i = begin; i < end; ++i) UnicodeText::appendCodePoint(kept, points[i]);
    return kept;
}

std::vector<std::string> whitespaceSeparatedWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = position;
        const char32_t point = UnicodeText::nextCodePoint(text, position);
        if (UnicodeText::isWhiteSpace(point)) {
            // Empty runs are not stored, so two spaces in a row yield no empty word. The clear
            // that follows gives the moved-from string a known state again.
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            // Copies the original bytes of the code point, from start to the position that
            // decoding advanced to.
            current.append(text.substr(start, position - start));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

} // namespace

// A G2P model passed in is held by reference, not owned, so it must outlive this manager.
KokoroAneManager::KokoroAneManager(std::string defaultVoice, std::optional<std::filesystem::path> directory,
                                   KokoroAneComputeUnits computeUnits, std::shared_ptr<KokoroAneModelStore> store,
                                   G2PModel* g2p)
    : store_(store ? std::move(store) : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits)),
      g2p_(g2p ? *g2p : G2PModel::shared()),
      defaultVoice_(std::move(defaultVoice)) {}

// The store goes first because a voice pack can't be read until the store knows its model folder.
// The set is walked in name order, so voices after a failing one are not read.
void KokoroAneManager::initialize(const std::optional<std::set<std::string>>& preloadVoices) {
    store_->loadIfNeeded();
    KokoroAneResourceDownloader::downloadG2PAssets();
    g2p_.ensureModelsLoaded();
    if (preloadVoices)
        for (const std::string& voice : *preloadVoices) store_->voicePack(voice);
}

// Reflects the store alone; the G2P model's state is not part of the answer.
bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

// Empties the store for everyone who shares it. The G2P model is left alone, and the next
// synthesis loads the store again.
void KokoroAneManager::cleanup() { store_->unload(); }

// Phonemes are made before the pipeline starts, so blank text fails without loading a stage model.
std::string KokoroAneManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                         float speed) {
    return wav(runPipeline(phonemize(text), voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(const std::string& text,
                                                              const std::optional<std::string>& voice, float speed) {
    return runPipeline(phonemize(text), voice, speed);
}

std::string KokoroAneManager::synthesizePhonemes(const std::string& phonemes, const std::optional<std::string>& voice,
                                                 float speed) {
    return wav(runPipeline(phonemes, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizePhonemesDetailed(const std::string& phonemes,
                                                                      const std::optional<std::string>& voice,
                                                                      float speed) {
    return runPipeline(phonemes, voice, speed);
}

KokoroAneSynthesisResult KokoroAneManager::runPipeline(const std::string& phonemes,
                                                       const std::optional<std::string>& voice, float speed) {
    // Must come before the vocabulary and voice lookups, which throw modelNotLoaded on an empty
    // store. It also makes a prior initialize() unnecessary for the store's part.
    store_->loadIfNeeded();
    const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
    // The shared pointers keep vocabulary and pack alive for this call even if another thread runs
    // cleanup() meanwhile.
    const std::shared_ptr<const KokoroAneVoicePack> pack = store_->voicePack(voice ? *voice : defaultVoice());
    const std::vector<std::int32_t> ids = vocab->encode(phonemes);
    // The row follows the phoneme string's length, not the number of ids that survived the vocabulary.
    const KokoroAneVoicePack::Row row =
        pack->row(static_cast<long long>(UnicodeText::characterSpans(phonemes).size()));
    return KokoroAneSynthesizer::synthesize(ids, row.prosody, row.timbre, *store_, speed);
}

std::string KokoroAneManager::wav(const KokoroAneSynthesisResult& result) const {
    // Any standard exception from the WAV writer becomes audioConversionFailed, keeping its
    // message.
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate));
    } catch (const std::exception& error) {
        throw KokoroAneError::audioConversionFailed(error.what());
    }
}

// For " Hello,  world! " the G2P model is asked for "hello" and then "world", and the two results
// are joined by one space.
std::string KokoroAneManager::phonemize(const std::string& text) {
    const std::string_view trimmed = UnicodeText::trimWhitespace(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    std::vector<std::string> kept;
    for (const std::string& piece : whitespaceSeparatedWords(trimmed)) {
        const std::string word = UnicodeText::lowercased(trimPunctuation(piece));
        if (word.empty()) continue;
        std::optional<std::vector<std::string>> phonemes;
        try {
            phonemes = g2p_.phonemize(word);
        } catch (const std::exception& error) {
            logger_.warning("G2P failed on word '" + word + "': " + error.what());
            // A bare throw passes the same exception on, so the caller sees the G2P model's own
            // type; the log line adds which word failed.
            throw;
        }
        if (!phonemes) {
            logger_.warning("G2P returned nil for word '" + word + "' \u2014 skipping");
            continue;
        }
        std::string wordPhonemes;
        for (const std::string& phoneme : *phonemes) wordPhonemes += phoneme;
        kept.push_back(std::move(wordPhonemes));
    }
    std::string joined;
    // The space goes before each word but the first, so three words get two separators and none at
    // the ends.
    for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? " " : "") + kept[i];
    if (joined.empty())
        throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for input '" + std::string(trimmed) + "'");
    return joined;
}

} // namespace sonexa
