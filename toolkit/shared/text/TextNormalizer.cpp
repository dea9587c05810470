/*
 * Binds a set of C functions by name at construction and passes text through them, falling back to
 * the input whenever a function or its result is absent. The normalizing calls first run
 * preprocess, then callNative picks the most specific function available, copies its result and
 * releases the native buffer; normalizeRaw skips the preprocessing. Rule calls go directly to the
 * library and change its state, not this object's, so instances bound to the same functions share
 * their rules.
 */
#include "toolkit/shared/text/TextNormalizer.h"

#include <vector>

#include <dlfcn.h>
#include <unicode/unistr.h>

#include "platform/foundation/Utf8.h"

namespace sonexa {

namespace {

// Uses ICU so that letters beyond ASCII are lowered too, following ICU's default locale.
std::string lowercased(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

TextNormalizer::SymbolLookup processScope() {
    // The process scope is never closed: the functions stay valid for the life of the process.
    void* handle = dlopen(nullptr, RTLD_NOW);
    // A failed dlopen yields a lookup that finds nothing, which leaves the normalizer in
    // pass-through mode instead of failing construction.
    if (!handle) return [](const char*) -> void* { return nullptr; };
    return [handle](const char* name) { return dlsym(handle, name); };
}

// Nothing checks the symbol's real signature, so F must match the C declaration exactly. A null
// symbol stays null.
template <typename F>
F as(void* symbol) {
    return reinterpret_cast<F>(symbol);
}

} // namespace

TextNormalizer::TextNormalizer() { loadNativeLibrary(processScope()); }

TextNormalizer::TextNormalizer(const SymbolLookup& lookup) { loadNativeLibrary(lookup); }

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

const std::set<std::string>& TextNormalizer::punctuationWords() {
    static const std::set<std::string> words{"period", "dash", "colon", "pipe", "slash",
                                             "dot",    "plus", "hash",  "percent"};
    return words;
}

void TextNormalizer::loadNativeLibrary(const SymbolLookup& lookup) {
    auto normalize = as<NormalizeFn>(lookup("nemo_normalize"));
    auto freeString = as<FreeStringFn>(lookup("nemo_free_string"));
    auto version = as<VersionFn>(lookup("nemo_version"));
    // These three functions are required together. The members are assigned only after this test,
    // so a partial library leaves every pointer null.
    if (!normalize || !freeString || !version) {
        isNativeAvailable_ = false;
        return;
    }
    nemoNormalize_ = normalize;
    nemoFreeString_ = freeString;
    nemoVersion_ = version;
    // The remaining functions are optional; each may stay null and is tested where it is called.
    nemoNormalizeSentence_ = as<NormalizeFn>(lookup("nemo_normalize_sentence"));
    nemoNormalizeSentenceMaxSpan_ = as<NormalizeMaxSpanFn>(lookup("nemo_normalize_sentence_with_max_span"));
    nemoAddRule_ = as<AddRuleFn>(lookup("nemo_add_rule"));
    nemoRemoveRule_ = as<RemoveRuleFn>(lookup("nemo_remove_rule"));
    nemoClearRules_ = as<ClearRulesFn>(lookup("nemo_clear_rules"));
    nemoRuleCount_ = as<RuleCountFn>(lookup("nemo_rule_count"));
    isNativeAvailable_ = true;
}

// Tries the span-limited function, then the sentence function, then the plain one. A request with
// a span thus still works, without its limit, on a library that lacks the first function.
std::string TextNormalizer::callNative(const std::string& text, bool withSentence,
                                       std::optional<std::uint32_t> maxSpan) const {
    // Without the release function no result could be given back. The pointer is null exactly when
    // loading failed, which also covers normalizeRaw, as it makes no availability check of its
    // own.
    if (!nemoFreeString_) return text;
    char* result = nullptr;
    if (maxSpan && nemoNormalizeSentenceMaxSpan_) {
        result = nemoNormalizeSentenceMaxSpan_(text.c_str(), *maxSpan);
    } else if (withSentence && nemoNormalizeSentence_) {
        result = nemoNormalizeSentence_(text.c_str());
    } else if (isNativeAvailable_ && nemoNormalize_) {
        result = nemoNormalize_(text.c_str());
    } else {
        return text;
    }
    if (!result) return text;
    // The copy must be made before the release, because the native buffer is invalid afterwards.
    std::string decoded = platform::utf8::decodeLossy(result);
    nemoFreeString_(result);
    return decoded;
}

std::string TextNormalizer::preprocess(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // Runs once more when start equals the size, then ends because start moves past it. For "five
    // period" the second space gives an empty range that is skipped, leaving "five" and "period".
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    bool spoken = false;
    // Whole pieces are compared without regard to case: "Period" matches, "period," with its comma
    // does not.
    for (const std::string& piece : pieces)
        if (punctuationWords().count(lowercased(piece))) spoken = true;
    // Returning the original keeps repeated, leading and trailing spaces that joining the pieces
    // would lose.
    if (!spoken) return text;
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += ' ';
        joined += pieces[i];
    }
    return joined;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    if (!isNativeAvailable_) return text;
    return callNative(preprocess(text), true, std::nullopt);
}

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t maxSpan) const {
    if (!isNativeAvailable_) return text;
    return callNative(preprocess(text), true, maxSpan);
}

std::string TextNormalizer::normalizeRaw(const std::string& text) const {
    // Sends the text as it is to the plain function, without collapsing spaces or using the
    // sentence variants.
    return callNative(text, false, std::nullopt);
}

ASRResult TextNormalizer::normalizeResult(const ASRResult& result) const {
    const std::string normalized =
        isNativeAvailable_ ? callNative(preprocess(result.text), true, std::nullopt) : result.text;
    // Unchanged text returns the result whole, including its performance metrics; only a changed
    // text goes back without them.
    if (normalized == result.text) return result;
    ASRResult out = result;
    out.text = normalized;
    out.performanceMetrics.reset();
    return out;
}

// Does nothing when the library offers no rule support, and the caller is not told.
void TextNormalizer::addRule(const std::string& first, const std::string& second) const {
    if (nemoAddRule_) nemoAddRule_(first.c_str(), second.c_str());
}

bool TextNormalizer::removeRule(const std::string& name) const {
    // False means either that the native call returned zero or that the function is absent.
    return nemoRemoveRule_ ? nemoRemoveRule_(name.c_str()) != 0 : false;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_) nemoClearRules_();
}

std::int64_t TextNormalizer::ruleCount() const { return nemoRuleCount_ ? std::int64_t{nemoRuleCount_()} : 0; }

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
    // Unlike a normalized text, this const string is not handed to nemoFreeString_; it is only
    // read and copied.
    const char* text = nemoVersion_();
    if (!text) return std::nullopt;
    return platform::utf8::decodeLossy(text);
}

} // namespace sonexa
