#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace auralex {

struct ModelSupportConfig;

// The engine's fixed values. The tables are built once, on first use, and are
// safe to read from any thread.
struct Constants {
    Constants() = delete;

    // Token positions of the text decoder's caches and masks, and so the longest sample a window
    // may ask for.
    static constexpr int64_t maxTokenContext = 224;
    // A step writes its token at position t and opens position t + 1 for the next one, so a decode
    // holds one token fewer than the cache has positions (prompt included).
    static constexpr int64_t maxDecodedTokenCount = maxTokenContext - 1;
    static constexpr int64_t defaultSampleLength = maxTokenContext;
    static constexpr std::string_view fallbackLanguageCode = "en";
    static constexpr int64_t audioReadBlockFrames = 1'323'000;
    static constexpr int64_t fallbackWindowSampleCount = 480'000;
    // Opening marks: " ' “ ¡ ¿ ( [ { -
    static constexpr std::string_view leadingPunctuation = "\"'\u201C\u00A1\u00BF([{-";
    // Closing marks: " ' . 。 , ， ! ！ ? ？ : ： ” ) ] } 、
    static constexpr std::string_view trailingPunctuation =
        "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";
    static constexpr std::string_view modelSupportConfigFileName = "config.json";
    static constexpr std::string_view modelHubEndpoint = "https://huggingface.co";

    // Language name -> code; 112 names for 100 codes.
    static const std::map<std::string, std::string>& languageTable();
    static const std::set<std::string>& languageCodes();
    // The characters that enclose a special token's text: '<', '|', '>'.
    static const std::set<char32_t>& specialTokenDelimiters();
    // "<|en|>" -> "en": strips the delimiter characters from both ends.
    static std::string trimmingSpecialTokenDelimiters(std::string_view tokenText);

    // The built-in model-support table and the model names it lists.
    static const ModelSupportConfig& fallbackModelSupportConfig();
    static const std::vector<std::string>& fallbackModelNames();
};

} // namespace auralex
