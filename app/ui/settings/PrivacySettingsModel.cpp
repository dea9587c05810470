/*
 * Works on either the storage given to the constructor or the one reached through the services;
 * storage() chooses between them. With a direct storage, a clean-up deletes and reports before the
 * call returns. With services alone, it looks up the expired ids as a background job and continues
 * in a callback on the UI thread. Either way the count is reported by cleanedUp, with 0 when
 * nothing could be done.
 */
#include "app/ui/settings/PrivacySettingsModel.h"

#include <QDir>

#include "app/model/MeetingStorage.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingChanges.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/ui/main/ScreenServices.h"

namespace parlora::ui {
namespace {

struct Choice {
    const char* label;
    int days;
};
// choices() and choiceIndex() both walk this array, so an entry's position is its menu index: 30
// days gives 2.
constexpr Choice kChoices[] = {{"Nie löschen", 0}, {"7 Tage", 7}, {"30 Tage", 30}, {"90 Tage", 90}, {"1 Jahr", 365}};

} // namespace

PrivacySettingsModel::PrivacySettingsModel(QObject* parent) : QObject(parent) {}

PrivacySettingsModel::PrivacySettingsModel(MeetingStorage& storage, QObject* parent) : QObject(parent), storage_(&storage) {}

void PrivacySettingsModel::setServices(ScreenServices* services)
{
    if (services_ == services)
        return;
    services_ = services;
    emit servicesChanged();
}

MeetingStorage* PrivacySettingsModel::storage() const
{
    // A storage given directly wins, even if services are set later.
    if (storage_)
        return storage_;
    return services_ ? &services_->services().storage() : nullptr;
}

QVariantList PrivacySettingsModel::choices()
{
    QVariantList list;
    for (const Choice& c : kChoices)
        list.append(QVariantMap{{QStringLiteral("label"), QString::fromUtf8(c.label)}, {QStringLiteral("days"), c.days}});
    return list;
}

int PrivacySettingsModel::choiceIndex(int days)
{
    for (int i = 0; i < static_cast<int>(std::size(kChoices)); ++i)
        if (kChoices[i].days == days)
            return i;
    return -1;
}

void PrivacySettingsModel::cleanUpNow(int days)
{
    if (days < 1) {
        emit cleanedUp(0);
        return;
    }
    // Without services and without a direct storage, storage() is null, so this branch also
    // reports 0.
    if (storage_ || !services_) {
        MeetingStorage* store = storage();
        emit cleanedUp(store ? store->purgeMeetings(days) : 0);
        return;
    }
    AppServices& services = services_->services();
    // The job captures the storage pointer, the days and the time by value, so it touches neither
    // this object nor services_ from the other thread.
    std::function<std::vector<Uuid>()> look = [storage = &services.storage(), days, now = services.now()] {
        return MeetingStore::expiredMeetings(storage->loadAll(), days, now);
    };
    ui_.run<std::vector<Uuid>>(services.fileLooks(), std::move(look), [this](Outcome<std::vector<Uuid>> outcome) {
        // services_ is a QPointer and may have become null while the job ran, so it is tested
        // again before use.
        if (!outcome.succeeded() || !services_) {
            emit cleanedUp(0);
            return;
        }
        // The lists let the meetings go at once; their files go in one batch in the writer's
        // background, as the start's purge does, so that a change the person makes meanwhile never
        // waits behind them.
        AppServices& services = services_->services();
        for (const Uuid& id : *outcome.value)
            services.meetingChanges().announceDeleted(id, this);
        services.meetingWriter().purge(*outcome.value);
        emit cleanedUp(int(outcome.value->size()));
    });
}

QString PrivacySettingsModel::dataFolder() const
{
    MeetingStorage* store = storage();
    if (!store)
        return {};
    QString path = QDir::cleanPath(QString::fromStdString(store->baseDirectoryPath().string()));
    const QString home = QDir::cleanPath(QDir::homePath());
    // The slash in the comparison keeps siblings apart: with home /home/a, /home/a/data becomes
    // ~/data, but /home/ab/data stays whole.
    if (path == home || path.startsWith(home + QLatin1Char('/')))
        path = QLatin1Char('~') + path.mid(home.size());
    return path + QLatin1Char('/');
}

} // namespace parlora::ui
