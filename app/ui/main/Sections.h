#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace parlora::ui {

// The eight sections of the main window, in their fixed order, each with its title and symbol.
// QML spells the cases with a capital letter (Sections.Home); in texts a section is its case name.
// Thread rule: any thread (constants).
class Sections : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The sections the sidebar lists above its flexible space: all but settings, in case order.
    Q_PROPERTY(QVariantList sidebarSections READ sidebarSections CONSTANT)

public:
    enum Section { Home, Meetings, Actions, Decisions, Templates, Search, ImportFiles, Settings };
    Q_ENUM(Section)
    static constexpr int count = 8;

    explicit Sections(QObject* parent = nullptr) : QObject(parent) {}

    // "Home", "Meetings", "Tasks", "Entscheidungen", "Vorlagen", "Suche", "Import", "Einstellungen".
    Q_INVOKABLE static QString title(int section);
    Q_INVOKABLE static QString symbolName(int section);
    // "home", "meetings", …, "importFiles", "settings".
    Q_INVOKABLE static QString caseName(int section);
    QVariantList sidebarSections() const;
};

} // namespace parlora::ui
