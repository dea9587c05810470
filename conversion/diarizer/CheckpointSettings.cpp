/*
 * Two sources of settings are brought together here: the dictionary saved in a checkpoint and the
 * configuration text. readHyperParameters parses the checkpoint's pickle and flattens the nested
 * dictionary into dotted scalars, held in a ConfigYaml so that both sources are read by the same
 * code. The typed getters of CheckpointSettings hand settle a small reader, and settle decides
 * which source answers. Errors keep the name of the file or source they arose in, so a message can
 * be traced to its origin.
 */
#include "conversion/diarizer/CheckpointSettings.h"

#include "conversion/diarizer/CheckpointArchive.h"
#include "conversion/diarizer/CheckpointError.h"
#include "conversion/diarizer/PickleMachine.h"

#include <cstdio>
#include <map>

namespace diarizerconvert {
namespace {

// Far deeper than any architecture's settings; a pickle that nests further is not describing one.
constexpr int maxSettingsDepth = 16;

// The configuration keys sit under "model:" in config.yaml.
std::string configKey(const std::string& key) { return "model." + key; }

std::string scalarText(const PickleValue& value) {
    using Kind = PickleValue::Kind;
    switch (value.kind) {
    case Kind::integer: return std::to_string(value.integer);
    case Kind::boolean: return value.integer ? "true" : "false";
    case Kind::floating: {
        char text[32];
        // Seventeen significant digits bring back the same double when parsed: 0.1 is written as
        // 0.10000000000000001, which reads equal to a configured 0.1, so settle sees no
        // disagreement.
        std::snprintf(text, sizeof text, "%.17g", value.floating);
        return text;
    }
    case Kind::text: return value.text;
    case Kind::none: return "";
    // A value of a kind no setting of these networks has: kept under its key, so that reading it
    // as a number or a flag is refused by name instead of falling back to another source.
    default: return "(" + (value.text.empty() ? std::string("a Python object") : value.text) + ")";
    }
}

// Walks depth first and writes one scalar per leaf: {"lstm": {"num_layers": 4}} gives
// "lstm.num_layers" = "4", and a list [5, 7] under "a" gives "a.0" and "a.1". An empty dictionary
// or list leaves no entry. The depth limit also ends the walk of a container that holds itself.
void flatten(const Pickle& pickle, std::size_t index, const std::string& path, int depth,
             std::map<std::string, std::string>& scalars) {
    const PickleValue& value = pickle.at(index);
    using Kind = PickleValue::Kind;
    if (depth > maxSettingsDepth) throw CheckpointError("hyper_parameters nested more than " + std::to_string(maxSettingsDepth) + " levels deep");
    if (value.kind == Kind::dict) {
        for (const auto& [key, item] : value.entries) {
            const PickleValue& name = pickle.at(key);
            // A key that is no text has no place in a dotted path, so its whole subtree is left
            // out.
            if (name.kind != Kind::text) continue;
            flatten(pickle, item, path.empty() ? name.text : path + "." + name.text, depth + 1, scalars);
        }
    } else if (value.kind == Kind::list || value.kind == Kind::tuple) {
        for (std::size_t i = 0; i < value.items.size(); ++i)
            flatten(pickle, value.items[i], path + "." + std::to_string(i), depth + 1, scalars);
    } else {
        scalars[path] = scalarText(value);
    }
}

} // namespace

// The readers are called only for a source known to hold the key, so the fallbacks they pass on
// are not used. Both values are compared after reading: a saved "true" agrees with a configured
// "yes" when read as a flag, though their texts differ.
template <typename Value, typename Read>
Value CheckpointSettings::settle(const std::string& key, Value fallback, Read read) const {
    const auto saved = hyperParameters_.scalar(key);
    const auto configured = config_.scalar(configKey(key));
    if (!saved && !configured) return fallback;
    if (!saved) return read(config_, configKey(key));
    const Value value = read(hyperParameters_, key);
    if (configured && read(config_, configKey(key)) != value)
        throw CheckpointError(config_.source() + ": \"" + configKey(key) + "\" is " + *configured +
                              ", but the checkpoint was trained with \"" + key + "\" " + *saved);
    return value;
}

long long CheckpointSettings::integer(const std::string& key, long long fallback) const {
    return settle(key, fallback, [](const ConfigYaml& source, const std::string& path) { return source.integer(path, 0); });
}

double CheckpointSettings::number(const std::string& key, double fallback) const {
    return settle(key, fallback, [](const ConfigYaml& source, const std::string& path) { return source.number(path, 0); });
}

bool CheckpointSettings::flag(const std::string& key, bool fallback) const {
    return settle(key, fallback, [](const ConfigYaml& source, const std::string& path) { return source.flag(path, false); });
}

std::string CheckpointSettings::text(const std::string& key, const std::string& fallback) const {
    return settle(key, fallback, [](const ConfigYaml& source, const std::string& path) { return *source.scalar(path); });
}

std::string CheckpointSettings::origin(const std::string& key) const {
    if (hyperParameters_.scalar(key)) return hyperParameters_.source() + ": \"" + key + "\"";
    return config_.source() + ": \"" + configKey(key) + "\"";
}

ConfigYaml readHyperParameters(const std::filesystem::path& weightsFile) {
    const std::string source = weightsFile.string() + ": hyper_parameters";
    const CheckpointArchive archive(weightsFile);
    for (const auto& [name, record] : archive.records()) {
        const auto slash = name.find('/');
        // Matches the name after its first slash: "archive/data.pkl" passes, while "data.pkl"
        // alone or "a/b/data.pkl" does not.
        if (slash == std::string::npos || name.compare(slash + 1, std::string::npos, "data.pkl") != 0) continue;
        const Pickle pickle = [&] {
            try {
                return Pickle::parse(archive.read(name, "the description of the saved object"));
            } catch (const CheckpointError& error) {
                // The parser knows only the bytes it was given, so the file's name is put in front
                // here.
                throw CheckpointError(weightsFile.string() + ": " + error.what());
            }
        }();
        const auto saved = pickle.lookup(pickle.root(), "hyper_parameters");
        if (!saved) break;
        if (pickle.at(*saved).kind != PickleValue::Kind::dict)
            throw CheckpointError(source + " is no dictionary; the network it describes cannot be told");
        std::map<std::string, std::string> scalars;
        try {
            flatten(pickle, *saved, "", 0, scalars);
        } catch (const CheckpointError& error) {
            throw CheckpointError(weightsFile.string() + ": " + error.what());
        }
        return ConfigYaml::fromScalars(std::move(scalars), source);
    }
    // Reached without a matching record or without the entry; the empty result makes settle turn
    // to the configuration.
    return ConfigYaml::fromScalars({}, source);
}

} // namespace diarizerconvert
