#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "toolkit/tts/magpie/MagpieLanguageTokenizer.h"
#include "toolkit/shared/text/AppLogger.h"

// Turns text into the text encoder's fixed input: per-language tokenizer (loaded on first use and
// kept), optional inline IPA sections, the end-of-sequence id, at most 256 ids padded to 256.
// Thread rule: every operation locks one mutex; loading a language blocks other calls meanwhile.
namespace sonexa {

struct MagpieTokenizedText {
    std::vector<std::int32_t> paddedIds; // 256 entries: the real ids, then zeros
    std::vector<float> mask;             // 1 at real positions, 0 at padding
    int realLength = 0;
};

class MagpieTokenizer {
public:
    MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId);

    std::shared_ptr<const MagpieLanguageTokenizer> languageTokenizer(MagpieLanguage language);
    MagpieTokenizedText tokenize(const std::string& text, MagpieLanguage language,
                                 const MagpieSynthesisOptions& options);
    MagpieTokenizedText appendEos(std::vector<std::int32_t> ids) const;
    std::shared_ptr<const MagpieLanguageTokenizer> loadLanguageTokenizer(MagpieLanguage language) const;

    std::int32_t eosId() const { return eosId_; }

private:
    AppLogger logger_{"MagpieTokenizer"};
    std::filesystem::path tokenizerDir_;
    std::int32_t eosId_;
    std::mutex mutex_;
    std::map<MagpieLanguage, std::shared_ptr<const MagpieLanguageTokenizer>> cache_;
};

} // namespace sonexa
