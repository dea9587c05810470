/*
 * Rewrites Chinese text for speech: line feeds, brackets and blanks next to Chinese characters are
 * dropped, digits become Chinese numerals, and stops, spaced hyphens and closing commas get
 * replacement punctuation. normalize runs the steps in a fixed order, each on the result of the
 * one before, and some steps rely on that order. isOnlyPunctuation and containsChinese are
 * separate tests that normalize does not use.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3ChineseNormalizer.h"

#include "toolkit/tts/common/UnicodeText.h"

#include <unicode/uchar.h>

#include <array>
#include <vector>

namespace sonexa::CosyVoice3ChineseNormalizer {
namespace {

// `from` must not be empty: an empty match would not move `start` forward and the loop would not
// end. Replaced text is not searched again.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

bool isAsciiCharacter(std::string_view character) {
    return (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80) || character == "\r\n";
}

bool isTrailingComma(std::string_view character) {
    return character == "\xEF\xBC\x8C" || character == "," || character == "\xE3\x80\x81";
}

} // namespace

// Empty text gives true. A line feed is in none of the accepted categories and gives false.
bool isOnlyPunctuation(std::string_view text) {
    for (char32_t c : UnicodeText::codePoints(text)) {
        const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
        if ((mask & (U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK)) != 0 || c == U'\t') continue;
        return false;
    }
    return true;
}

bool containsChinese(std::string_view text) {
    for (char32_t c : UnicodeText::codePoints(text))
        if (c >= 0x4E00 && c <= 0x9FFF) return true;
    return false;
}

std::string replaceCharacters(std::string_view text) {
    static constexpr std::array<const char*, 10> numerals = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    std::string out;
    out.reserve(text.size());
    for (const auto& span : UnicodeText::characterSpans(text)) {
        const auto character = span.of(text);
        // Digits are read singly, so "25" becomes "二五". The size test leaves a digit with a
        // combining mark as it is.
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9')
            out += numerals[static_cast<std::size_t>(character[0] - '0')];
        else
            out.append(character);
    }
    return out;
}

std::string removeBlanks(std::string_view text) {
    const auto spans = UnicodeText::characterSpans(text);
    std::string out;
    out.reserve(text.size());
    const auto asciiNonBlank = [&](std::size_t i, bool exists) {
        if (!exists) return false;
        const auto c = spans[i].of(text);
        return c != " " && isAsciiCharacter(c);
    };
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto character = spans[i].of(text);
        if (character != " ") {
            out.append(character);
            continue;
        }
        // The second argument keeps `i - 1`, which wraps round at zero, from being used as an
        // index. The blank in "GPU A" stays, the one in "GPU 卡" goes.
        if (asciiNonBlank(i - 1, i > 0) && asciiNonBlank(i + 1, i + 1 < spans.size())) out += ' ';
    }
    return out;
}

std::string removeBrackets(std::string_view text) {
    std::string out(text);
    for (const char* bracket : {"\xEF\xBC\x88", "\xEF\xBC\x89", "\xE3\x80\x90", "\xE3\x80\x91", "`"})
        out = replaceAll(out, bracket, "");
    return replaceAll(out, "\xE2\x80\x94\xE2\x80\x94", " ");
}

std::string replaceTrailingCommas(std::string_view text) {
    const auto spans = UnicodeText::characterSpans(text);
    if (spans.empty() || !isTrailingComma(spans.back().of(text))) return std::string(text);
    // Counts back over the whole run, so several commas at the end give one closing mark, and text
    // of commas alone becomes just that mark.
    std::size_t runStart = spans.size();
    while (runStart > 0 && isTrailingComma(spans[runStart - 1].of(text))) --runStart;
    const std::size_t cut = runStart == spans.size() ? text.size() : spans[runStart].begin;
    return std::string(text.substr(0, cut)) + "\xE3\x80\x82";
}

std::string normalize(std::string_view text) {
    // Comes before trimming, which stops at a line feed: in " \n 好" the second space would
    // otherwise survive the trim.
    std::string out = replaceAll(text, "\n", "");
    out = std::string(UnicodeText::trimSpacesAndTabs(out));
    out = replaceAll(out, "\xC2\xB2", "平方");
    out = replaceAll(out, "\xC2\xB3", "立方");
    out = replaceCharacters(out);
    out = replaceAll(out, ".", "\xE3\x80\x82");
    // The pattern needs its blanks, so it comes before removeBlanks, which would take both from "好
    // - 坏".
    out = replaceAll(out, " - ", "\xEF\xBC\x8C");
    out = removeBlanks(out);
    out = removeBrackets(out);
    // Comes last because removing a bracket can leave a comma at the end.
    return replaceTrailingCommas(out);
}

} // namespace sonexa::CosyVoice3ChineseNormalizer
