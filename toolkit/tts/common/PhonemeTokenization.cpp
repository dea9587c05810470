// Phoneme tokens mapped onto a synthesizer's phoneme vocabulary.

#include <unordered_map>

#include "toolkit/tts/common/TtsTextPreprocessor.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::TtsTextPreprocessor {

// Pairs of an IPA spelling and the symbol to try in its place. Affricates come both with and
// without the tie bar, and the listed diphthongs map to their first vowel alone. Several entries
// map a symbol to itself.
const std::vector<std::pair<std::string, std::string>>& ipaAliasTable() {
    static const std::vector<std::pair<std::string, std::string>> table{
        {"t\u0361\u0283", "\u02A7"}, {"t\u0283", "\u02A7"}, {"d\u0361\u0292", "\u02A4"}, {"d\u0292", "\u02A4"},
        {"\u0283", "\u0283"},        {"\u0292", "\u0292"},  {"\u03B8", "\u03B8"},        {"\u00F0", "\u00F0"},
        {"\u0279", "r"},             {"\u027E", "t"},       {"\u026B", "l"},             {"\u014B", "\u014B"},
        {"\u00E6", "\u00E6"},        {"\u0251", "\u0251"},  {"\u0252", "\u0251"},        {"\u028C", "\u028C"},
        {"\u026A", "\u026A"},        {"i", "i"},            {"\u028A", "\u028A"},        {"u", "u"},
        {"\u0259", "\u0259"},        {"\u025A", "\u025A"},  {"\u025D", "\u025D"},        {"\u025B", "\u025B"},
        {"e", "e"},                  {"o", "o"},            {"\u0254", "\u0254"},        {"e\u026A", "e"},
        {"o\u028A", "o"},            {"a\u026A", "a"},      {"a\u028A", "a"},            {"\u0254\u026A", "\u0254"}};
    return table;
}

namespace {

// Texts compare as canonically equivalent: a lookup tries the text as it is, then its composed form
// against the composed forms of the vocabulary, and answers with the vocabulary's own spelling.
class Vocabulary {
public:
    explicit Vocabulary(const std::unordered_set<std::string>& members) : members_(members) {}

    // Returns a pointer into the caller's set, or null when neither form matches, so the set must
    // outlive this object and stay unmodified while the pointers are in use.
    const std::string* find(const std::string& text) {
        if (const auto found = members_.find(text); found != members_.end()) return &*found;
        // The composed index is built only at the first exact miss, so input that matches directly
        // never pays for normalizing the whole vocabulary. When two members share a composed form,
        // emplace keeps the first one met.
        if (!composed_) {
            composed_.emplace();
            for (const auto& member : members_) composed_->emplace(UnicodeText::nfc(member), &member);
        }
        const auto found = composed_->find(UnicodeText::nfc(text));
        return found == composed_->end() ? nullptr : found->second;
    }

private:
    const std::unordered_set<std::string>& members_;
    std::optional<std::unordered_map<std::string, const std::string*>> composed_;
};

// Keys are composed once on first use and the query is composed the same way, so a decomposed
// token still finds its entry. The replacement comes back as the table spells it; the caller must
// still look it up in the vocabulary.
const std::string* alias(const std::string& text) {
    static const std::unordered_map<std::string, std::string> byKey = [] {
        std::unordered_map<std::string, std::string> made;
        for (const auto& [key, value] : ipaAliasTable()) made.emplace(UnicodeText::nfc(key), value);
        return made;
    }();
    const auto found = byKey.find(UnicodeText::nfc(text));
    return found == byKey.end() ? nullptr : &found->second;
}

} // namespace

// Walks left to right, trying the token itself, then the token joined with its successor, then the
// alias of that pair, then the alias of the token. With only ʧ in the vocabulary, the tokens t and
// ʃ miss singly and joined, but the pair's alias yields one ʧ. If t is a member, it is emitted
// alone and no pair is tried.
std::vector<std::string> tokenizePhonemes(const std::vector<std::string>& tokens,
                                          const std::unordered_set<std::string>& vocabulary) {
    std::vector<std::string> out;
    if (tokens.empty() || vocabulary.empty()) return out;
    Vocabulary known(vocabulary);
    const std::size_t n = tokens.size();
    std::size_t i = 0;
    while (i < n) {
        const std::string& t = tokens[i];
        if (const std::string* member = known.find(t)) {
            out.push_back(*member);
            ++i;
            continue;
        }
        if (i + 1 < n) {
            const std::string pair = t + tokens[i + 1];
            if (const std::string* member = known.find(pair)) {
                out.push_back(*member);
                i += 2;
                continue;
            }
            if (const std::string* replacement = alias(pair)) {
                if (const std::string* member = known.find(*replacement)) {
                    out.push_back(*member);
                    i += 2;
                    continue;
                }
            }
        }
        // Last resort, as when ɫ becomes l. A token with no usable alias is dropped without a
        // trace in the output, and the index advances either way, so the loop ends.
        if (const std::string* replacement = alias(t)) {
            if (const std::string* member = known.find(*replacement)) out.push_back(*member);
        }
        ++i;
    }
    return out;
}

} // namespace sonexa::TtsTextPreprocessor
