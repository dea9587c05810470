#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <QLocale>

#include "app/model/Meeting.h"

namespace platform {
class ReminderStore;
}

namespace parlora {

// Copies the action items of a meeting's summary into a reminder list of the meeting's own,
// "Parlora · " + title, one reminder per item, all written with one replace of the list's file.
// Exporting again adds the items once more; nothing already written is read, changed or removed.
// Thread rule: any thread, one export per store at a time.
namespace RemindersSync {

// A failure with a text for the user.
class SyncError : public std::runtime_error {
public:
    enum class Kind { storeError, noAccess };
    SyncError(Kind kind, const std::string& message);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The reminder folder of the user: "Parlora/reminders" in $XDG_DATA_HOME (or ~/.local/share).
std::filesystem::path defaultFolder();

// Access: the store's folder exists (made when missing) and may be written. Throws SyncError.
void requestAccess(platform::ReminderStore& store);
// Returns the number of reminders written. Throws SyncError; a failed final write throws the store's error.
int exportActionItems(const Meeting& meeting, platform::ReminderStore& store, const QLocale& locale = QLocale(QLocale::German, QLocale::Germany));
// "Aus Parlora · " with the abbreviated date and short time of `when` in `locale`.
std::string reminderNotes(Date when, const QLocale& locale);

} // namespace RemindersSync

} // namespace parlora
