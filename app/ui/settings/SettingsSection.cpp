/*
 * Translates sections to their raw text, title and symbol, and finds a section from text by
 * comparing with rawValue(), so both directions share one spelling.
 */
#include "app/ui/settings/SettingsSection.h"

namespace parlora::ui {

std::optional<SettingsSection::Section> SettingsSection::fromString(const QString& text)
{
    // A new section must be added here too, or its text gives nullopt.
    for (Section s : {General, Ai, Privacy})
        if (rawValue(s) == text)
            return s;
    return std::nullopt;
}

QString SettingsSection::rawValue(Section section)
{
    switch (section) {
    case General: return QStringLiteral("general");
    case Ai: return QStringLiteral("ai");
    case Privacy: return QStringLiteral("privacy");
    }
    // Reached for a number outside the enum.
    return {};
}

QString SettingsSection::title(Section section)
{
    switch (section) {
    case General: return QStringLiteral("Allgemein");
    case Ai: return QStringLiteral("KI");
    case Privacy: return QStringLiteral("Datenschutz");
    }
    return {};
}

QString SettingsSection::symbolName(Section section)
{
    switch (section) {
    case General: return QStringLiteral("gearshape");
    case Ai: return QStringLiteral("sparkles");
    case Privacy: return QStringLiteral("lock.shield");
    }
    return {};
}

} // namespace parlora::ui
