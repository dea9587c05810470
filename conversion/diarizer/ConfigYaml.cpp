/*
 * Turns YAML text into a flat map from dotted paths to scalar texts and reads typed values from
 * it. The parser works on libyaml's event stream without building a tree: a stack of open mappings
 * and sequences tells where the next value belongs. Values stay text until a getter asks for a
 * number or a flag, so a malformed one is refused only when it is read. The path and the source
 * name kept in the object go into those errors.
 */
#include "conversion/diarizer/ConfigYaml.h"

#include "conversion/diarizer/CheckpointError.h"

#include <yaml.h>

#include <memory>
#include <utility>
#include <vector>

namespace diarizerconvert {
namespace {

// A configuration is a few kilobytes and a few levels deep; past these it is not one.
constexpr std::size_t maxConfigBytes = 1 << 20;
constexpr std::size_t maxDepth = 64;

// One open mapping or sequence. A mapping alternates between key and value, and haveKey tells
// which comes next; a sequence uses index alone.
struct Level {
    bool mapping = false;
    std::string path;
    std::string key;
    bool haveKey = false;
    std::size_t index = 0;
};

std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

} // namespace

ConfigYaml ConfigYaml::parse(const std::string& text, const std::string& source) {
    if (text.size() > maxConfigBytes)
        throw CheckpointError(source + ": " + std::to_string(text.size()) + " bytes, too large for a configuration");
    ConfigYaml config;
    config.source_ = source;
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) throw CheckpointError(source + ": cannot start the YAML parser");
    // Set up only after the initialisation succeeded, so that each later throw still frees the
    // parser. The parser reads from the caller's text without copying it, so the text must outlive
    // the loop.
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> parserGuard(&parser, yaml_parser_delete);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

    std::vector<Level> levels;
    // Where the next value goes: a mapping's current key or a sequence's next index.
    auto nextPath = [&levels]() -> std::string {
        if (levels.empty()) return {};
        Level& level = levels.back();
        if (level.mapping) {
            level.haveKey = false;
            return join(level.path, level.key);
        }
        return join(level.path, std::to_string(level.index++));
    };
    bool done = false;
    while (!done) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event))
            throw CheckpointError(source + ": not YAML (line " + std::to_string(parser.problem_mark.line + 1) + ": " +
                                  (parser.problem ? parser.problem : "syntax error") + ")");
        // An event owns memory of its own; the guard frees it at the end of each round, also when
        // a case throws.
        std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> eventGuard(&event, yaml_event_delete);
        switch (event.type) {
        case YAML_STREAM_END_EVENT: done = true; break;
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT: {
            if (levels.size() >= maxDepth) throw CheckpointError(source + ": nested more than " + std::to_string(maxDepth) + " levels deep");
            Level level;
            level.mapping = event.type == YAML_MAPPING_START_EVENT;
            // This must come before nextPath, which would otherwise join the mapping's previous
            // key and place the container under it.
            if (!levels.empty() && levels.back().mapping && !levels.back().haveKey)
                throw CheckpointError(source + ": a mapping or list used as a key");
            // The path is taken from the enclosing level, so it has to be formed before the new
            // level is pushed.
            level.path = nextPath();
            levels.push_back(std::move(level));
            break;
        }
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT:
            if (!levels.empty()) levels.pop_back();
            break;
        case YAML_SCALAR_EVENT:
        case YAML_ALIAS_EVENT: {
            // An alias is not resolved but stands as an empty text, which the number and flag
            // readers refuse.
            const std::string value = event.type == YAML_SCALAR_EVENT
                                          ? std::string(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length)
                                          : std::string();
            if (!levels.empty() && levels.back().mapping && !levels.back().haveKey) {
                levels.back().key = value;
                levels.back().haveKey = true;
            } else {
                // A key given twice in a mapping keeps its last scalar.
                config.scalars_[nextPath()] = value;
            }
            break;
        }
        default: break;
        }
    }
    return config;
}

ConfigYaml ConfigYaml::fromScalars(std::map<std::string, std::string> scalars, std::string source) {
    ConfigYaml config;
    config.scalars_ = std::move(scalars);
    config.source_ = std::move(source);
    return config;
}

std::optional<std::string> ConfigYaml::scalar(const std::string& path) const {
    const auto found = scalars_.find(path);
    if (found == scalars_.end()) return std::nullopt;
    return found->second;
}

// The whole text has to be consumed: "12" gives 12, while "1.5" stops after one character and is
// refused, as are an empty text and a number too large for long long.
long long ConfigYaml::integer(const std::string& path, long long fallback) const {
    const auto value = scalar(path);
    if (!value) return fallback;
    std::size_t used = 0;
    long long result = 0;
    try {
        result = std::stoll(*value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != value->size())
        throw CheckpointError(source_ + ": \"" + path + "\" is \"" + *value + "\", not a whole number");
    return result;
}

// Follows the same rule as integer but takes fractions and exponents, so "1e-3" gives 0.001.
double ConfigYaml::number(const std::string& path, double fallback) const {
    const auto value = scalar(path);
    if (!value) return fallback;
    std::size_t used = 0;
    double result = 0;
    try {
        result = std::stod(*value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != value->size())
        throw CheckpointError(source_ + ": \"" + path + "\" is \"" + *value + "\", not a number");
    return result;
}

bool ConfigYaml::flag(const std::string& path, bool fallback) const {
    const auto value = scalar(path);
    if (!value) return fallback;
    // The spellings are matched exactly, so "1" and "0" are neither true nor false here and end in
    // the error below.
    for (const char* yes : {"true", "True", "TRUE", "yes", "Yes", "on"})
        if (*value == yes) return true;
    for (const char* no : {"false", "False", "FALSE", "no", "No", "off"})
        if (*value == no) return false;
    throw CheckpointError(source_ + ": \"" + path + "\" is \"" + *value + "\", not true or false");
}

} // namespace diarizerconvert
