#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/model/Hashing.h"
#include "app/model/Uuid.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora {

// How the language model is told to summarise a meeting. Five templates are built in; the user
// may override a built-in (keeping its id), add templates and choose the active one. Everything
// lives in the user defaults: "customPromptTemplates" and "builtInOverrides" as compact JSON data,
// "activePromptTemplate" as the chosen id's upper-case text. Missing or undecodable values read
// as empty (a single bad template empties the whole value).
// Thread rule: no state of its own; the store may be used from any thread.
struct PromptTemplate {
    Uuid id;
    std::string name;
    std::string systemPrompt;
    std::string userPromptHint;

    friend bool operator==(const PromptTemplate&, const PromptTemplate&) = default;

    using Overrides = std::map<std::string, PromptTemplate>; // upper-case id text -> edited template

    static constexpr const char* customTemplatesKey = "customPromptTemplates";
    static constexpr const char* overridesKey = "builtInOverrides";
    static constexpr const char* activeKey = "activePromptTemplate";

    // The factory Standard template, the first of the built-ins.
    static const PromptTemplate& standard();
    // Standard, Daily Standup, Sales Call, 1:1 Mitarbeitergespräch, Brainstorm, with fixed ids.
    static const std::vector<PromptTemplate>& builtIns();

    // The list with every template whose upper-case id text is a key of `overrides` replaced
    // by that entry; same length and order.
    static std::vector<PromptTemplate> applyOverrides(const std::vector<PromptTemplate>& templates,
                                                      const Overrides& overrides);

    static Overrides loadOverrides(platform::UserDefaults& defaults);
    static void saveOverrides(const Overrides& overrides,
                              platform::UserDefaults& defaults);
    static void saveOverride(const PromptTemplate& edited,
                             platform::UserDefaults& defaults);
    // Resets a built-in to its factory texts; rewrites the overrides also when there was none.
    static void removeOverride(const Uuid& id, platform::UserDefaults& defaults);

    static std::vector<PromptTemplate> loadCustomTemplates(
        platform::UserDefaults& defaults);
    static void saveCustomTemplates(const std::vector<PromptTemplate>& templates,
                                    platform::UserDefaults& defaults);

    // The first of the overridden built-ins, then the custom templates, whose upper-case id text
    // equals the stored choice exactly (no choice: the Standard id); the factory Standard when none does.
    static PromptTemplate active(platform::UserDefaults& defaults);

    // The compact JSON form: "id", "name", "systemPrompt", "userPromptHint", in this order.
    nlohmann::ordered_json toJson() const;
    // Nothing unless all four members are present strings and the id is a UUID.
    static std::optional<PromptTemplate> fromJson(const nlohmann::json& object);
};

} // namespace parlora

template <>
struct std::hash<parlora::PromptTemplate> {
    std::size_t operator()(const parlora::PromptTemplate& r) const noexcept
    {
        return parlora::Hasher{}.add(r.id).add(r.name).add(r.systemPrompt).add(r.userPromptHint).value();
    }
};
