#pragma once

#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/ui/main/ScreenServices.h"

#include "app/model/PromptTemplate.h"

namespace platform {
class UserDefaults;
}

namespace parlora::ui {

// The templates screen's state over the template store: the built-ins with their overrides, the own
// templates, the active one, and the operations of its cards and editor sheets. Every change is
// written to the store at once. Templates reach QML as maps with "id", "name", "systemPrompt",
// "userPromptHint", "iconName", "isActive", "isOverridden".
// Thread rule: the UI thread.
class TemplatesModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(QVariantList builtIns READ builtInsList NOTIFY changed)
    Q_PROPERTY(QVariantList customs READ customsList NOTIFY changed)
    Q_PROPERTY(QString activeID READ activeID NOTIFY changed)

public:
    explicit TemplatesModel(QObject* parent = nullptr);
    explicit TemplatesModel(platform::UserDefaults& defaults, QObject* parent = nullptr);

    ScreenServices* services() const { return services_; }
    void setServices(ScreenServices* services);

    const std::vector<PromptTemplate>& builtIns() const { return builtIns_; }
    const std::vector<PromptTemplate>& customs() const { return customs_; }
    QString activeID() const;
    QVariantList builtInsList() const;
    QVariantList customsList() const;

    // The card's symbol: by the first of "standup", "sales", "1:1", "brain", "standard" that the
    // lower-cased name contains; "doc.text" for none.
    Q_INVOKABLE static QString iconName(const QString& name);
    // Whether the store holds an override for the built-in with this id.
    Q_INVOKABLE bool isOverridden(const QString& id) const;
    // A fresh own template for the new-template sheet: a random id, "Neue Vorlage", empty texts.
    Q_INVOKABLE QVariantMap newTemplate() const;

    Q_INVOKABLE void activate(const QString& id);
    // `builtIn` tells which sheet the template came from; `edited` is the editor's template.
    Q_INVOKABLE void saveTemplate(bool builtIn, const QVariantMap& edited);
    Q_INVOKABLE void removeTemplate(bool builtIn, const QString& id);
    Q_INVOKABLE void addTemplate(const QVariantMap& edited);

signals:
    void servicesChanged();
    void changed();

private:
    void attach(platform::UserDefaults* defaults);
    QVariantMap toMap(const PromptTemplate& t, bool builtIn) const;
    static std::optional<PromptTemplate> fromMap(const QVariantMap& map);
    void reloadBuiltIns();

    QPointer<ScreenServices> services_;
    platform::UserDefaults* defaults_ = nullptr;
    std::vector<PromptTemplate> builtIns_;
    std::vector<PromptTemplate> customs_;
    Uuid activeID_;
};

} // namespace parlora::ui
