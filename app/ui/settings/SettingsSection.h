#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace parlora::ui {

// The settings screen's sections in switcher order, with their titles and symbols.
class SettingsSection : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum Section { General, Ai, Privacy };
    Q_ENUM(Section)

    using QObject::QObject;

    // "general", "ai", "privacy"; any other text (also "Privacy") is no section.
    static std::optional<Section> fromString(const QString& text);
    Q_INVOKABLE static QString rawValue(Section section);
    Q_INVOKABLE static QString title(Section section);
    Q_INVOKABLE static QString symbolName(Section section);
};

} // namespace parlora::ui
