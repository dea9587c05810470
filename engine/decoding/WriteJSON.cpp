/*
 * Turns a result into indented JSON text and writes it in one atomic step.
 */
#include "engine/decoding/WriteJSON.h"

#include <nlohmann/json.hpp>

namespace auralex {

WriteResult WriteJSON::write(const TranscriptionResult& result, const std::string& fileName) {
    std::string text;
    try {
        text = nlohmann::ordered_json(result).dump(2);
    } catch (const std::exception&) {
        // Text that is not valid UTF-8 makes dump throw; no file is written then.
        return std::make_error_code(std::errc::invalid_argument);
    }
    return writeAtomically(std::filesystem::path(outputDir()) / (fileName + ".json"), text);
}

} // namespace auralex
