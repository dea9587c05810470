/*
 * Supplies the prompt templates that ship with the program and keeps the user's changes to them,
 * and the user's own templates, as JSON in UserDefaults. Edits are stored apart from the built-in
 * list, as an object keyed by id text, and are laid over it by applyOverrides; custom templates
 * are a separate array. Reading runs from storedJson through fromJson, writing from toJson through
 * storeJson. active() joins both sources and picks the template whose id is stored as the choice.
 */
#include "app/model/PromptTemplate.h"

#include <nlohmann/json.hpp>

#include "app/model/JsonText.h"
#include "platform/foundation/BoundedJson.h"

namespace parlora {

namespace {

PromptTemplate builtIn(const char* id, const char* name, const char* systemPrompt, const char* hint)
{
    // The parsed id is dereferenced without a test, so `id` has to be a well-formed UUID literal.
    return PromptTemplate{*Uuid::fromString(id), name, systemPrompt, hint};
}

// Gives nullopt both for a key without data and for bytes that do not parse, so callers treat the
// two alike, as nothing stored.
std::optional<nlohmann::json> storedJson(platform::UserDefaults& defaults, const char* key)
{
    const auto data = defaults.data(key);
    if (!data)
        return std::nullopt;
    nlohmann::json value = platform::boundedjson::parseOrDiscarded(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

void storeJson(platform::UserDefaults& defaults, const char* key, const nlohmann::ordered_json& value)
{
    const std::string text = writeJson(value, JsonLayout::compact);
    defaults.set(key, platform::UserDefaults::Data(text.begin(), text.end()));
}

} // namespace

const PromptTemplate& PromptTemplate::standard()
{
    // Relies on the order of builtIns(): whichever entry stands first is the default and the
    // fallback of active().
    return builtIns().front();
}

const std::vector<PromptTemplate>& PromptTemplate::builtIns()
{
    // Built once, on the first call, and kept until the program ends, so references into it stay
    // valid. Stored edits and the stored choice find a template by its id: changing an id here
    // would detach both from it.
    static const std::vector<PromptTemplate> templates = {
        builtIn("00000000-0000-4000-8000-000000000001", "Standard",
                "Du bist ein präziser Meeting-Assistent. Antworte ausschließlich auf Deutsch und immer als gültiges "
                "JSON.\n"
                "\n"
                "Qualitätsregeln:\n"
                "- Fasse das gesamte Transkript zusammen — auch Aussagen, die erst spät im Gespräch fallen.\n"
                "- Gruppiere zusammengehörige Aussagen zu Themen statt sie wörtlich zu zitieren.\n"
                "- Erfinde NICHTS hinzu. Nur was wirklich gesagt wurde.\n"
                "- Schreibe in vollständigen, klaren Sätzen ohne Tippfehler.\n"
                "- \"tldr\": 1–3 Sätze, die die Essenz und das Ergebnis des Gesprächs treffen.\n"
                "- \"keyPoints\": konkrete inhaltliche Aussagen (3–7 Punkte). Keine Floskeln, keine Wiederholung der "
                "TL;DR.\n"
                "- \"actionItems\": NUR echte Aufgaben/Zusagen mit klarer Handlung. Wenn keine vorhanden → leeres "
                "Array []. Niemals Platzhalter wie \"Keine Aufgaben gefunden\" eintragen.\n"
                "- \"decisions\": NUR getroffene Entscheidungen. Wenn keine vorhanden → leeres Array [].\n"
                "- Wenn das Transkript kein klassisches Arbeits-Meeting ist (z.B. privates Gespräch, Test-Aufnahme), "
                "trotzdem inhaltlich sinnvoll zusammenfassen — keyPoints dürfen dann auch beobachtende Aussagen sein.",
                "Strukturierte TL;DR + Kernpunkte + Action Items + Entscheidungen."),
        builtIn("00000000-0000-4000-8000-000000000002", "Daily Standup",
                "Du bist ein Scrum-Master. Fasse das Standup pro Person zusammen mit: was gestern geschafft, was "
                "heute geplant, Blocker.",
                "Pro Person: Done · Today · Blockers."),
        builtIn("00000000-0000-4000-8000-000000000003", "Sales Call",
                "Du bist ein Sales-Coach. Extrahiere Pain-Points, Budget-Indikatoren, Decision-Maker, nächste "
                "Schritte.",
                "Pain Points · Budget · DM · Next Steps."),
        builtIn("00000000-0000-4000-8000-000000000004", "1:1 Mitarbeitergespräch",
                "Du fasst ein 1:1-Gespräch zwischen Manager und Mitarbeiter strukturiert zusammen.",
                "Themen · Wünsche · Vereinbarungen · Follow-ups."),
        builtIn("00000000-0000-4000-8000-000000000005", "Brainstorm",
                "Du fasst eine Brainstorming-Session zusammen und gruppierst die Ideen nach Themen.",
                "Ideen-Cluster · Top 3 · Open Questions."),
    };
    return templates;
}

// Keeps the order and number of `templates`; each one is looked up by its id text and replaced
// whole, not field by field. An override whose key matches no template has no effect.
std::vector<PromptTemplate> PromptTemplate::applyOverrides(const std::vector<PromptTemplate>& templates,
                                                           const Overrides& overrides)
{
    std::vector<PromptTemplate> result;
    result.reserve(templates.size());
    for (const PromptTemplate& t : templates) {
        const auto edited = overrides.find(t.id.uuidString());
        result.push_back(edited != overrides.end() ? edited->second : t);
    }
    return result;
}

nlohmann::ordered_json PromptTemplate::toJson() const
{
    // fromJson reads these same four keys, so a key renamed on one side alone makes stored
    // templates undecodable.
    return {{"id", id.uuidString()}, {"name", name}, {"systemPrompt", systemPrompt}, {"userPromptHint", userPromptHint}};
}

// Needs an object with all four members as strings and an id that parses; otherwise nullopt. Empty
// strings pass for the other three, and additional members are ignored.
std::optional<PromptTemplate> PromptTemplate::fromJson(const nlohmann::json& object)
{
    if (!object.is_object())
        return std::nullopt;
    // Points into `object` instead of copying. The type is tested first because get_ref throws on
    // a value of another type; a missing key and a wrong type both give null.
    const auto text = [&](const char* key) -> const std::string* {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* id = text("id");
    const std::string* name = text("name");
    const std::string* systemPrompt = text("systemPrompt");
    const std::string* hint = text("userPromptHint");
    const std::optional<Uuid> uuid = id ? Uuid::fromString(*id) : std::nullopt;
    if (!uuid || !name || !systemPrompt || !hint)
        return std::nullopt;
    return PromptTemplate{*uuid, *name, *systemPrompt, *hint};
}

PromptTemplate::Overrides PromptTemplate::loadOverrides(platform::UserDefaults& defaults)
{
    const auto stored = storedJson(defaults, overridesKey);
    if (!stored || !stored->is_object())
        return {};
    Overrides overrides;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        auto edited = fromJson(it.value());
        // One entry that does not decode discards the whole set: of three entries with a broken
        // second, the result is empty, not two.
        if (!edited)
            return {};
        overrides.emplace(it.key(), std::move(*edited));
    }
    return overrides;
}

void PromptTemplate::saveOverrides(const Overrides& overrides, platform::UserDefaults& defaults)
{
    // Starts as an explicit object, so an empty map is stored as {} and not as null.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, edited] : overrides)
        object[key] = edited.toJson();
    storeJson(defaults, overridesKey, object);
}

void PromptTemplate::saveOverride(const PromptTemplate& edited, platform::UserDefaults& defaults)
{
    // The whole set lives under one key, so it is read, changed and written back; writing the new
    // edit alone would drop those of the other templates.
    Overrides overrides = loadOverrides(defaults);
    // Replaces an earlier edit of the same template, where a plain insert would keep the old one.
    overrides.insert_or_assign(edited.id.uuidString(), edited);
    saveOverrides(overrides, defaults);
}

void PromptTemplate::removeOverride(const Uuid& id, platform::UserDefaults& defaults)
{
    Overrides overrides = loadOverrides(defaults);
    // Without its entry the template shows its built-in text again through applyOverrides. An id
    // without an override erases nothing.
    overrides.erase(id.uuidString());
    saveOverrides(overrides, defaults);
}

std::vector<PromptTemplate> PromptTemplate::loadCustomTemplates(platform::UserDefaults& defaults)
{
    const auto stored = storedJson(defaults, customTemplatesKey);
    if (!stored || !stored->is_array())
        return {};
    std::vector<PromptTemplate> templates;
    for (const auto& element : *stored) {
        auto custom = fromJson(element);
        // All or nothing, as in loadOverrides; otherwise the stored order is kept.
        if (!custom)
            return {};
        templates.push_back(std::move(*custom));
    }
    return templates;
}

void PromptTemplate::saveCustomTemplates(const std::vector<PromptTemplate>& templates,
                                         platform::UserDefaults& defaults)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const PromptTemplate& t : templates)
        array.push_back(t.toJson());
    storeJson(defaults, customTemplatesKey, array);
}

PromptTemplate PromptTemplate::active(platform::UserDefaults& defaults)
{
    // The choice is compared as text with uuidString(), never parsed. With nothing stored it is
    // the standard template's id, so an edit of that template still applies.
    const std::string chosen = defaults.string(activeKey).value_or(standard().id.uuidString());
    std::vector<PromptTemplate> candidates = applyOverrides(builtIns(), loadOverrides(defaults));
    // Custom templates come after the built-in ones, so a built-in one wins if both carry the same
    // id.
    for (PromptTemplate& custom : loadCustomTemplates(defaults))
        candidates.push_back(std::move(custom));
    for (const PromptTemplate& candidate : candidates)
        if (candidate.id.uuidString() == chosen)
            return candidate;
    // Reached when the chosen id matches no candidate, such as a custom template deleted since.
    // This returns the standard template as built in, without the user's edit of it.
    return standard();
}

} // namespace parlora
