#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Reminder lists as iCalendar files in one folder: a file per list, its title in X-WR-CALNAME, one
// VTODO per reminder. Other programs that read such folders see the lists; nothing here keeps state
// besides the files.
// Thread rule: one store per thread; two stores over one folder may lose each other's additions.
class ReminderStore {
public:
    struct List {
        std::filesystem::path file;
        std::string title;
    };
    struct Reminder {
        std::string title;
        std::string notes;
    };
    // A list that cannot be read or written; what() is the reason in words.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    explicit ReminderStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // Every list in the folder, in file-name order; unreadable files are left out.
    std::vector<List> lists() const;
    // A new, empty list written at once. Throws Error.
    List createList(const std::string& title);
    // Adds the reminders to the list in one replace of its file. Throws Error; the file is then as before.
    void add(const List& list, const std::vector<Reminder>& reminders);
    // The reminders of a list, in file order.
    std::vector<Reminder> reminders(const List& list) const;
    // Removes the temporaries of list writes whose writer has ended before it renamed them (a quit
    // or a kill in the middle): those with the program's mark that no writer holds, and the earlier
    // writers' "<list>.ics.tmp-<process id>" of a process that is gone. Lists and other files stay.
    // How many went.
    int removeLeftovers() const;

private:
    std::filesystem::path folder_;
};

} // namespace platform
