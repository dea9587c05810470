#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "toolkit/shared/ml/ASRResult.h"
#include "toolkit/shared/text/LogSink.h"

namespace sonexa {

// Turns spoken forms into written forms through an optional native library that is looked up
// by symbol name at run time; without it every text passes through unchanged.
// Thread rule: immutable after construction; usable from any thread.
class TextNormalizer {
public:
    using NormalizeFn = char* (*)(const char*);
    using NormalizeMaxSpanFn = char* (*)(const char*, std::uint32_t);
    using FreeStringFn = void (*)(char*);
    using AddRuleFn = void (*)(const char*, const char*);
    using RemoveRuleFn = std::int32_t (*)(const char*);
    using ClearRulesFn = void (*)();
    using RuleCountFn = std::uint32_t (*)();
    using VersionFn = const char* (*)();

    // Finds a symbol by name, or returns nullptr.
    using SymbolLookup = std::function<void*(const char* name)>;

    // Looks the functions up in the running process's own symbol scope.
    TextNormalizer();
    // Looks the functions up through the given lookup (a library handle in tests).
    explicit TextNormalizer(const SymbolLookup& lookup);

    static TextNormalizer& shared();
    static const std::set<std::string>& punctuationWords();

    bool isNativeAvailable() const { return isNativeAvailable_; }
    std::string normalize(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, std::uint32_t maxSpan) const;
    std::string normalizeRaw(const std::string& text) const;
    ASRResult normalizeResult(const ASRResult& result) const;
    void addRule(const std::string& first, const std::string& second) const;
    bool removeRule(const std::string& name) const;
    void clearRules() const;
    std::int64_t ruleCount() const;
    std::optional<std::string> version() const;

    // Collapses spaces only when a punctuation word is spoken; otherwise the text is untouched.
    static std::string preprocess(const std::string& text);

private:
    void loadNativeLibrary(const SymbolLookup& lookup);
    std::string callNative(const std::string& text, bool withSentence, std::optional<std::uint32_t> maxSpan) const;

    OSLogger logger_{"Sonexa", "ITN"};
    bool isNativeAvailable_ = false;
    NormalizeFn nemoNormalize_ = nullptr;
    NormalizeFn nemoNormalizeSentence_ = nullptr;
    NormalizeMaxSpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
    FreeStringFn nemoFreeString_ = nullptr;
    AddRuleFn nemoAddRule_ = nullptr;
    RemoveRuleFn nemoRemoveRule_ = nullptr;
    ClearRulesFn nemoClearRules_ = nullptr;
    RuleCountFn nemoRuleCount_ = nullptr;
    VersionFn nemoVersion_ = nullptr;
};

} // namespace sonexa
