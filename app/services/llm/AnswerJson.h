#pragma once

#include <optional>
#include <string>
#include <vector>

namespace parlora {

// From the first "{" through the last "}" of a model's answer; nothing when either is missing or
// the last "}" stands before the first "{".
std::optional<std::string> cutOutJsonObject(const std::string& answer);

// The answer's JSON object decoded with one required member holding a list of texts (such as
// {"tags": [...]} or {"questions": [...]}); each text trimmed of spaces and tabs (not line
// breaks), empty ones dropped, order kept. Anything that does not decode gives the empty list.
std::vector<std::string> decodeStringListAnswer(const std::string& answer, const std::string& member);

} // namespace parlora
