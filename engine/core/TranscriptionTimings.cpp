/*
 * Writes and reads the timings as one flat JSON object by expanding the header's field list. Each
 * member's name doubles as its key, so renaming a member changes the JSON form.
 */
#include "engine/core/TranscriptionTimings.h"

#include "engine/core/JSONCoding.h"

namespace auralex {

void to_json(nlohmann::ordered_json& json, const TranscriptionTimings& timings) {
    json = nlohmann::ordered_json::object();
#define AURALEX_WRITE(field) json[#field] = timings.field;
    AURALEX_TRANSCRIPTION_TIMINGS_FIELDS(AURALEX_WRITE)
#undef AURALEX_WRITE
}

void from_json(const nlohmann::ordered_json& json, TranscriptionTimings& timings) {
#define AURALEX_READ(field) timings.field = jsoncoding::required<double>(json, #field);
    AURALEX_TRANSCRIPTION_TIMINGS_FIELDS(AURALEX_READ)
#undef AURALEX_READ
}

AURALEX_JSON_PLAIN_FORM(TranscriptionTimings)

} // namespace auralex
