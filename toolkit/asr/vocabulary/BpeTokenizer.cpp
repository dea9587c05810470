/*
 * Loads a BPE model from JSON and turns text into token ids. Loading checks the required sections
 * and fills the vocabulary, the merge ranks and the added tokens, which stay fixed afterwards.
 * Encoding normalizes the text, splits it into characters, joins neighbouring pieces by merge rank
 * until no rule applies, and looks up an id for each remaining piece.
 */
#include "toolkit/asr/vocabulary/BpeTokenizer.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "toolkit/asr/vocabulary/VocabularyText.h"
#include "toolkit/shared/text/StringUtils.h"

namespace sonexa {

namespace {

// Stands in for each space and is also put before the text, so a word at the start looks like one
// after a space.
constexpr const char* bpeWordMarker = "\u2581";
constexpr const char* unknownPiece = "<unk>";

// Splits at the first space with empty parts dropped; only exactly two parts make a rule.
std::optional<std::pair<std::string, std::string>> mergeRule(const std::string& text) {
    std::vector<std::string> parts;
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) {
        parts.push_back(text);
    } else {
        parts.push_back(text.substr(0, space));
        parts.push_back(text.substr(space + 1));
    }
    // Only the first space splits, so "a b c" yields "a" and "b c" and is accepted, while " a b"
    // leaves the single part "a b" and is rejected.
    std::erase_if(parts, [](const std::string& part) { return part.empty(); });
    if (parts.size() != 2) return std::nullopt;
    return std::make_pair(parts[0], parts[1]);
}

} // namespace

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const std::filesystem::path& fileURL) {
    return Error(Kind::fileNotFound, "tokenizer.json not found at " + fileURL.string());
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(const std::string& message) {
    return Error(Kind::invalidJSON, "Invalid JSON: " + message);
}
// Also used by load when a field is present but has the wrong type.
BpeTokenizer::Error BpeTokenizer::Error::missingField(const std::string& fieldPath) {
    return Error(Kind::missingField, "Missing required field: " + fieldPath);
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(const std::string& type) {
    return Error(Kind::unsupportedTokenizerType, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.");
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer.json";
    std::error_code ignored;
    // The error_code overload does not throw, so a failed check is reported as a missing file too.
    if (!std::filesystem::exists(file, ignored)) throw Error::fileNotFound(file);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "Cannot read " + file.string());
    std::ostringstream contents;
    contents << in.rdbuf();
    // A syntax error leaves here as nlohmann's parse_error; invalidJSON is used only when the
    // parsed root is not an object.
    const nlohmann::json root = nlohmann::json::parse(contents.str());

    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    // The comparison is exact, so "bpe" in lower case is refused.
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

    // The constructor is private, which std::make_shared could not call.
    std::shared_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
    for (const auto& [piece, id] : vocab->items()) {
        if (!id.is_number_integer()) throw Error::missingField("model.vocab");
        tokenizer->vocab_[piece] = id.get<std::int64_t>();
    }
    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
    for (const nlohmann::json& merge : *merges)
        if (!merge.is_string()) throw Error::missingField("model.merges");
    for (const nlohmann::json& merge : *merges) {
        if (auto rule = mergeRule(merge.get<std::string>())) {
            // The rank is the rule's position in merges_, so it must be taken before the
            // push_back, and emplace must copy the pair before it is moved. emplace leaves an
            // existing pair alone, so the first rank wins. Rules that mergeRule rejects use up no
            // rank.
            tokenizer->ranks_.emplace(*rule, tokenizer->merges_.size());
            tokenizer->merges_.push_back(std::move(*rule));
        }
    }
    // This section is optional, and malformed entries are skipped instead of failing the load. If
    // a content repeats, the last id wins.
    const auto added = root.find("added_tokens");
    if (added != root.end() && added->is_array()) {
        for (const nlohmann::json& entry : *added) {
            if (!entry.is_object()) continue;
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            if (content == entry.end() || !content->is_string() || id == entry.end() || !id->is_number_integer())
                continue;
            tokenizer->addedTokens_[content->get<std::string>()] = id->get<std::int64_t>();
        }
    }
    return tokenizer;
}

std::vector<std::string> BpeTokenizer::pieces(const std::string& text) const {
    std::string normalized;
    // Going byte by byte is fine in UTF-8, where a space byte never occurs inside a multi-byte
    // character.
    for (char c : VocabularyText::nfkc(VocabularyText::lowercased(text))) {
        if (c == ' ') normalized += bpeWordMarker;
        else normalized += c;
    }
    // Empty text still yields one piece, the marker alone, so encode returns one id for it.
    std::vector<std::string> pieces = StringUtils::characters(std::string(bpeWordMarker) + normalized);
    // Each pass joins at least one pair, so the loop ends. Rank decides, not position: for a, b, c
    // with (b, c) ranked 0 and (a, b) ranked 1, the result is a, bc, and (a, b) no longer applies.
    while (pieces.size() > 1) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        std::size_t bestIndex = 0;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const auto found = ranks_.find({pieces[i], pieces[i + 1]});
            if (found != ranks_.end() && found->second < bestRank) {
                bestRank = found->second;
                bestIndex = i;
            }
        }
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        const std::pair<std::string, std::string> chosen = {pieces[bestIndex], pieces[bestIndex + 1]};
        std::vector<std::string> merged;
        merged.reserve(pieces.size());
        // Joins every occurrence of the chosen pair in one pass, left to right without overlap: a,
        // a, a under the rule (a, a) becomes aa, a.
        for (std::size_t i = 0; i < pieces.size();) {
            if (i + 1 < pieces.size() && pieces[i] == chosen.first && pieces[i + 1] == chosen.second) {
                merged.push_back(pieces[i] + pieces[i + 1]);
                i += 2;
            } else {
                merged.push_back(pieces[i]);
                i += 1;
            }
        }
        pieces = std::move(merged);
    }
    return pieces;
}

std::vector<std::int64_t> BpeTokenizer::encode(const std::string& text) const {
    std::vector<std::int64_t> ids;
    for (const std::string& piece : pieces(text)) ids.push_back(tokenId(piece));
    return ids;
}

std::int64_t BpeTokenizer::tokenId(const std::string& piece) const {
    // Added tokens come first, so they override a vocabulary entry with the same text.
    if (auto found = addedTokens_.find(piece); found != addedTokens_.end()) return found->second;
    if (auto found = vocab_.find(piece); found != vocab_.end()) return found->second;
    // An unknown piece gets the "<unk>" id, sought in the same table order, so encode still
    // returns one id per piece.
    if (auto found = addedTokens_.find(unknownPiece); found != addedTokens_.end()) return found->second;
    if (auto found = vocab_.find(unknownPiece); found != vocab_.end()) return found->second;
    return 0;
}

} // namespace sonexa
