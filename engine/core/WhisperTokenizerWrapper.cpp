#include "engine/core/WhisperTokenizerWrapper.h"

#include "engine/core/Constants.h"
#include "engine/core/LanguageRecognizer.h"
#include "engine/core/Utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>

namespace auralex {

namespace {

// Languages written without spaces between words.
constexpr std::array<std::string_view, 6> kCharacterSplitLanguages = {"zh", "ja", "th", "lo", "my", "yue"};

bool isHorizontalWhitespace(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// A piece that is one punctuation mark, apart from surrounding spaces and tabs.
bool isLonePunctuation(const std::string& piece) {
    std::u32string scalars = utf8::toScalars(piece);
    auto first = std::find_if_not(scalars.begin(), scalars.end(), isHorizontalWhitespace);
    auto last = std::find_if_not(scalars.rbegin(), std::make_reverse_iterator(first), isHorizontalWhitespace).base();
    return last - first == 1 && (U_GET_GC_MASK(static_cast<UChar32>(*first)) & U_GC_P_MASK);
}

std::optional<size_t> firstReplacement(const std::vector<std::string>& characters) {
    const auto it = std::find(characters.begin(), characters.end(), utf8::replacementText);
    if (it == characters.end()) return std::nullopt;
    return static_cast<size_t>(it - characters.begin());
}

} // namespace

WhisperTokenizerWrapper::WhisperTokenizerWrapper(std::shared_ptr<const Tokenizer> tokenizer,
                                                 std::optional<std::filesystem::path> tokenizerFolder)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(tokenizerFolder)) {
    auto idOf = [this](std::string_view text) { return tokenizer_->convertTokenToId(text); };
    auto idOr = [&idOf](std::string_view text, int64_t fallback) { return idOf(text).value_or(fallback); };
    // Vocabularies name the no-speech marker differently: "<|nocaptions|>" in the English-only
    // and the older multilingual ones, "<|nospeech|>" from large-v3 on.
    const int64_t noSpeech = idOf("<|nospeech|>").value_or(idOr("<|nocaptions|>", 50362));
    // Many published tokenizers list no timestamp tokens at all; the timestamps then follow
    // "<|notimestamps|>" directly, which is where the model's own vocabulary puts "<|0.00|>".
    const std::optional<int64_t> noTimestamps = idOf("<|notimestamps|>");
    const int64_t firstTimestamp = idOf("<|0.00|>").value_or(noTimestamps ? *noTimestamps + 1 : 50364);
    specialTokens_ = SpecialTokens{
        idOr("<|endoftext|>", 50257),
        idOr("<|en|>", 50259),
        noSpeech,
        noTimestamps.value_or(50363),
        idOr("<|endoftext|>", 50257),
        idOr("<|startofprev|>", 50361),
        idOr("<|startoftranscript|>", 50258),
        firstTimestamp,
        idOr("<|transcribe|>", 50359),
        idOr("<|translate|>", 50358),
        idOr(" ", 220),
    };
    for (const auto& entry : Constants::languageTable()) {
        const auto id = tokenizer_->convertTokenToId("<|" + entry.second + "|>");
        if (id && *id > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*id);
    }
}

std::vector<int64_t> WhisperTokenizerWrapper::encode(std::string_view text) const { return tokenizer_->encode(text); }

std::string WhisperTokenizerWrapper::decode(const std::vector<int64_t>& tokens) const {
    return tokenizer_->decode(tokens);
}

std::optional<int64_t> WhisperTokenizerWrapper::tokenToId(std::string_view token) const {
    return tokenizer_->convertTokenToId(token);
}

std::optional<std::string> WhisperTokenizerWrapper::idToToken(int64_t id) const {
    return tokenizer_->convertIdToToken(id);
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(const std::vector<int64_t>& tokenIds) const {
    std::vector<int64_t> textIds;
    std::copy_if(tokenIds.begin(), tokenIds.end(), std::back_inserter(textIds),
                 [this](int64_t id) { return id < specialTokens_.specialTokenBegin; });
    const auto language = LanguageRecognizer::dominantLanguage(decode(textIds));
    const bool byCharacters =
        language && std::find(kCharacterSplitLanguages.begin(), kCharacterSplitLanguages.end(), *language) !=
                        kCharacterSplitLanguages.end();
    return byCharacters ? splitByCharacters(tokenIds) : splitBySpaces(tokenIds);
}

WordTokens WhisperTokenizerWrapper::splitByCharacters(const std::vector<int64_t>& tokenIds) const {
    WordTokens result;
    if (tokenIds.empty()) return result;
    const std::vector<std::string> fullText = utf8::characters(decode(tokenIds));

    size_t consumed = 0;
    std::vector<int64_t> group;
    for (int64_t id : tokenIds) {
        group.push_back(id);
        const std::string piece = decode(group);
        const std::vector<std::string> pieceCharacters = utf8::characters(piece);
        const auto replacement = firstReplacement(pieceCharacters);
        // A replacement character that the full text holds at the same place is part
        // of the text itself, not an unfinished byte sequence. The full text's own last
        // character is the exception: an unfinished tail decodes to U+FFFD there too,
        // and counting it as text would keep a half character the next tokens may finish.
        const size_t position = replacement ? consumed + *replacement : 0;
        const bool complete = !replacement || (position + 1 < fullText.size() &&
                                               fullText[position] == utf8::replacementText);
        if (!complete) continue;
        result.first.push_back(piece);
        result.second.push_back(std::move(group));
        consumed += pieceCharacters.size();
        group.clear();
    }
    return result;
}

WordTokens WhisperTokenizerWrapper::splitBySpaces(const std::vector<int64_t>& tokenIds) const {
    const WordTokens pieces = splitByCharacters(tokenIds);
    WordTokens result;
    if (pieces.first.empty() || pieces.second.empty()) return result;
    for (size_t i = 0; i < pieces.first.size() && i < pieces.second.size(); ++i) {
        const std::string& piece = pieces.first[i];
        const std::vector<int64_t>& group = pieces.second[i];
        const bool special = group.front() >= specialTokens_.specialTokenBegin;
        const bool withSpace = !piece.empty() && piece.front() == ' ';
        if (special || withSpace || isLonePunctuation(piece) || result.first.empty()) {
            result.first.push_back(piece);
            result.second.push_back(group);
        } else {
            result.first.back() += piece;
            result.second.back().insert(result.second.back().end(), group.begin(), group.end());
        }
    }
    return result;
}

} // namespace auralex
