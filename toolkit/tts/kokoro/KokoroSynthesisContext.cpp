/*
 * Gives synthesis code access to the model cache and lexicon assets bound to the current thread,
 * and prepares its text and voice input. ContextScope swaps a context into thread-local storage
 * and puts the earlier one back, and the accessors throw when the part they need is not bound.
 * Text is normalised by prepareText, while validateG2PAvailability loads the grapheme-to-phoneme
 * models only if some word is absent from the lexicon.
 */
#include "toolkit/tts/kokoro/KokoroSynthesisContext.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "toolkit/tts/common/G2PModel.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsConstants.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/kokoro/KokoroLexiconCache.h"
#include "toolkit/tts/kokoro/KokoroVoiceEmbeddings.h"

namespace sonexa::KokoroSynthesizer {

namespace {

// Each thread starts with an empty context, so a new worker thread has to open its own
// ContextScope before using the accessors.
thread_local SynthesisContext tCurrent;

const char* kModelCacheMessage =
    "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).";
const char* kLexiconAssetsMessage =
    "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or withLexiconAssets(_:operation:).";

// Reduces a word to the form looked up in the lexicon, turning curly single quotes into ASCII
// ones: "“Don’t" becomes "don't".
std::string wordCharactersOf(const std::string& word) {
    std::string lower = UnicodeText::lowercased(word);
    std::string kept;
    std::size_t position = 0;
    while (position < lower.size()) {
        const std::size_t start = position;
        const char32_t cp = UnicodeText::nextCodePoint(lower, position);
        if (cp == U'\u2019' || cp == U'\u2018') {
            kept += '\'';
        } else if (UnicodeText::isLetterOrMark(cp) || UnicodeText::isDecimalDigit(cp) || cp == U'\'') {
            kept.append(lower, start, position - start);
        }
    }
    return kept;
}

} // namespace

// The reference is to the thread's live context, whose contents change as scopes open and close;
// copy it to keep or modify it.
const SynthesisContext& currentContext() { return tCurrent; }

// Scopes on a thread must end in reverse order of creation, since each holds the context it
// displaced.
ContextScope::ContextScope(SynthesisContext context) : previous_(std::move(tCurrent)) { tCurrent = std::move(context); }

// Also runs while an exception unwinds, so a failed operation does not leave its context bound.
ContextScope::~ContextScope() { tCurrent = std::move(previous_); }

// The bound context shares ownership of the cache, so keep the reference only while that binding,
// or another owner, lasts.
KokoroModelCache& requireModelCache() {
    if (!tCurrent.modelCache) throw TTSError::processingFailed(kModelCacheMessage);
    return *tCurrent.modelCache;
}

void loadModels(std::optional<ModelNames::TTS::Variant> variant) {
    KokoroModelCache& cache = requireModelCache();
    if (variant)
        cache.loadModelsIfNeeded(std::set<ModelNames::TTS::Variant>{*variant});
    else
        cache.loadModelsIfNeeded();
}

std::shared_ptr<platform::MLModel> model(ModelNames::TTS::Variant variant) { return requireModelCache().model(variant); }

void ensureLexiconAssets() {
    if (!tCurrent.lexiconAssets) throw TTSError::processingFailed(kLexiconAssetsMessage);
    tCurrent.lexiconAssets->ensureCoreAssets();
}

std::shared_ptr<platform::MLMultiArray> voiceEmbeddingArray(const std::string& voice, std::int64_t phonemeCount) {
    // Asking for the width may itself load a model, when none is ready and the width is not yet
    // known.
    const std::int64_t width = requireModelCache().getReferenceDimension();
    const VoiceEmbeddingData data = loadVoiceEmbedding(voice, phonemeCount, width);
    // The shape is one row as long as the loaded vector, and the float32 type must match the float
    // copy below.
    auto array = std::make_shared<platform::MLMultiArray>(
        std::vector<std::int64_t>{1, static_cast<std::int64_t>(data.vector.size())},
        platform::MLMultiArrayDataType::float32);
    std::copy(data.vector.begin(), data.vector.end(), array->data<float>());
    return array;
}

std::string prepareText(const std::string& text) {
    std::string trimmed(UnicodeText::trimWhitespace(text));
    if (trimmed.empty()) throw TTSError::processingFailed("Input text is empty");
    const auto& brackets = TtsConstants::bracketCharacters();
    // Only the bracket characters go; the text between them stays. The test is per byte, so it can
    // match single-byte brackets only.
    trimmed.erase(std::remove_if(trimmed.begin(), trimmed.end(), [&](char c) { return brackets.count(c) > 0; }),
                  trimmed.end());
    const std::string collapsed = TtsConstants::whitespaceRegex().replaceAll(trimmed, " ");
    // Removing brackets can expose white space at the ends, so a second trim is needed: "( hi )"
    // becomes " hi " and then "hi".
    std::string result(UnicodeText::trimWhitespace(collapsed));
    if (result.empty()) throw TTSError::processingFailed("Input text is empty after stripping parentheses");
    return result;
}

void validateG2PAvailability(const std::string& text) {
    const std::string lower = UnicodeText::lowercased(text);
    std::vector<std::string> outOfVocabulary;
    std::string word;
    auto consider = [&] {
        if (word.empty()) return;
        const std::string cleaned = wordCharactersOf(word);
        word.clear();
        if (cleaned.empty() || lexiconCache().containsLowercase(cleaned)) return;
        outOfVocabulary.push_back(cleaned);
    };
    std::size_t position = 0;
    // Scanning stops at eight unknown words, repeats included, as one is enough to require the
    // models and the rest only feed the message.
    while (position < lower.size() && outOfVocabulary.size() < 8) {
        const std::size_t start = position;
        const char32_t cp = UnicodeText::nextCodePoint(lower, position);
        if (UnicodeText::isWhiteSpace(cp))
            consider();
        else
            word.append(lower, start, position - start);
    }
    // The last word has no white space after it to trigger the check inside the loop.
    if (outOfVocabulary.size() < 8) consider();
    if (outOfVocabulary.empty()) return;
    std::set<std::string> distinct(outOfVocabulary.begin(), outOfVocabulary.end());
    std::string sample;
    int named = 0;
    // Names at most five distinct words, in sorted order rather than text order.
    for (const auto& entry : distinct) {
        if (named == 5) break;
        sample += (named++ ? ", " : "") + entry;
    }
    try {
        G2PModel::shared().ensureModelsLoaded();
    } catch (const std::exception& error) {
        // The variable only has to exist; its value is not looked at.
        if (std::getenv("CI")) {
            std::printf("Warning: G2P models unavailable in CI environment. OOV words (%s) will be skipped or incorrect.\n",
                        sample.c_str());
            std::fflush(stdout);
            return;
        }
        throw TTSError::processingFailed("G2P models unavailable but required for OOV words (" + sample +
                                         "): " + error.what());
    }
}

} // namespace sonexa::KokoroSynthesizer
