/*
 * Converts a segment to and from JSON and hashes it. Writing and reading mirror each other key by
 * key, so a field added to one side has to be added to the other and to the hash. The word list
 * passes through WordTiming's own JSON functions and hash, while the log-probability maps are
 * converted by hand in both directions.
 */
#include "engine/core/TranscriptionSegment.h"

#include "engine/core/JSONCoding.h"

#include "engine/core/HashCombine.h"

namespace auralex {

using Json = nlohmann::ordered_json;

void to_json(Json& json, const TranscriptionSegment& s) {
    using jsoncoding::floatValue;
    json = Json::object();
    json["id"] = s.id;
    json["seek"] = s.seek;
    json["start"] = floatValue(s.start);
    json["end"] = floatValue(s.end);
    json["text"] = s.text;
    json["tokens"] = s.tokens;
    Json logProbs = Json::array();
    for (const auto& entry : s.tokenLogProbs) {
        Json object = Json::object();
        // JSON object keys are strings, so token id 42 becomes the key "42". The map iterates in
        // ascending id order and the ordered JSON type keeps it, which makes the output
        // repeatable.
        for (const auto& [token, logProb] : entry) object[std::to_string(token)] = floatValue(logProb);
        logProbs.push_back(std::move(object));
    }
    json["tokenLogProbs"] = std::move(logProbs);
    json["temperature"] = floatValue(s.temperature);
    json["avgLogprob"] = floatValue(s.avgLogprob);
    json["compressionRatio"] = floatValue(s.compressionRatio);
    json["noSpeechProb"] = floatValue(s.noSpeechProb);
    // An absent list writes no key at all, while a present but empty list writes [], so the two
    // stay distinct.
    if (s.words) json["words"] = *s.words;
}

void from_json(const Json& json, TranscriptionSegment& s) {
    using jsoncoding::required;
    s.id = required<int64_t>(json, "id");
    s.seek = required<int64_t>(json, "seek");
    s.start = required<float>(json, "start");
    s.end = required<float>(json, "end");
    s.text = required<std::string>(json, "text");
    s.tokens = required<std::vector<int64_t>>(json, "tokens");
    // Taken as raw JSON because the library reads a map with integer keys from a list of pairs,
    // not from an object with string keys.
    const Json logProbs = required<Json>(json, "tokenLogProbs");
    if (!logProbs.is_array()) jsoncoding::typeMismatch("key \"tokenLogProbs\"", "expected a list");
    // The target may already hold data, and the loop below only appends.
    s.tokenLogProbs.clear();
    for (const Json& entry : logProbs) {
        if (!entry.is_object()) jsoncoding::typeMismatch("key \"tokenLogProbs\"", "expected objects of token ids");
        std::map<int64_t, float> decoded;
        for (const auto& [key, value] : entry.items()) {
            size_t used = 0;
            int64_t token = 0;
            try {
                token = std::stoll(key, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // The whole key has to be consumed: "12ab" parses as 12 with used = 2 against a size
            // of 4 and is rejected. An empty or out-of-range key makes stoll throw, which leaves
            // used at 0.
            if (used == 0 || used != key.size() || !value.is_number()) {
                jsoncoding::typeMismatch("key \"tokenLogProbs\"", "\"" + key + "\" is not a token id with a number");
            }
            // Keys that parse to the same id, such as "7" and "07", collapse into one entry, and
            // the later one wins.
            decoded[token] = value.get<float>();
        }
        s.tokenLogProbs.push_back(std::move(decoded));
    }
    s.temperature = required<float>(json, "temperature");
    s.avgLogprob = required<float>(json, "avgLogprob");
    s.compressionRatio = required<float>(json, "compressionRatio");
    s.noSpeechProb = required<float>(json, "noSpeechProb");
    const auto words = jsoncoding::optional<Json>(json, "words");
    s.words = words ? std::optional(words->get<std::vector<WordTiming>>()) : std::nullopt;
}

AURALEX_JSON_PLAIN_FORM(TranscriptionSegment)

} // namespace auralex

size_t std::hash<auralex::TranscriptionSegment>::operator()(const auralex::TranscriptionSegment& s) const {
    using auralex::hashCombine;
    size_t seed = 0;
    hashCombine(seed, s.id);
    hashCombine(seed, s.seek);
    hashCombine(seed, s.start);
    hashCombine(seed, s.end);
    hashCombine(seed, s.text);
    for (int64_t token : s.tokens) hashCombine(seed, token);
    // The borders between entries are not mixed in, so two one-token maps can hash like a single
    // map holding both tokens; operator== still tells them apart.
    for (const auto& entry : s.tokenLogProbs) {
        for (const auto& [token, logProb] : entry) {
            hashCombine(seed, token);
            hashCombine(seed, logProb);
        }
    }
    hashCombine(seed, s.temperature);
    hashCombine(seed, s.avgLogprob);
    hashCombine(seed, s.compressionRatio);
    hashCombine(seed, s.noSpeechProb);
    // Hashing the presence flag lets an absent list and an empty one contribute differently, as
    // operator== also separates them.
    hashCombine(seed, s.words.has_value());
    if (s.words) {
        for (const auto& word : *s.words) hashCombine(seed, word);
    }
    return seed;
}
