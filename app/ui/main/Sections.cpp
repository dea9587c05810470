/*
 * Looks up the fixed texts and symbols of the main window's sections in one constant table,
 * indexed by the section's enum value.
 */
#include "app/ui/main/Sections.h"

#include <array>

namespace parlora::ui {
namespace {

struct Entry {
    const char* caseName;
    const char* title;
    const char* symbol;
};

// The order must follow Sections::Section, since an entry is found by position alone: Search is 5
// and takes the sixth entry.
constexpr std::array<Entry, Sections::count> entries{{
    {"home", "Home", "house.fill"},
    {"meetings", "Meetings", "waveform"},
    {"actions", "Tasks", "checklist"},
    {"decisions", "Entscheidungen", "checkmark.seal.fill"},
    {"templates", "Vorlagen", "doc.on.doc.fill"},
    {"search", "Suche", "magnifyingglass"},
    {"importFiles", "Import", "square.and.arrow.down"},
    {"settings", "Einstellungen", "gearshape.fill"},
}};

const Entry* entry(int section)
{
    // QML passes a plain int, so values outside 0 to 7 give null and the callers return an empty
    // string.
    return section >= 0 && section < Sections::count ? &entries[std::size_t(section)] : nullptr;
}

} // namespace

QString Sections::title(int section)
{
    const Entry* e = entry(section);
    return e ? QString::fromUtf8(e->title) : QString();
}

QString Sections::symbolName(int section)
{
    const Entry* e = entry(section);
    return e ? QString::fromUtf8(e->symbol) : QString();
}

QString Sections::caseName(int section)
{
    const Entry* e = entry(section);
    return e ? QString::fromUtf8(e->caseName) : QString();
}

QVariantList Sections::sidebarSections() const
{
    QVariantList list;
    // Relies on Settings being the last case: a section added after it would not be listed.
    for (int s = Home; s < Settings; ++s)
        list.append(s);
    return list;
}

} // namespace parlora::ui
