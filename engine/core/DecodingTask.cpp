/*
 * Turns a task into a one-key JSON object and back, with toString supplying the key on writing and
 * singleCaseKey finding it on reading.
 */
#include "engine/core/DecodingTask.h"

#include "engine/core/JSONCoding.h"

namespace auralex {

std::string toString(DecodingTask task) { return task == DecodingTask::translate ? "translate" : "transcribe"; }

void to_json(nlohmann::ordered_json& json, const DecodingTask& task) {
    json = nlohmann::ordered_json::object();
    json[toString(task)] = nlohmann::ordered_json::object();
}

void from_json(const nlohmann::ordered_json& json, DecodingTask& task) {
    const std::string key = jsoncoding::singleCaseKey(json, {"transcribe", "translate"}, "DecodingTask");
    // Only the key picks the task: members inside its object are ignored, but {"translate": true}
    // is a typeMismatch.
    if (!json[key].is_object()) jsoncoding::typeMismatch("DecodingTask", "the case \"" + key + "\" holds no object");
    task = key == "translate" ? DecodingTask::translate : DecodingTask::transcribe;
}

AURALEX_JSON_PLAIN_FORM(DecodingTask)

} // namespace auralex
