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

    static constexpr int64_t defaultSampleLength = 224;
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
