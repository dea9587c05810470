/*
 * Turns text into token ids and back with a byte-level BPE vocabulary read from JSON. Construction
 * gathers vocabulary, merges and added tokens, sorts them into indexes, and only then reads the
 * post-processor, which may look tokens up by name. Token texts and merge pairs share one
 * character buffer and are found by binary search, so the sort orders must match the comparisons
 * used in the lookups. Encoding cuts the text at added tokens, splits the rest into words and
 * merges each word's byte symbols; decoding maps the symbols back to bytes and joins them before
 * reading UTF-8.
 */
#include "engine/core/BPETokenizer.h"

#include "platform/foundation/BoundedJson.h"

#include "engine/core/Utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace auralex {

namespace {

using nlohmann::json;

// The byte-level alphabet: every byte maps to one printable character, so that
// vocabulary entries never hold spaces or control characters (a space is "Ġ").
struct ByteAlphabet {
    std::array<std::string, 256> byteToText;
    std::unordered_map<char32_t, unsigned char> scalarToByte;

    // Printable bytes keep their own value as scalar; the others take 256, 257 and so on in byte
    // order. Bytes 0 to 32 come first, so the space (32) becomes 256 + 32 = 288, which is U+0120
    // "Ġ". Since shifted scalars start above 0xFF, no two bytes share one and the reverse map is
    // exact.
    ByteAlphabet() {
        auto printable = [](int b) {
            return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        };
        int shifted = 0;
        for (int b = 0; b < 256; ++b) {
            const char32_t scalar = printable(b) ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + shifted++);
            utf8::appendScalar(byteToText[b], scalar);
            scalarToByte.emplace(scalar, static_cast<unsigned char>(b));
        }
    }
};

const ByteAlphabet& byteAlphabet() {
    // Built on the first call and shared afterwards.
    static const ByteAlphabet alphabet;
    return alphabet;
}

bool isLetter(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK; }
bool isNumber(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK; }
bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Splits text the way the byte-level pre-tokenizer's pattern does:
// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
std::vector<std::u32string_view> splitWords(std::u32string_view s) {
    // The words are views into s and together cover it without gaps, so the caller must keep the
    // scalars alive while using them.
    std::vector<std::u32string_view> words;
    size_t i = 0;
    const size_t n = s.size();
    auto runOf = [&](size_t from, auto predicate) {
        size_t j = from;
        while (j < n && predicate(s[j])) ++j;
        return j;
    };
    auto other = [](char32_t c) { return !isSpace(c) && !isLetter(c) && !isNumber(c); };
    while (i < n) {
        size_t end = i;
        if (s[i] == U'\'' && i + 1 < n) {
            const std::u32string_view rest = s.substr(i + 1);
            // No suffix here is the start of another, so their order does not matter. The match is
            // case-sensitive; an apostrophe without one of these endings falls through to the
            // punctuation run below.
            for (std::u32string_view suffix : {U"s", U"t", U"re", U"ve", U"m", U"ll", U"d"}) {
                if (rest.substr(0, suffix.size()) == suffix) {
                    end = i + 1 + suffix.size();
                    break;
                }
            }
        }
        if (end == i) {
            // One leading space belongs to the word after it, so "a cat" gives "a" and " cat".
            // When a second whitespace character follows instead, none of the branches matches and
            // end stays at i.
            const size_t body = (s[i] == U' ' && i + 1 < n) ? i + 1 : i;
            if (isLetter(s[body])) {
                end = runOf(body, isLetter);
            } else if (isNumber(s[body])) {
                end = runOf(body, isNumber);
            } else if (other(s[body])) {
                end = runOf(body, other);
            }
        }
        if (end == i) {
            // A whitespace run; when something follows it, its last character
            // is left to prefix the next word.
            const size_t runEnd = runOf(i, isSpace);
            // With three spaces in "a   b", the run covers 1 to 4 and end becomes 3: two spaces
            // form a word and the third goes into " b". A run of one character, such as a newline
            // before a letter, is taken whole, so the loop still advances.
            end = (runEnd < n && runEnd - i > 1) ? runEnd - 1 : runEnd;
        }
        words.push_back(s.substr(i, end - i));
        i = end;
    }
    return words;
}

std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TokenizerError("Cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

json parseFile(const std::filesystem::path& path) {
    try {
        // Only a parse_error is turned into a TokenizerError; other exceptions pass through
        // unchanged.
        return platform::boundedjson::parse(readFileText(path));
    } catch (const json::parse_error& error) {
        throw TokenizerError(path.filename().string() + " is not valid JSON: " + error.what());
    }
}

// Returns a reference into the given object, which must outlive it. The dotted path in where
// serves only the error message.
const json& member(const json& object, const char* key, const std::string& where) {
    if (!object.is_object() || !object.contains(key)) {
        throw TokenizerError("tokenizer.json: missing \"" + where + "\"");
    }
    return object.at(key);
}

// A missing or non-string type gives an empty string, so callers can compare it with the supported
// names directly.
std::string typeOf(const json& object) {
    if (!object.is_object()) return {};
    const auto it = object.find("type");
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

BPETokenizer::BPETokenizer(const json& tokenizerData, const json& config) {
    if (!tokenizerData.is_object()) throw TokenizerError("tokenizer.json: the document is not an object");
    if (!config.is_null() && !config.is_object()) {
        throw TokenizerError("tokenizer_config.json: the document is not an object");
    }
    readModel(member(tokenizerData, "model", "model"));
    readAddedTokens(tokenizerData, config);
    // Has to run after both readers have added their tokens and before readPostProcessor, whose
    // name lookup searches the finished index.
    indexTokens();

    // A missing key and an explicit null both come out as null, which is the only accepted value:
    // text is encoded without normalization.
    const json normalizer = tokenizerData.value("normalizer", json());
    if (!normalizer.is_null()) {
        throw TokenizerError("tokenizer.json: unsupported normalizer \"" + typeOf(normalizer) + "\"");
    }
    readPreTokenizer(tokenizerData.value("pre_tokenizer", json()));
    // Read after the pre-tokenizer, so that this setting overrides the add_prefix_space found
    // there.
    if (config.is_object() && config.contains("add_prefix_space")) {
        if (!config["add_prefix_space"].is_boolean()) {
            throw TokenizerError("tokenizer_config.json: \"add_prefix_space\" must be true or false");
        }
        addPrefixSpace_ = config["add_prefix_space"].get<bool>();
    }
    // The decoder entry is only checked, not stored, because decode works at byte level in any
    // case.
    const json decoder = tokenizerData.value("decoder", json());
    if (!decoder.is_null() && typeOf(decoder) != "ByteLevel") {
        throw TokenizerError("tokenizer.json: unsupported decoder \"" + typeOf(decoder) + "\"");
    }
    readPostProcessor(tokenizerData.value("post_processor", json()));
}

std::shared_ptr<BPETokenizer> BPETokenizer::load(const std::filesystem::path& folder) {
    const auto dataPath = folder / "tokenizer.json";
    if (!std::filesystem::exists(dataPath)) throw TokenizerError("No tokenizer.json in " + folder.string());
    const auto configPath = folder / "tokenizer_config.json";
    // The configuration is optional; without it the constructor receives null and uses
    // tokenizer.json alone.
    const json config = std::filesystem::exists(configPath) ? parseFile(configPath) : json();
    return std::make_shared<BPETokenizer>(parseFile(dataPath), config);
}

void BPETokenizer::readModel(const json& model) {
    const std::string type = typeOf(model);
    // A model without a type is accepted as BPE; its vocab and merges are still required below.
    if (!type.empty() && type != "BPE") throw TokenizerError("tokenizer.json: unsupported model type \"" + type + "\"");

    const json& vocab = member(model, "vocab", "model.vocab");
    if (!vocab.is_object()) throw TokenizerError("tokenizer.json: \"model.vocab\" must map tokens to ids");
    for (const auto& [token, id] : vocab.items()) {
        if (!id.is_number_integer()) {
            throw TokenizerError("tokenizer.json: the id of vocabulary entry \"" + token + "\" is not an integer");
        }
        addToken(token, id.get<int64_t>());
    }

    const json& merges = member(model, "merges", "model.merges");
    if (!merges.is_array()) throw TokenizerError("tokenizer.json: \"model.merges\" must be a list");
    merges_.reserve(merges.size());
    int rank = 0;
    for (const json& merge : merges) {
        std::string key;
        // A merge comes as a "left right" string or as a list of two strings; both are stored in
        // the string form. A string needs exactly one space with text on each side, so "ab", " a",
        // "a " and "a b c" are all rejected.
        if (merge.is_string()) {
            key = merge.get<std::string>();
            const auto space = key.find(' ');
            if (space == std::string::npos || space == 0 || space + 1 == key.size() ||
                key.find(' ', space + 1) != std::string::npos) {
                key.clear();
            }
        } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
            key = merge[0].get<std::string>() + " " + merge[1].get<std::string>();
        }
        if (key.empty()) {
            throw TokenizerError("tokenizer.json: merge " + std::to_string(rank) + " is neither \"left right\" nor a pair");
        }
        // The position in the list is the rank, and a lower rank is merged earlier.
        merges_.push_back({store(key), rank++});
    }
    // The first rank of a pair listed twice counts.
    std::stable_sort(merges_.begin(), merges_.end(),
                     [this](const MergeEntry& a, const MergeEntry& b) { return textOf(a.pair) < textOf(b.pair); });
    // unique keeps the first of equal neighbours, and the stable sort has left those in list
    // order, so the lowest rank survives. The resulting byte order is the one mergeRank searches
    // by.
    merges_.erase(std::unique(merges_.begin(), merges_.end(),
                              [this](const MergeEntry& a, const MergeEntry& b) { return textOf(a.pair) == textOf(b.pair); }),
                  merges_.end());
    merges_.shrink_to_fit();

    // Only the vocabulary is searched: added tokens come later.
    const json unknown = model.value("unk_token", json());
    if (unknown.is_string()) {
        const std::string name = unknown.get<std::string>();
        // A linear search, because the sorted index does not exist yet. If the name is not found,
        // unknownId_ stays unset and encodeWord drops symbols it cannot map.
        const auto found = std::find_if(given_.rbegin(), given_.rend(),
                                        [&](const TokenEntry& entry) { return textOf(entry.text) == name; });
        if (found != given_.rend()) unknownId_ = found->id;
    }
}

// Returns offset and length instead of a view, because the buffer may move while it grows. The
// size check keeps both numbers within 32 bits.
BPETokenizer::Span BPETokenizer::store(std::string_view text) {
    if (text_.size() + text.size() > UINT32_MAX) throw TokenizerError("tokenizer.json: the vocabulary is too large");
    const Span span{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(text.size())};
    text_.append(text);
    return span;
}

// Only collects the entry; it cannot be looked up until indexTokens has run, so tokens must be
// added before that.
void BPETokenizer::addToken(const std::string& content, int64_t id) { given_.push_back({store(content), id}); }

// Both indexes keep the last of the entries given for the same key, as a map assigned in turn would.
void BPETokenizer::indexTokens() {
    // The stable sort keeps equal keys in the order they were given, and an entry is kept only
    // when its successor has another key. Entries ("a", 5) and then ("a", 9) thus leave ("a", 9).
    const auto lastOfEach = [](std::vector<TokenEntry> entries, auto less, auto same) {
        std::stable_sort(entries.begin(), entries.end(), less);
        std::vector<TokenEntry> kept;
        kept.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (i + 1 == entries.size() || !same(entries[i], entries[i + 1])) kept.push_back(entries[i]);
        return kept;
    };
    byText_ = lastOfEach(
        given_, [this](const TokenEntry& a, const TokenEntry& b) { return textOf(a.text) < textOf(b.text); },
        [this](const TokenEntry& a, const TokenEntry& b) { return textOf(a.text) == textOf(b.text); });
    byId_ = lastOfEach(
        given_, [](const TokenEntry& a, const TokenEntry& b) { return a.id < b.id; },
        [](const TokenEntry& a, const TokenEntry& b) { return a.id == b.id; });
    given_ = {};
    text_.shrink_to_fit();
}

std::optional<int> BPETokenizer::mergeRank(std::string_view left, std::string_view right) const {
    // Compares an entry's "left right" with the pair without building it.
    const auto compare = [&](const MergeEntry& entry) {
        const std::string_view pair = textOf(entry.pair);
        const std::size_t head = std::min(pair.size(), left.size());
        // The signs tell where the entry lies relative to the wanted "left right", in the plain
        // byte order merges_ is sorted by. Looking for left "ab", right "c" against the entry "a
        // b" compares "a " with "ab"; the space is smaller, so the entry lies before.
        if (const int order = pair.substr(0, head).compare(left.substr(0, head)); order != 0) return order;
        if (pair.size() < left.size()) return -1;
        const std::string_view rest = pair.substr(left.size());
        if (rest.empty()) return -1;
        // Compared as unsigned, since string_view orders bytes that way: the bytes of "Ġ" lie
        // above 0x7F and would sort before the space if char is signed. For left "Ġ" and the entry
        // "Ġt h", 't' is greater than the space, so the search goes on in the lower half.
        if (rest.front() != ' ') return static_cast<unsigned char>(rest.front()) < static_cast<unsigned char>(' ') ? -1 : 1;
        return rest.substr(1).compare(right);
    };
    std::size_t low = 0, high = merges_.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int order = compare(merges_[middle]);
        if (order == 0) return merges_[middle].rank;
        if (order < 0) low = middle + 1;
        else high = middle;
    }
    return std::nullopt;
}

std::optional<std::string_view> BPETokenizer::tokenText(int64_t id) const {
    const auto found = std::lower_bound(byId_.begin(), byId_.end(), id,
                                        [](const TokenEntry& entry, int64_t wanted) { return entry.id < wanted; });
    // lower_bound gives the first id not below the wanted one, which may be a different id. The
    // returned view points into the tokenizer's own buffer and must not outlive it.
    if (found == byId_.end() || found->id != id) return std::nullopt;
    return textOf(found->text);
}

void BPETokenizer::readAddedTokens(const json& tokenizerData, const json& config) {
    auto add = [this](const std::string& content, int64_t id) {
        // encode moves on by the length of the matched content, so an empty token would match
        // without advancing, and front() below needs at least one character.
        if (content.empty()) throw TokenizerError("tokenizer.json: an added token has empty content");
        addToken(content, id);
        if (addedIds_.insert(id).second) {
            addedTokens_.push_back({content, id});
            // Lets encode pass over positions where no added token can begin without trying the
            // list. The cast keeps bytes above 0x7F from becoming negative indexes.
            addedFirstBytes_[static_cast<unsigned char>(content.front())] = true;
        }
    };
    const json added = tokenizerData.value("added_tokens", json::array());
    if (!added.is_array()) throw TokenizerError("tokenizer.json: \"added_tokens\" must be a list");
    for (size_t i = 0; i < added.size(); ++i) {
        const json& entry = added[i];
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer() ||
            !entry.contains("content") || !entry["content"].is_string()) {
            throw TokenizerError("tokenizer.json: added token " + std::to_string(i) + " needs an integer \"id\" and a \"content\"");
        }
        add(entry["content"].get<std::string>(), entry["id"].get<int64_t>());
    }
    if (config.is_object() && config.contains("added_tokens_decoder")) {
        const json& decoderTokens = config["added_tokens_decoder"];
        if (!decoderTokens.is_object()) {
            throw TokenizerError("tokenizer_config.json: \"added_tokens_decoder\" must map ids to tokens");
        }
        for (const auto& [key, entry] : decoderTokens.items()) {
            int64_t id = 0;
            try {
                size_t used = 0;
                id = std::stoll(key, &used);
                // stoll stops at the first character that is not part of the number: "12x" yields
                // 12 with used at 2 of 3, so the key is refused. The handler below turns this, as
                // well as an out-of-range number, into a TokenizerError.
                if (used != key.size()) throw std::invalid_argument(key);
            } catch (const std::exception&) {
                throw TokenizerError("tokenizer_config.json: added token key \"" + key + "\" is not an id");
            }
            if (!entry.is_object() || !entry.contains("content") || !entry["content"].is_string()) {
                throw TokenizerError("tokenizer_config.json: added token " + key + " has no \"content\"");
            }
            // Added tokens from tokenizer.json take precedence; the configuration only supplies
            // ids not listed there.
            if (!addedIds_.count(id)) add(entry["content"].get<std::string>(), id);
        }
    }
    // Longest first, so that a token that contains another one wins when both match.
    std::stable_sort(addedTokens_.begin(), addedTokens_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
}

void BPETokenizer::readPreTokenizer(const json& preTokenizer) {
    if (preTokenizer.is_null()) {
        // Without a pre-tokenizer, encodeSegment passes each segment on as one single word.
        useRegex_ = false;
        return;
    }
    const std::string type = typeOf(preTokenizer);
    if (type == "Sequence") {
        const json steps = preTokenizer.value("pretokenizers", json());
        if (!steps.is_array() || steps.size() != 1) {
            throw TokenizerError("tokenizer.json: only a single byte-level pre-tokenizer is supported");
        }
        // A sequence of one step means the same as the step itself, so it is unwrapped by
        // recursion.
        readPreTokenizer(steps[0]);
        return;
    }
    if (type != "ByteLevel") throw TokenizerError("tokenizer.json: unsupported pre_tokenizer \"" + type + "\"");
    addPrefixSpace_ = preTokenizer.value("add_prefix_space", false);
    useRegex_ = preTokenizer.value("use_regex", true);
}

void BPETokenizer::readPostProcessor(const json& postProcessor) {
    if (postProcessor.is_null()) return;
    const std::string type = typeOf(postProcessor);
    if (type == "ByteLevel") return; // only moves offsets
    if (type == "Sequence") {
        const json processors = postProcessor.value("processors", json());
        if (!processors.is_array()) throw TokenizerError("tokenizer.json: \"post_processor.processors\" must be a list");
        // Order matters, because each template goes around the ids gathered from those before it.
        for (const json& processor : processors) readPostProcessor(processor);
        return;
    }
    if (type != "TemplateProcessing") {
        throw TokenizerError("tokenizer.json: unsupported post_processor \"" + type + "\"");
    }
    const json& single = member(postProcessor, "single", "post_processor.single");
    if (!single.is_array()) throw TokenizerError("tokenizer.json: \"post_processor.single\" must be a list");
    const json specials = postProcessor.value("special_tokens", json::object());

    // A later processor wraps what the earlier ones produced.
    std::vector<int64_t> prefix, suffix;
    bool sequenceSeen = false;
    for (const json& piece : single) {
        if (piece.is_object() && piece.contains("Sequence")) {
            sequenceSeen = true;
            continue;
        }
        if (!piece.is_object() || !piece.contains("SpecialToken") || !piece["SpecialToken"].contains("id") ||
            !piece["SpecialToken"]["id"].is_string()) {
            throw TokenizerError("tokenizer.json: a \"post_processor.single\" piece is neither a Sequence nor a SpecialToken");
        }
        const std::string name = piece["SpecialToken"]["id"].get<std::string>();
        std::vector<int64_t> ids;
        // The template's own id list is preferred and may hold several ids for one name; otherwise
        // the name is looked up among the indexed tokens.
        if (specials.is_object() && specials.contains(name) && specials[name].contains("ids")) {
            const json& listed = specials[name]["ids"];
            if (!listed.is_array()) throw TokenizerError("tokenizer.json: the ids of special token \"" + name + "\" are not a list");
            for (const json& id : listed) {
                if (!id.is_number_integer()) throw TokenizerError("tokenizer.json: special token \"" + name + "\" has a non-integer id");
                ids.push_back(id.get<int64_t>());
            }
        } else if (const auto id = convertTokenToId(name)) {
            ids.push_back(*id);
        } else {
            throw TokenizerError("tokenizer.json: the post-processor names the unknown token \"" + name + "\"");
        }
        // Special tokens before the Sequence piece go in front of the encoded text, those after it
        // behind.
        auto& target = sequenceSeen ? suffix : prefix;
        target.insert(target.end(), ids.begin(), ids.end());
    }
    if (!sequenceSeen) throw TokenizerError("tokenizer.json: \"post_processor.single\" has no Sequence");
    // Two templates with prefixes [1] and then [2] give [2, 1], while suffixes [3] and then [4]
    // give [3, 4], so the later one ends up outside on both ends.
    prefixIds_.insert(prefixIds_.begin(), prefix.begin(), prefix.end());
    suffixIds_.insert(suffixIds_.end(), suffix.begin(), suffix.end());
}

std::vector<int64_t> BPETokenizer::encode(std::string_view text) const {
    std::vector<int64_t> ids = prefixIds_;
    size_t segmentStart = 0;
    size_t pos = 0;
    // With an added token "<x>" of id 7, "ab<x>c" finds the match at 2, encodes "ab", appends 7
    // and resumes at 5; the call after the loop encodes "c". Empty text yields just the prefix and
    // suffix ids.
    while (pos < text.size()) {
        const AddedToken* match = nullptr;
        if (addedFirstBytes_[static_cast<unsigned char>(text[pos])]) {
            for (const AddedToken& token : addedTokens_) {
                // compare cuts the range at the end of the text, so a token of which only the
                // beginning is left does not match. The list is sorted longest first, so the first
                // hit is the longest.
                if (text.compare(pos, token.content.size(), token.content) == 0) {
                    match = &token;
                    break;
                }
            }
        }
        if (!match) {
            ++pos;
            continue;
        }
        encodeSegment(text.substr(segmentStart, pos - segmentStart), ids);
        ids.push_back(match->id);
        pos += match->content.size();
        segmentStart = pos;
    }
    encodeSegment(text.substr(segmentStart), ids);
    ids.insert(ids.end(), suffixIds_.begin(), suffixIds_.end());
    return ids;
}

void BPETokenizer::encodeSegment(std::string_view text, std::vector<int64_t>& ids) const {
    // Adjacent added tokens leave an empty segment between them; returning here also keeps it from
    // gaining a prefix space.
    if (text.empty()) return;
    // Declared outside the branch because text becomes a view into it. The space is added per
    // segment, so text following an added token receives one as well.
    std::string prefixed;
    if (addPrefixSpace_ && text.front() != ' ') {
        prefixed = " " + std::string(text);
        text = prefixed;
    }
    const std::u32string scalars = utf8::toScalars(text);
    if (!useRegex_) {
        encodeWord(text, ids);
        return;
    }
    // Splitting needs whole characters, merging needs bytes, so each word is turned back into
    // UTF-8.
    for (std::u32string_view word : splitWords(scalars)) encodeWord(utf8::fromScalars(word), ids);
}

void BPETokenizer::encodeWord(std::string_view word, std::vector<int64_t>& ids) const {
    const auto& alphabet = byteAlphabet();
    std::vector<std::string> symbols;
    symbols.reserve(word.size());
    // Starts with one symbol per byte, not per character: "é" is the bytes C3 A9 and begins as "Ã"
    // and "©".
    for (unsigned char byte : word) symbols.push_back(alphabet.byteToText[byte]);

    // Merge the best-ranked adjacent pair, everywhere it occurs, until none is left.
    while (symbols.size() > 1) {
        // INT_MAX stands for no mergeable pair. With ranks 0 for "l o" and 1 for "lo w", the word
        // "low" goes from l, o, w to lo, w and then to low. Each round shortens the list by at
        // least one symbol, so the loop ends.
        int bestRank = INT_MAX;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto rank = mergeRank(symbols[i], symbols[i + 1]);
            if (rank && *rank < bestRank) bestRank = *rank;
        }
        if (bestRank == INT_MAX) break;
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size()) {
                const auto rank = mergeRank(symbols[i], symbols[i + 1]);
                if (rank && *rank == bestRank) {
                    merged.push_back(symbols[i] + symbols[i + 1]);
                    // Skips the right half, which is already used up: "aaa" with the pair "a a"
                    // becomes "aa", "a".
                    ++i;
                    continue;
                }
            }
            merged.push_back(symbols[i]);
        }
        symbols = std::move(merged);
    }
    for (const std::string& symbol : symbols) {
        if (const auto id = convertTokenToId(symbol)) {
            ids.push_back(*id);
        } else if (unknownId_) {
            // A symbol outside the vocabulary becomes the unknown token if the model names one;
            // otherwise it adds no id.
            ids.push_back(*unknownId_);
        }
    }
}

std::string BPETokenizer::decode(const std::vector<int64_t>& ids) const {
    const auto& alphabet = byteAlphabet();
    std::string text;
    std::string bytes; // pending byte-level text, decoded as a whole so characters may span tokens
    auto flush = [&] {
        text += utf8::decodeLossy(bytes);
        bytes.clear();
    };
    for (int64_t id : ids) {
        const auto token = tokenText(id);
        // An unknown id is skipped without flushing, so bytes on either side of it can still form
        // one character.
        if (!token) continue;
        if (addedIds_.count(id)) {
            // Added tokens hold plain text, not the byte alphabet. The pending bytes have to be
            // written first to keep the order, which also ends a character left incomplete before
            // the token.
            flush();
            text += *token;
            continue;
        }
        for (char32_t scalar : utf8::toScalars(*token)) {
            const auto byte = alphabet.scalarToByte.find(scalar);
            if (byte != alphabet.scalarToByte.end()) {
                bytes.push_back(static_cast<char>(byte->second));
            } else {
                // A scalar outside the alphabet stands for no byte and is kept as its own UTF-8.
                utf8::appendScalar(bytes, scalar);
            }
        }
    }
    flush();
    return text;
}

// Expects the stored spelling, so a vocabulary word with a leading space is found as "Ġthe", not "
// the". Names that are not in the index give nullopt.
std::optional<int64_t> BPETokenizer::convertTokenToId(std::string_view token) const {
    const auto found = std::lower_bound(byText_.begin(), byText_.end(), token,
                                        [this](const TokenEntry& entry, std::string_view wanted) { return textOf(entry.text) < wanted; });
    if (found == byText_.end() || textOf(found->text) != token) return std::nullopt;
    return found->id;
}

// Gives a copy of the stored spelling without mapping it back to bytes; decode is the way to
// readable text.
std::optional<std::string> BPETokenizer::convertIdToToken(int64_t id) const {
    const auto token = tokenText(id);
    if (!token) return std::nullopt;
    return std::string(*token);
}

} // namespace auralex
