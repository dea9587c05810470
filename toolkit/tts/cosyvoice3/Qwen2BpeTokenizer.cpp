/*
 * Converts text to token ids by byte-level pair merging. encode() first cuts out special tokens,
 * then sends the stretches between them through a regex split, a byte-to-character mapping and the
 * merge loop, and looks up the resulting symbols in the vocabulary. load() reads the vocabulary
 * and merge list from a directory and hands them to the constructor, which builds the rank table
 * and both patterns. The encoding methods are const and only read that state.
 */
#include "toolkit/tts/cosyvoice3/Qwen2BpeTokenizer.h"

#include "toolkit/tts/common/Regex.h"
#include "toolkit/tts/common/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>

namespace sonexa {
namespace {

// Gives each byte its own visible character, so that merge rules and vocabulary keys can be plain
// text without spaces or control codes. Printable bytes keep their value; the others take 256
// upward in byte order, so byte 0 maps to 256, space (32) to 288 and byte 127 to 289.
const std::array<char32_t, 256>& byteAlphabet() {
    // A function-local static: initialised once, thread-safe.
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        char32_t shifted = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            t[static_cast<std::size_t>(b)] = printable ? static_cast<char32_t>(b) : 256 + shifted++;
        }
        return t;
    }();
    return table;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace

const char* Qwen2BpeTokenizer::pretokenizePattern() {
    // The order of alternatives matters. Digits match one at a time, so "2024" gives four pieces,
    // and a word takes one preceding space with it. The lookahead leaves the last space of a run
    // to the next word: "a  b" splits into "a", " " and " b".
    return R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
}

char32_t Qwen2BpeTokenizer::byteToUnicode(std::uint8_t byte) { return byteAlphabet()[byte]; }

std::string Qwen2BpeTokenizer::byteEncode(std::string_view bytes) {
    std::string out;
    for (char c : bytes) UnicodeText::appendCodePoint(out, byteToUnicode(static_cast<std::uint8_t>(c)));
    return out;
}

// Reads one "left right" pair per line and keeps file order, which the constructor turns into
// merge priority. Lines without two parts are skipped.
std::vector<std::pair<std::string, std::string>> Qwen2BpeTokenizer::parseMerges(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    bool firstNonEmpty = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            if (end == text.size()) break;
            continue;
        }
        // Only the first non-empty line can be a header; a later line starting with '#' is a real
        // merge of that character.
        const bool header = firstNonEmpty && line.front() == '#';
        firstNonEmpty = false;
        if (header) continue;
        const std::size_t lead = line.find_first_not_of(' ');
        if (lead == std::string_view::npos) continue;
        // Leading spaces are passed over and the split is at the first space after the left part,
        // so " a b" gives "a" and "b".
        const std::size_t space = line.find(' ', lead);
        if (space == std::string_view::npos) continue;
        const std::string_view left = line.substr(lead, space - lead);
        const std::string_view right = line.substr(space + 1);
        if (left.empty() || right.empty()) continue;
        pairs.emplace_back(std::string(left), std::string(right));
        if (end == text.size()) break;
    }
    return pairs;
}

std::unique_ptr<Qwen2BpeTokenizer> Qwen2BpeTokenizer::load(const std::filesystem::path& directory,
                                                           std::map<std::string, std::int32_t> specialTokens) {
    const auto vocabPath = directory / "vocab.json";
    const auto mergesPath = directory / "merges.txt";
    if (!std::filesystem::exists(vocabPath)) throw Error::fileNotFound(vocabPath);
    if (!std::filesystem::exists(mergesPath)) throw Error::fileNotFound(mergesPath);

    const auto json = nlohmann::json::parse(readFile(vocabPath));
    if (!json.is_object()) throw Error::invalidJSON("vocab.json is not {String: Int}");
    std::unordered_map<std::string, std::int32_t> vocab;
    vocab.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        // Fractions and other types fail the whole file, unlike the special tokens file, where
        // unusable entries are skipped.
        if (!value.is_number_integer()) throw Error::invalidJSON("vocab.json is not {String: Int}");
        // An id past int32 cannot be represented: refuse the file rather than wrap the id.
        if (value.is_number_unsigned() ? value.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()
                                       : (value.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max() ||
                                          value.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min()))
            throw Error::invalidJSON("vocab.json is not {String: Int}");
        vocab.emplace(key, static_cast<std::int32_t>(value.get<std::int64_t>()));
    }
    return std::make_unique<Qwen2BpeTokenizer>(std::move(vocab), parseMerges(readFile(mergesPath)),
                                               std::move(specialTokens));
}

Qwen2BpeTokenizer::Qwen2BpeTokenizer(std::unordered_map<std::string, std::int32_t> vocab,
                                     const std::vector<std::pair<std::string, std::string>>& merges,
                                     std::map<std::string, std::int32_t> specialTokens)
    : vocab_(std::move(vocab)), specialTokens_(std::move(specialTokens)) {
    // The rank is the position in the list, and a lower rank merges first. A pair listed twice
    // keeps its later position. The space is an unambiguous separator because byteEncode() never
    // emits one.
    for (std::size_t i = 0; i < merges.size(); ++i) mergeRanks_[merges[i].first + " " + merges[i].second] = i;
    // Without special tokens the pattern stays null, which encode() tests for; an empty
    // alternation would match everywhere.
    if (!specialTokens_.empty()) {
        std::vector<std::string> keys;
        for (const auto& entry : specialTokens_) keys.push_back(entry.first);
        // Longer keys go first because the alternation takes the first branch that fits: with
        // "<a>" ahead of "<a>b", the longer token would never match. Ties keep the map's order.
        std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
            return UnicodeText::characters(a).size() > UnicodeText::characters(b).size();
        });
        std::string alternation;
        for (const auto& key : keys) {
            if (!alternation.empty()) alternation += '|';
            // Escaping is required, since tokens such as "<|endofprompt|>" contain '|', which
            // would otherwise split the key into separate branches.
            alternation += Regex::escapedPattern(key);
        }
        specialPattern_ = std::make_unique<Regex>(alternation);
    }
    try {
        pretokenizeRegex_ = std::make_unique<Regex>(pretokenizePattern());
    } catch (const std::logic_error&) {
        throw Error::regexCompileFailed();
    }
}

Qwen2BpeTokenizer::~Qwen2BpeTokenizer() = default;

std::vector<std::string> Qwen2BpeTokenizer::pretokenize(std::string_view text) const {
    std::vector<std::string> pieces;
    pretokenizeRegex_->forEachMatch(text, [&](const Regex::Match& match) {
        if (match.end > match.begin) pieces.emplace_back(match.text(text));
        return true;
    });
    return pieces;
}

// Repeatedly merges the adjacent pair with the lowest rank until no listed pair remains. With "l
// o" at rank 0 and "lo w" at rank 1, "low" goes from l, o, w to lo, w and then to low.
std::vector<std::string> Qwen2BpeTokenizer::bpe(const std::string& encoded) const {
    std::vector<std::string> symbols = UnicodeText::codePointTexts(encoded);
    while (symbols.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = mergeRanks_.find(symbols[i] + " " + symbols[i + 1]);
            if (it != mergeRanks_.end() && it->second < bestRank) {
                bestRank = it->second;
                bestAt = i;
            }
        }
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        // These are copies because the loop below moves strings out of symbols while still
        // comparing against the pair.
        const std::string left = symbols[bestAt];
        const std::string right = symbols[bestAt + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // Every occurrence is merged in one pass, left to right without overlap: for the pair
            // a a, the symbols a, a, a become aa, a.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                i += 2;
            } else {
                merged.push_back(std::move(symbols[i]));
                ++i;
            }
        }
        symbols = std::move(merged);
    }
    return symbols;
}

void Qwen2BpeTokenizer::encodePiece(std::string_view piece, std::vector<std::int32_t>& out) const {
    for (const auto& pretoken : pretokenize(piece)) {
        for (const auto& symbol : bpe(byteEncode(pretoken))) {
            // The vocabulary has precedence over the special tokens, and a symbol found in neither
            // adds no id.
            if (const auto it = vocab_.find(symbol); it != vocab_.end()) {
                out.push_back(it->second);
            } else if (const auto special = specialTokens_.find(symbol); special != specialTokens_.end()) {
                out.push_back(special->second);
            }
        }
    }
}

std::vector<std::int32_t> Qwen2BpeTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    if (text.empty()) return ids;
    if (!specialPattern_) {
        encodePiece(text, ids);
        return ids;
    }
    std::size_t cursor = 0;
    specialPattern_->forEachMatch(text, [&](const Regex::Match& match) {
        // The cursor marks the end of the last special token, so this encodes the ordinary text
        // before the match. In "hi<|x|>yo" with "<|x|>" special, "hi" is encoded, the token covers
        // bytes 2 to 6, and the cursor moves to 7.
        if (match.begin > cursor) encodePiece(text.substr(cursor, match.begin - cursor), ids);
        if (const auto it = specialTokens_.find(std::string(match.text(text))); it != specialTokens_.end())
            ids.push_back(it->second);
        cursor = match.end;
        return true;
    });
    // Encodes what follows the last special token, or the whole text when none matched.
    if (cursor < text.size()) encodePiece(text.substr(cursor), ids);
    return ids;
}

} // namespace sonexa
