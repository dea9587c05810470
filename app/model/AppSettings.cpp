/*
 * Reads typed settings from the user defaults passed in, holding no state of its own. Each reader
 * supplies its fallback at the point of reading, so nothing is written back when a key is missing.
 */
#include "app/model/AppSettings.h"

namespace parlora {

std::string_view AppSettings::shortLabel(WhisperModel model)
{
    switch (model) {
    case WhisperModel::tiny: return "Tiny";
    case WhisperModel::base: return "Base";
    case WhisperModel::small: return "Small";
    case WhisperModel::mediumDe: return "Medium";
    case WhisperModel::largeV3Turbo: return "Large v3 Turbo";
    }
    // Reached only by a value outside the enumerators; the label then matches the base fallback of
    // whisperModel().
    return "Base";
}

AppSettings::WhisperModel AppSettings::whisperModel(platform::UserDefaults& defaults)
{
    const auto stored = defaults.string(Key::whisperModel);
    // Two fallbacks are needed: one for a missing key, one for text that matches no case.
    return stored ? enumFromString<WhisperModel>(*stored).value_or(WhisperModel::base) : WhisperModel::base;
}

bool AppSettings::detectMeetingApps(platform::UserDefaults& defaults)
{
    return defaults.boolean(Key::detectMeetingApps).value_or(true);
}

AppSettings::LLMBackend AppSettings::llmBackend(platform::UserDefaults& defaults)
{
    const auto stored = defaults.string(Key::llmBackend);
    return stored ? enumFromString<LLMBackend>(*stored).value_or(LLMBackend::localOllama) : LLMBackend::localOllama;
}

std::optional<std::string> AppSettings::transcriptionLanguage(platform::UserDefaults& defaults)
{
    // The default is applied before the empty check, so a missing key gives "de" while a stored
    // empty string stays distinct.
    const std::string language = defaults.string(Key::whisperLanguage).value_or(std::string(defaultWhisperLanguage));
    if (language.empty())
        return std::nullopt;
    return language;
}

std::int64_t AppSettings::autoDeleteDays(platform::UserDefaults& defaults)
{
    return defaults.integer(Key::autoDeleteDays).value_or(0);
}

} // namespace parlora
