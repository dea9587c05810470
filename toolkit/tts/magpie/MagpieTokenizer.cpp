/*
 * Text becomes ids in two stages: a tokenizer chosen by language encodes it, in one piece or
 * segment by segment when inline IPA is allowed, and the ids are then closed with the end id,
 * checked against the length limit and padded. Language tokenizers are loaded on first request and
 * shared through a cache guarded by the mutex; the encoding itself runs after that lock is
 * released.
 */
#include "toolkit/tts/magpie/MagpieTokenizer.h"

#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/magpie/MagpieCharTokenizer.h"
#include "toolkit/tts/magpie/MagpieIpaOverride.h"
#include "toolkit/tts/magpie/MagpieMandarinTokenizer.h"
#include "toolkit/tts/magpie/MagpiePhonemeTokenizer.h"

namespace sonexa {

MagpieTokenizer::MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId)
    : tokenizerDir_(std::move(tokenizerDir)), eosId_(eosId) {}

std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::loadLanguageTokenizer(MagpieLanguage language) const {
    // French and Hindi share the character tokenizer, Mandarin has its own, and every language not
    // named here falls to the phoneme tokenizer.
    switch (language) {
    case MagpieLanguage::french:
    case MagpieLanguage::hindi:
        return std::make_shared<MagpieCharTokenizer>(MagpieCharTokenizer::load(language, tokenizerDir_));
    case MagpieLanguage::mandarin:
        return std::make_shared<MagpieMandarinTokenizer>(MagpieMandarinTokenizer::load(tokenizerDir_));
    default:
        return std::make_shared<MagpiePhonemeTokenizer>(MagpiePhonemeTokenizer::load(language, tokenizerDir_));
    }
}

std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::languageTokenizer(MagpieLanguage language) {
    // The lock is held through the load, so two callers asking for the same language at once
    // cannot load it twice.
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(language); it != cache_.end()) return it->second;
    auto loaded = loadLanguageTokenizer(language); // a failure caches nothing, so the next call retries
    cache_[language] = loaded;
    return loaded;
}

MagpieTokenizedText MagpieTokenizer::tokenize(const std::string& text, MagpieLanguage language,
                                              const MagpieSynthesisOptions& options) {
    const auto tokenizer = languageTokenizer(language);
    std::vector<std::int32_t> ids;
    if (options.allowIpaOverride) {
        // The ids of all segments are joined first, so appendEos runs once and the length limit
        // applies to the whole text.
        for (const auto& segment : MagpieIpaOverride::parse(text)) {
            const auto part = segment.kind == MagpieIpaOverride::Segment::Kind::text ? tokenizer->encode(segment.text)
                                                                                      : tokenizer->encodeIpa(segment.tokens);
            ids.insert(ids.end(), part.begin(), part.end());
        }
    } else {
        ids = tokenizer->encode(text);
    }
    return appendEos(std::move(ids));
}

MagpieTokenizedText MagpieTokenizer::appendEos(std::vector<std::int32_t> ids) const {
    const int maxLength = MagpieConstants::maxTextLength;
    // Ids that already end in the end id get no second one, and empty input still yields one real
    // position. The limit counts the end id too: with 256 places, 255 other ids fit and 256 are
    // refused.
    if (ids.empty() || ids.back() != eosId_) ids.push_back(eosId_);
    const int count = int(ids.size());
    if (count > maxLength) throw MagpieError::textTooLong(count, maxLength);
    MagpieTokenizedText result;
    result.paddedIds.assign(std::size_t(maxLength), 0);
    result.mask.assign(std::size_t(maxLength), 0.0f);
    for (int i = 0; i < count; ++i) {
        result.paddedIds[std::size_t(i)] = ids[std::size_t(i)];
        result.mask[std::size_t(i)] = 1.0f;
    }
    result.realLength = count;
    return result;
}

} // namespace sonexa
