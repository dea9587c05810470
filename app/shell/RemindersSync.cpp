/*
 * Writes a meeting's action items into a reminder store, and checks or creates the store's folder
 * first. An export runs the access check, finds the list by its title or creates it, builds every
 * reminder in memory and hands them over in a single add. A failure before that add therefore
 * leaves no reminder written, though the folder or an empty list may already exist.
 */
#include "app/shell/RemindersSync.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <QDateTime>
#include <QDir>

#include "platform/calendar/ReminderStore.h"

namespace parlora::RemindersSync {

namespace {

// The message is dropped for noAccess, which is why requestAccess can pass an empty one.
std::string describe(SyncError::Kind kind, const std::string& message) {
    return kind == SyncError::Kind::noAccess ? std::string("Reminders-Berechtigung nicht erteilt.")
                                             : "Reminders-Fehler: " + message;
}

// The locale's long date without the weekday and with abbreviated months: "12. Dez. 2026".
QString abbreviatedDateFormat(const QLocale& locale) {
    // A German "dddd, d. MMMM yyyy" becomes "d. MMM yyyy"; a weekday placed last, with no space
    // after it, would stay.
    QString format = locale.dateFormat(QLocale::LongFormat);
    format.remove(QStringLiteral("dddd, ")).remove(QStringLiteral("dddd "));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return format;
}

} // namespace

SyncError::SyncError(Kind kind, const std::string& message) : std::runtime_error(describe(kind, message)), kind_(kind) {}

std::filesystem::path defaultFolder() {
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty()) data = QDir::homePath() + QStringLiteral("/.local/share");
    return std::filesystem::path(data.toStdString()) / "Parlora" / "reminders";
}

void requestAccess(platform::ReminderStore& store) {
    std::error_code error;
    std::filesystem::create_directories(store.folder(), error);
    if (error) throw SyncError(SyncError::Kind::storeError, error.message());
    // The execute bit is needed to reach files inside a folder. A folder that could not be created
    // was already reported as storeError above.
    if (::access(store.folder().c_str(), R_OK | W_OK | X_OK) != 0) throw SyncError(SyncError::Kind::noAccess, {});
}

std::string reminderNotes(Date when, const QLocale& locale) {
    const QDateTime local = QDateTime::fromSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
    const QString text = locale.toString(local.date(), abbreviatedDateFormat(locale)) + QStringLiteral(", ") +
                         locale.toString(local.time(), QLocale::ShortFormat);
    return "Aus Parlora · " + text.toStdString();
}

int exportActionItems(const Meeting& meeting, platform::ReminderStore& store, const QLocale& locale) {
    requestAccess(store);
    if (!meeting.summary || meeting.summary->actionItems.empty()) return 0;

    const std::string title = "Parlora · " + meeting.title;
    std::optional<platform::ReminderStore::List> list;
    // Only the title identifies a list: the first match is taken, and meetings with equal titles
    // share it.
    for (auto& existing : store.lists())
        if (existing.title == title) {
            list = existing;
            break;
        }
    if (!list) {
        try {
            list = store.createList(title);
        } catch (const platform::ReminderStore::Error& error) {
            throw SyncError(SyncError::Kind::storeError, error.what());
        }
    }

    const std::string notes = reminderNotes(meeting.date, locale);
    std::vector<platform::ReminderStore::Reminder> reminders;
    for (const ActionItem& item : meeting.summary->actionItems) {
        std::string text = notes;
        // A missing and an empty assignee are treated alike, so no label appears without a name.
        if (item.assignee && !item.assignee->empty()) text += "\nVerantwortlich: " + *item.assignee;
        reminders.push_back({item.description, std::move(text)});
    }
    store.add(*list, reminders); // the one commit; its failure is the store's own error
    return static_cast<int>(reminders.size());
}

} // namespace parlora::RemindersSync
