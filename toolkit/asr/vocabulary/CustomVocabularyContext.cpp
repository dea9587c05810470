/*
 * Builds a vocabulary context from either a JSON file or a plain list with one term per line. Both
 * readers take the whole file into memory, clean the terms and aliases through sanitizeTermText
 * and drop terms with nothing left; they differ in where weights and thresholds come from.
 * assignCtcTokenIds then makes copies of the terms that carry CTC tokens. loadWithCtcTokens chains
 * these steps for the plain format: models first, then the vocabulary, then the tokenizer from the
 * same model folder.
 */
#include "toolkit/asr/vocabulary/CustomVocabularyContext.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/foundation/Utf8.h"
#include "toolkit/asr/vocabulary/ContextBiasingConstants.h"
#include "toolkit/asr/vocabulary/CtcModels.h"
#include "toolkit/asr/vocabulary/CtcTokenizer.h"
#include "toolkit/asr/vocabulary/VocabularyText.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

namespace {

// An empty file is no error and gives an empty string: load then fails in the JSON parser, while
// loadFromSimpleFormat returns a context without terms.
std::string readWholeFile(const std::filesystem::path& fileURL) {
    std::ifstream in(fileURL, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "Cannot read " + fileURL.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Cannot read " + fileURL.string());
    return buffer.str();
}

bool isValidUtf8(const std::string& bytes) {
    // The position moves only by step.length, so a well-formed step must cover at least one byte
    // or the loop would not end.
    for (std::size_t pos = 0; pos < bytes.size();) {
        const platform::utf8::Step step = platform::utf8::step(bytes, pos);
        if (!step.wellFormed) return false;
        pos += step.length;
    }
    return true;
}

bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U'\u0085' || c == U'\u2028' ||
           c == U'\u2029';
}

// Splits at every line break (CR LF counting as one) and drops empty lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    // The search runs over code points because some breaks take several bytes in UTF-8, such as
    // U+2028, which is E2 80 A8. As an example, "a\r\n\nb" gives "a" and "b".
    const std::u32string scalars = platform::utf8::toScalars(text);
    std::u32string current;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (!isLineBreak(scalars[i])) {
            current += scalars[i];
            continue;
        }
        if (scalars[i] == U'\r' && i + 1 < scalars.size() && scalars[i + 1] == U'\n') ++i;
        if (!current.empty()) lines.push_back(platform::utf8::fromScalars(current));
        current.clear();
    }
    // The last line need not end in a break.
    if (!current.empty()) lines.push_back(platform::utf8::fromScalars(current));
    return lines;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

// Cleans every alias and drops the empty ones; no alias left means no list at all.
std::optional<std::vector<std::string>> cleanedAliases(const std::optional<std::vector<std::string>>& aliases) {
    if (!aliases) return std::nullopt;
    std::vector<std::string> kept;
    for (const std::string& alias : *aliases) {
        // Only the cleaned text is used; warnings about aliases are dropped.
        std::string cleaned = CustomVocabularyContext::sanitizeTermText(alias).first;
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    }
    // A list that is present therefore holds at least one alias, and none of them is empty.
    if (kept.empty()) return std::nullopt;
    return kept;
}

} // namespace

nlohmann::json CustomVocabularyConfig::toJSON() const {
    nlohmann::json json;
    if (alpha) json["alpha"] = *alpha;
    // Written even when there are no terms, because fromJSON requires the key. Absent optional
    // values are left out instead.
    json["terms"] = nlohmann::json::array();
    for (const CustomVocabularyTerm& term : terms) json["terms"].push_back(term.toJSON());
    if (minCtcScore) json["minCtcScore"] = *minCtcScore;
    if (minSimilarity) json["minSimilarity"] = *minSimilarity;
    if (minCombinedConfidence) json["minCombinedConfidence"] = *minCombinedConfidence;
    if (minTermLength) json["minTermLength"] = *minTermLength;
    return json;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "vocabulary is not an object", &json);
    const nlohmann::json& terms = json.at("terms");
    if (!terms.is_array()) throw nlohmann::json::type_error::create(302, "\"terms\" is not an array", &json);
    // An absent key gives no value, but a key that is present with null is refused, since null is
    // not a number.
    auto number = [&](const char* key) -> std::optional<float> {
        const auto found = json.find(key);
        if (found == json.end()) return std::nullopt;
        if (!found->is_number()) throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a number", &json);
        // Converting a double beyond the float range is undefined: such a value is refused.
        const double value = found->get<double>();
        // For example, 1e39 is finite as a double but above the largest float, about 3.4e38, so it
        // is refused; 0.1 passes and is rounded.
        if (!std::isfinite(value) || std::fabs(value) > double(std::numeric_limits<float>::max()))
            throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a 32-bit float", &json);
        return float(value);
    };
    CustomVocabularyConfig config;
    for (const nlohmann::json& term : terms) config.terms.push_back(CustomVocabularyTerm::fromJSON(term));
    config.alpha = number("alpha");
    config.minCtcScore = number("minCtcScore");
    config.minSimilarity = number("minSimilarity");
    config.minCombinedConfidence = number("minCombinedConfidence");
    const auto minTermLength = json.find("minTermLength");
    if (minTermLength != json.end()) {
        // A value written as 3.0 is refused: the parser stores it as a floating-point number, and
        // this test looks at the stored type, not at the value.
        if (!minTermLength->is_number_integer())
            throw nlohmann::json::type_error::create(302, "\"minTermLength\" is not an integer", &json);
        config.minTermLength = minTermLength->get<std::int64_t>();
    }
    return config;
}

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeTermText(const std::string& text) {
    std::vector<std::string> warnings;
    std::string cleaned = text;
    // The later checks look at the cleaned text, so a character removed here raises no second
    // warning. What they find is only reported and stays in the result.
    if (VocabularyText::containsControlOrFormat(text)) {
        warnings.emplace_back("contains control characters");
        cleaned = VocabularyText::keepOnlyPlainSpaces(text);
    }
    if (VocabularyText::foldDiacritics(cleaned) != cleaned)
        warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    if (VocabularyText::containsDecimalDigit(cleaned)) warnings.emplace_back("contains numbers");
    if (VocabularyText::containsUnusualCharacter(cleaned)) warnings.emplace_back("contains unusual characters");
    return {std::move(cleaned), std::move(warnings)};
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& fileURL) {
    const AppLogger logger("CustomVocabulary");
    const CustomVocabularyConfig config = CustomVocabularyConfig::fromJSON(nlohmann::json::parse(readWholeFile(fileURL)));
    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : config.terms) {
        auto [cleaned, warnings] = sanitizeTermText(term.text());
        // The messages quote the term as the file has it, so it can be found there; the context
        // gets the cleaned text.
        if (!warnings.empty()) logger.warning("Term '" + term.text() + "': " + joined(warnings, ", "));
        if (cleaned.empty()) {
            logger.warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        // Only the text and the aliases are cleaned; the weight and both token lists are carried
        // over as read.
        context.terms.emplace_back(std::move(cleaned), term.weight(), cleanedAliases(term.aliases()), term.tokenIds(),
                                   term.ctcTokenIds());
    }
    // Defaults replace only absent values, so an explicit 0 in the file stays 0.
    context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
    context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinCtcScore);
    context.minSimilarity = config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
    context.minCombinedConfidence =
        config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
    context.minTermLength = config.minTermLength.value_or(3);
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& fileURL) {
    const std::string text = readWholeFile(fileURL);
    // Checked before the split, which converts the whole text to code points.
    if (!isValidUtf8(text))
        throw std::system_error(EILSEQ, std::generic_category(), fileURL.string() + " is not valid UTF-8 text");
    // This format has no place for alpha and the thresholds, so they keep the initial values
    // declared in the struct.
    CustomVocabularyContext context;
    for (const std::string& rawLine : splitLines(text)) {
        const std::string line = VocabularyText::trimmed(rawLine);
        // Trimming comes first, so an indented "#" line is a comment too, while a "#" further in,
        // as in "C#", is part of the term.
        if (line.empty() || line.front() == '#') continue;
        std::string termText = line;
        std::optional<std::vector<std::string>> aliases;
        // Only the first colon separates. "anode: a node, , an ode" gives the term "anode" with
        // the aliases "a node" and "an ode"; the blank piece is dropped. Searching by byte works
        // because ':' and ',' never occur inside a multi-byte UTF-8 sequence. A colon at the end
        // of the line gives an empty list, which cleanedAliases turns into no list.
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            termText = VocabularyText::trimmed(line.substr(0, colon));
            std::vector<std::string> pieces;
            std::stringstream rest(line.substr(colon + 1));
            for (std::string piece; std::getline(rest, piece, ',');) {
                piece = VocabularyText::trimmed(piece);
                if (!piece.empty()) pieces.push_back(std::move(piece));
            }
            aliases = std::move(pieces);
        }
        std::string cleaned = sanitizeTermText(termText).first;
        // A line such as ": x", with nothing before the colon, ends here.
        if (cleaned.empty()) continue;
        context.terms.emplace_back(std::move(cleaned), 10.0f, cleanedAliases(aliases));
    }
    return context;
}

std::vector<CustomVocabularyTerm> CustomVocabularyContext::assignCtcTokenIds(
    const std::vector<CustomVocabularyTerm>& terms, const CtcTokenizer& tokenizer) {
    std::vector<CustomVocabularyTerm> out;
    for (const CustomVocabularyTerm& term : terms) {
        std::vector<std::int64_t> ids = tokenizer.encode(term.text());
        if (ids.empty()) continue;
        // The input terms stay as they are: a new term is built for the output, in the same order.
        out.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids));
    }
    return out;
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                         CtcModelVariant variant) {
    // The models are fetched and loaded before the vocabulary is opened, so a wrong path shows up
    // only after that work.
    CtcModels models = CtcModels::load(CtcModels::download(std::nullopt, variant, false), variant);
    CustomVocabularyContext vocabulary = loadFromSimpleFormat(std::filesystem::path(path));
    // CtcTokenizer::load() without a folder would use one fixed directory whatever the variant.
    // This path is the one download uses when no directory is given, so the tokens and the models
    // come from the same variant's folder.
    const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
    vocabulary.terms = assignCtcTokenIds(vocabulary.terms, tokenizer);
    return {std::move(vocabulary), std::move(models)};
}

} // namespace sonexa
