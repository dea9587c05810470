/*
 * Converts a ChunkingStrategy to its text and back, with the JSON read and write built on those
 * two conversions so that both forms accept the same spellings.
 */
#include "engine/core/ChunkingStrategy.h"

#include "engine/core/JSONCoding.h"

namespace auralex {

std::string toString(ChunkingStrategy strategy) { return strategy == ChunkingStrategy::vad ? "vad" : "none"; }

std::optional<ChunkingStrategy> chunkingStrategyFromString(std::string_view text) {
    if (text == "none") return ChunkingStrategy::none;
    if (text == "vad") return ChunkingStrategy::vad;
    return std::nullopt;
}

void to_json(nlohmann::ordered_json& json, const ChunkingStrategy& strategy) { json = toString(strategy); }

void from_json(const nlohmann::ordered_json& json, ChunkingStrategy& strategy) {
    if (!json.is_string()) jsoncoding::typeMismatch("ChunkingStrategy", std::string("expected a string, found ") + json.type_name());
    const auto parsed = chunkingStrategyFromString(json.get<std::string>());
    // The match is exact, so "VAD" ends here as corrupted data.
    if (!parsed) {
        throw JSONCodingError(JSONCodingError::Kind::dataCorrupted,
                              "Cannot initialize ChunkingStrategy from invalid String value " + json.get<std::string>());
    }
    // Assigned last, so a read that throws leaves the target as it was.
    strategy = *parsed;
}

AURALEX_JSON_PLAIN_FORM(ChunkingStrategy)

} // namespace auralex
