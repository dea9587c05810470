/*
 * Builds the table of models each class of devices may use and looks devices up in it by
 * identifier prefix. The constructor merges in the built-in table when asked, then derives the
 * known models, the default entry and the disabled lists from the supported lists. Reading JSON
 * ends in that constructor, so derived lists are rebuilt and not read. The built-in table is made
 * by the same constructor with merging off.
 */
#include "engine/core/ModelSupportConfig.h"

#include "engine/core/JSONCoding.h"

#include "engine/core/Constants.h"
#include "engine/support/Logging.h"

#include <algorithm>
#include <set>

namespace auralex {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kBuiltInName = "auralex-coreml-fallback";

// Names keep the order in which they first arrive, so the order of calls decides the order of the
// result.
void appendUnique(std::vector<std::string>& target, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (std::find(target.begin(), target.end(), name) == target.end()) target.push_back(name);
    }
}

// Identifiers are compared whole here, not as prefixes: "iPad13" and "iPad13,1" are not shared.
bool sharesIdentifier(const DeviceSupport& entry, const std::vector<DeviceSupport>& entries) {
    for (const auto& other : entries) {
        for (const auto& identifier : other.identifiers) {
            if (std::find(entry.identifiers.begin(), entry.identifiers.end(), identifier) != entry.identifiers.end()) {
                return true;
            }
        }
    }
    return false;
}

// Entry R of a repository table gets the supported models of the first built-in entry that
// shares one of its identifiers appended; built-in entries nobody shares are added at the end.
std::vector<DeviceSupport> mergedWithBuiltIn(const std::vector<DeviceSupport>& entries) {
    const auto& builtIn = Constants::fallbackModelSupportConfig().deviceSupports;
    std::vector<DeviceSupport> merged;
    for (const DeviceSupport& entry : entries) {
        // Only the first match in built-in order is used. An entry listing both "iPhone13" and
        // "iPhone14" gets the A14 models appended; the A15 entry is not merged into it, nor added
        // at the end, because it shares an identifier too.
        const auto match = std::find_if(builtIn.begin(), builtIn.end(), [&](const DeviceSupport& candidate) {
            return std::any_of(candidate.identifiers.begin(), candidate.identifiers.end(), [&](const std::string& id) {
                return std::find(entry.identifiers.begin(), entry.identifiers.end(), id) != entry.identifiers.end();
            });
        });
        DeviceSupport result = entry;
        if (match != builtIn.end()) {
            // Refilling from empty also drops repeats within the entry's own list, and keeps its
            // models ahead of the built-in ones: [a, b, a] with [b, c] gives [a, b, c].
            result.models.supported.clear();
            appendUnique(result.models.supported, entry.models.supported);
            appendUnique(result.models.supported, match->models.supported);
            result.models.disabled.clear();
        }
        merged.push_back(std::move(result));
    }
    for (const DeviceSupport& entry : builtIn) {
        if (!sharesIdentifier(entry, entries)) merged.push_back(entry);
    }
    return merged;
}

std::string quotedList(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", \"" : "\"") + texts[i] + "\"";
    return out + "]";
}

// The disabled list stays empty here because it depends on all entries together; the
// ModelSupportConfig constructor fills it.
DeviceSupport builtInEntry(const char* chips, std::vector<std::string> identifiers, const char* defaultModel,
                           std::vector<std::string> supported) {
    return {chips, std::move(identifiers), {defaultModel, std::move(supported), {}}};
}

} // namespace

ModelSupportConfig::ModelSupportConfig(std::string name, std::string version, std::vector<DeviceSupport> entries,
                                       bool includeBuiltIn)
    : repoName(std::move(name)), repoVersion(std::move(version)) {
    // The test asks whether repoName occurs inside the built-in name, not the reverse:
    // "auralex-coreml" merges, while a longer name that contains the built-in one does not. It
    // reads the member because the parameter has been moved from.
    deviceSupports = includeBuiltIn && kBuiltInName.find(repoName) != std::string_view::npos
                         ? mergedWithBuiltIn(entries)
                         : std::move(entries);
    // Must run over all entries before the steps below, which both need the complete list.
    for (const auto& entry : deviceSupports) appendUnique(knownModels, entry.models.supported);
    // With no identifiers this entry cannot match a device; it supports every known model. Its
    // default model is a fixed name, not checked against knownModels.
    defaultSupport = DeviceSupport{std::nullopt, {}, {"openai_whisper-base", knownModels, {}}};
    for (auto& entry : deviceSupports) {
        // Disabled is the known models minus the entry's own. With supported lists [a, b] and [b,
        // c], the first entry disables c and the second a. Clearing first discards whatever the
        // entries brought along.
        const std::set<std::string> supported(entry.models.supported.begin(), entry.models.supported.end());
        entry.models.disabled.clear();
        for (const auto& model : knownModels) {
            if (!supported.count(model)) entry.models.disabled.push_back(model);
        }
    }
}

// The longest matching prefix wins, whatever the order of entries. "iPad13,16" starts with both
// "iPad13,1" from the A14 entry and "iPad13,16" from the M1 entry, and gets the M1 models.
ModelSupport ModelSupportConfig::modelSupport(std::string_view deviceIdentifier) const {
    const DeviceSupport* best = nullptr;
    size_t bestLength = 0;
    for (const auto& entry : deviceSupports) {
        for (const auto& identifier : entry.identifiers) {
            // The first match is taken at any length; later ones must be strictly longer, so
            // between equal identifiers the earlier entry stays.
            if (deviceIdentifier.starts_with(identifier) && (!best || identifier.size() > bestLength)) {
                best = &entry;
                bestLength = identifier.size();
            }
        }
    }
    if (best) {
        vantor::Logging::debug({"Matched " + std::string(deviceIdentifier) + " to devices: " + quotedList(best->identifiers)});
        return best->models;
    }
    vantor::Logging::info({"No device support found for " + std::string(deviceIdentifier) + ", using default"});
    return defaultSupport.models;
}

const ModelSupportConfig& Constants::fallbackModelSupportConfig() {
    // Built on first use and kept for the rest of the program, so the returned reference stays
    // valid and other static objects can ask for it during start-up.
    static const ModelSupportConfig table = [] {
        const std::vector<std::string> tinyAndBase = {"openai_whisper-base", "openai_whisper-base.en",
                                                      "openai_whisper-tiny", "openai_whisper-tiny.en"};
        const std::vector<std::string> small = {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
                                                "openai_whisper-base.en", "openai_whisper-small", "openai_whisper-small.en"};
        // phones, m1 and m2 each begin as a copy of small, so a model added to small reaches every
        // entry except the first, which uses tinyAndBase.
        std::vector<std::string> phones = small;
        phones.insert(phones.end(), {"openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo_955MB",
                                     "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo_954MB",
                                     "distil-whisper_distil-large-v3_594MB", "distil-whisper_distil-large-v3_turbo_600MB",
                                     "openai_whisper-large-v3-v20240930_626MB",
                                     "openai_whisper-large-v3-v20240930_turbo_632MB"});
        std::vector<std::string> m1 = small;
        m1.insert(m1.end(), {"openai_whisper-large-v2", "openai_whisper-large-v2_949MB", "openai_whisper-large-v3",
                             "openai_whisper-large-v3_947MB", "distil-whisper_distil-large-v3",
                             "distil-whisper_distil-large-v3_594MB", "openai_whisper-large-v3-v20240930_626MB"});
        std::vector<std::string> m2 = small;
        m2.insert(m2.end(), {"openai_whisper-large-v2", "openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo",
                             "openai_whisper-large-v2_turbo_955MB", "openai_whisper-large-v3",
                             "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo",
                             "openai_whisper-large-v3_turbo_954MB", "distil-whisper_distil-large-v3",
                             "distil-whisper_distil-large-v3_594MB", "distil-whisper_distil-large-v3_turbo",
                             "distil-whisper_distil-large-v3_turbo_600MB", "openai_whisper-large-v3-v20240930",
                             "openai_whisper-large-v3-v20240930_turbo", "openai_whisper-large-v3-v20240930_626MB",
                             "openai_whisper-large-v3-v20240930_turbo_632MB"});
        // Identifiers are prefixes: "iPhone15" covers "iPhone15,2". A broad one may sit beside
        // narrower ones in another entry, as "iPad15" does with "iPad15,7", because the lookup
        // prefers the longer. Entry order still matters for the merge, which takes the first
        // match, and for the order of knownModels.
        std::vector<DeviceSupport> entries = {
            builtInEntry("A12, A13, S9, S10", {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
                         "openai_whisper-tiny", tinyAndBase),
            builtInEntry("A16, A17 Pro, A18",
                         {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
                         "openai_whisper-base", phones),
            builtInEntry("M1",
                         {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
                          "MacBookAir10,1", "Macmini9,1", "iMac21,1", "iMac21,2", "Mac13", "iPad13,4", "iPad13,5",
                          "iPad13,6", "iPad13,7", "iPad13,8", "iPad13,9", "iPad13,10", "iPad13,11", "iPad13,16",
                          "iPad13,17"},
                         "openai_whisper-large-v3-v20240930_626MB", m1),
            builtInEntry("M2, M3, M4",
                         {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8",
                          "iPad14,9", "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
                         "openai_whisper-large-v3-v20240930", m2),
            builtInEntry("A14", {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"}, "openai_whisper-base", small),
            builtInEntry("A15", {"iPhone14", "iPad14,1", "iPad14,2"}, "openai_whisper-base", phones),
        };
        // The last argument must stay false: the name matches itself, so true would call this
        // function again while its static is still being initialised.
        return ModelSupportConfig(std::string(kBuiltInName), "0.4", std::move(entries), false);
    }();
    return table;
}

const std::vector<std::string>& Constants::fallbackModelNames() {
    // Copied once from the built-in table, in order of first appearance across its entries; tables
    // read later do not change it.
    static const std::vector<std::string> names = fallbackModelSupportConfig().knownModels;
    return names;
}

void to_json(Json& json, const ModelSupport& support) {
    json = Json::object();
    json["default"] = support.defaultModel;
    json["supported"] = support.supported;
}

void from_json(const Json& json, ModelSupport& support) {
    support.defaultModel = jsoncoding::required<std::string>(json, "default");
    support.supported = jsoncoding::required<std::vector<std::string>>(json, "supported");
    // Drops names left from an earlier use of the object; they can be worked out only once the
    // whole table is known.
    support.disabled.clear();
}

void to_json(Json& json, const DeviceSupport& support) {
    json = Json::object();
    jsoncoding::putOptional(json, "chips", support.chips);
    json["identifiers"] = support.identifiers;
    json["models"] = support.models;
}

void from_json(const Json& json, DeviceSupport& support) {
    support.chips = jsoncoding::optional<std::string>(json, "chips");
    support.identifiers = jsoncoding::required<std::vector<std::string>>(json, "identifiers");
    // required has no instantiation for ModelSupport, so the member is fetched as raw JSON, which
    // reports a missing "models", and then decoded by the function above.
    support.models = jsoncoding::required<Json>(json, "models").get<ModelSupport>();
}

void to_json(Json& json, const ModelSupportConfig& config) {
    json = Json::object();
    json["name"] = config.repoName;
    json["version"] = config.repoVersion;
    json["device_support"] = config.deviceSupports;
}

void from_json(const Json& json, ModelSupportConfig& config) {
    // Fetched raw so that a value of the wrong shape is reported under its key before the entries
    // are decoded.
    const Json entries = jsoncoding::required<Json>(json, "device_support");
    if (!entries.is_array()) jsoncoding::typeMismatch("key \"device_support\"", "expected a list");
    // All members are read before the assignment, so a failed read leaves config as it was.
    // Passing true lets the name decide whether the built-in models are merged in.
    config = ModelSupportConfig(jsoncoding::required<std::string>(json, "name"),
                                jsoncoding::required<std::string>(json, "version"),
                                entries.get<std::vector<DeviceSupport>>(), true);
}

// These go through the ordered functions and so apply the same checks, but nlohmann::json sorts
// its keys, so the field order is lost.
AURALEX_JSON_PLAIN_FORM(ModelSupport)
AURALEX_JSON_PLAIN_FORM(DeviceSupport)
AURALEX_JSON_PLAIN_FORM(ModelSupportConfig)

} // namespace auralex
