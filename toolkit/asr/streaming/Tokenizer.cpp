/*
 * Builds an id-to-piece table from a vocabulary with decimal string keys and turns token ids into
 * text through it. The path constructor reads and checks the JSON, then delegates to the map
 * constructor, which fills the id table. Keys that do not parse as ids stay in the string-keyed
 * map but get no entry in the id table, so decoding does not see them.
 */
#include "toolkit/asr/streaming/Tokenizer.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"

namespace sonexa {

namespace {

// "+12", "-3", "7"; nothing else (no spaces, no exponent, within 64 bits).
std::optional<std::int64_t> decimalId(const std::string& key) {
    std::string_view digits = key;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    // Stops an empty key, a bare sign and a second sign ("+-3") before any conversion.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Both tests are needed: a number past 64 bits sets the error, while "12a" converts to 12
    // without one and is caught because the end pointer stops at the "a".
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further than the positive: 2^63 passes with a minus sign and
    // fails without.
    if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
    // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
    if (negative) return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::map<std::string, std::string> readVocabulary(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw std::filesystem::filesystem_error("cannot read the vocabulary", file,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const nlohmann::json json = platform::boundedjson::parse(text);
    if (!json.is_object()) throw std::runtime_error("Vocabulary " + file.string() + " is not a JSON object");
    std::map<std::string, std::string> vocab;
    for (const auto& [key, value] : json.items()) {
        // One value of another type fails the whole load, even under a key that is not an id.
        if (!value.is_string())
            throw std::runtime_error("Vocabulary " + file.string() + " holds a piece that is not a string at key " + key);
        vocab[key] = value.get<std::string>();
    }
    return vocab;
}

} // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabularyFile) : Tokenizer(readVocabulary(vocabularyFile)) {}

Tokenizer::Tokenizer(std::map<std::string, std::string> vocab) : vocab_(std::move(vocab)) {
    // The map is ordered, so of two keys naming one id ("1" and "+1") the later key in byte order wins.
    for (const auto& [key, piece] : vocab_)
        if (const auto id = decimalId(key)) idToToken_[*id] = piece;
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& tokenIds) const { return tokensToText(tokenIds, idToToken_); }

} // namespace sonexa
