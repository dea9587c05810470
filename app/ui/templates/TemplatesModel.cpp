/*
 * Keeps working copies of both template lists and the active id, loaded by attach(), and builds
 * the maps for QML from them on demand. Edits come in as maps, pass through fromMap(), and change
 * both the store and the copies before changed() makes the properties read again. An edited
 * built-in is stored as an override and its list is rebuilt, while own templates are stored as one
 * whole list. Without defaults or with an unreadable id, an operation returns with no write and no
 * signal.
 */
#include "app/ui/templates/TemplatesModel.h"

#include <algorithm>

#include "app/shell/AppServices.h"
#include "app/ui/main/ScreenServices.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora::ui {

TemplatesModel::TemplatesModel(QObject* parent) : QObject(parent) {}

// The defaults are borrowed and must outlive their use here, because later operations write to
// them.
TemplatesModel::TemplatesModel(platform::UserDefaults& defaults, QObject* parent) : QObject(parent)
{
    attach(&defaults);
}

void TemplatesModel::setServices(ScreenServices* services)
{
    if (services_ == services)
        return;
    services_ = services;
    // This emits changed() itself, so the lists are already the new ones when servicesChanged()
    // follows.
    attach(services ? &services->defaults() : nullptr);
    emit servicesChanged();
}

void TemplatesModel::attach(platform::UserDefaults* defaults)
{
    defaults_ = defaults;
    // Cleared first so that nothing of the former store remains when the new one is null.
    builtIns_.clear();
    customs_.clear();
    if (defaults_) {
        // Read once: changes made elsewhere while the screen is shown appear when it is made anew.
        reloadBuiltIns();
        customs_ = PromptTemplate::loadCustomTemplates(*defaults_);
        activeID_ = PromptTemplate::active(*defaults_).id;
    }
    emit changed();
}

void TemplatesModel::reloadBuiltIns()
{
    // Needs attached defaults, which its callers check. It starts from the plain built-ins each
    // time, so a removed override leaves no trace in the list.
    builtIns_ = PromptTemplate::applyOverrides(PromptTemplate::builtIns(), PromptTemplate::loadOverrides(*defaults_));
}

QString TemplatesModel::activeID() const
{
    // activeID_ keeps its last value after a detach, so the null check is what makes the result
    // empty.
    return defaults_ ? QString::fromStdString(activeID_.uuidString()) : QString();
}

QVariantMap TemplatesModel::toMap(const PromptTemplate& t, bool builtIn) const
{
    const QString id = QString::fromStdString(t.id.uuidString());
    const QString name = QString::fromStdString(t.name);
    // The last three entries are derived for display and are not read back by fromMap(). For own
    // templates, builtIn is false and the override lookup is skipped.
    return {{QStringLiteral("id"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("systemPrompt"), QString::fromStdString(t.systemPrompt)},
            {QStringLiteral("userPromptHint"), QString::fromStdString(t.userPromptHint)},
            {QStringLiteral("iconName"), iconName(name)},
            {QStringLiteral("isActive"), t.id == activeID_},
            {QStringLiteral("isOverridden"), builtIn && isOverridden(id)}};
}

std::optional<PromptTemplate> TemplatesModel::fromMap(const QVariantMap& map)
{
    // An id is required, but a missing text simply becomes an empty string.
    const auto id = Uuid::fromString(map.value(QStringLiteral("id")).toString().toStdString());
    if (!id)
        return std::nullopt;
    return PromptTemplate{*id, map.value(QStringLiteral("name")).toString().toStdString(),
                          map.value(QStringLiteral("systemPrompt")).toString().toStdString(),
                          map.value(QStringLiteral("userPromptHint")).toString().toStdString()};
}

QVariantList TemplatesModel::builtInsList() const
{
    QVariantList list;
    for (const PromptTemplate& t : builtIns_)
        list.append(toMap(t, true));
    return list;
}

QVariantList TemplatesModel::customsList() const
{
    QVariantList list;
    for (const PromptTemplate& t : customs_)
        list.append(toMap(t, false));
    return list;
}

QString TemplatesModel::iconName(const QString& name)
{
    const QString lower = name.toLower();
    // The order matters when a name fits several rules: "Sales Standup" gets the calendar symbol,
    // because "standup" is tested before "sales".
    static const std::pair<const char*, const char*> rules[] = {{"standup", "calendar.badge.clock"},
                                                                {"sales", "chart.line.uptrend.xyaxis"},
                                                                {"1:1", "person.2"},
                                                                {"brain", "lightbulb.fill"},
                                                                {"standard", "sparkles"}};
    for (const auto& [part, symbol] : rules)
        if (lower.contains(QString::fromUtf8(part)))
            return QString::fromUtf8(symbol);
    return QStringLiteral("doc.text");
}

bool TemplatesModel::isOverridden(const QString& id) const
{
    if (!defaults_)
        return false;
    // Upper-casing lets an id in lower case find its entry. The overrides are read from the store
    // on each call, not from a copy.
    return PromptTemplate::loadOverrides(*defaults_).count(id.toUpper().toStdString()) > 0;
}

QVariantMap TemplatesModel::newTemplate() const
{
    // Nothing is stored yet: a cancelled sheet leaves no trace, and addTemplate() does the saving.
    return toMap(PromptTemplate{Uuid::random(), "Neue Vorlage", "", ""}, false);
}

void TemplatesModel::activate(const QString& id)
{
    const auto uuid = Uuid::fromString(id.toStdString());
    if (!defaults_ || !uuid)
        return;
    // The parsed id is written in its own text form, not in the caller's spelling.
    defaults_->set(PromptTemplate::activeKey, uuid->uuidString());
    activeID_ = *uuid;
    emit changed();
}

void TemplatesModel::saveTemplate(bool builtIn, const QVariantMap& edited)
{
    const auto t = fromMap(edited);
    if (!defaults_ || !t)
        return;
    if (builtIn) {
        PromptTemplate::saveOverride(*t, *defaults_);
        reloadBuiltIns();
    } else {
        // A known id is replaced in place, so the card keeps its position; an unknown one is added
        // at the end.
        auto it = std::find_if(customs_.begin(), customs_.end(), [&](const PromptTemplate& c) { return c.id == t->id; });
        if (it != customs_.end())
            *it = *t;
        else
            customs_.push_back(*t);
        PromptTemplate::saveCustomTemplates(customs_, *defaults_);
    }
    emit changed();
}

void TemplatesModel::removeTemplate(bool builtIn, const QString& id)
{
    const auto uuid = Uuid::fromString(id.toStdString());
    if (!defaults_ || !uuid)
        return;
    if (builtIn) {
        // A built-in cannot be deleted: dropping its override puts it back to its original texts,
        // and it stays in the list.
        PromptTemplate::removeOverride(*uuid, *defaults_);
        reloadBuiltIns();
    } else {
        // An unknown id removes nothing, but the list is still saved and changed() raised.
        std::erase_if(customs_, [&](const PromptTemplate& c) { return c.id == *uuid; });
        PromptTemplate::saveCustomTemplates(customs_, *defaults_);
    }
    emit changed();
}

void TemplatesModel::addTemplate(const QVariantMap& edited)
{
    const auto t = fromMap(edited);
    if (!defaults_ || !t)
        return;
    // Appends without looking for an equal id, unlike saveTemplate(), so it relies on a fresh one
    // such as newTemplate() gives.
    customs_.push_back(*t);
    PromptTemplate::saveCustomTemplates(customs_, *defaults_);
    emit changed();
}

} // namespace parlora::ui
