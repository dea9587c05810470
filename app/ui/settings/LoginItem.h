#pragma once

#include <functional>
#include <optional>
#include <string>

namespace parlora::ui {

// What the general settings tab needs of the login-item registration (start at login) and of the
// calendar: the shell's services implement these; until it hands them over the tab shows the
// login switch disabled and the calendar button asks nothing.
// Thread rule: the UI thread.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool isEnabled() const = 0;
    // The description of the last failed registration or removal; absent after one that worked.
    virtual std::optional<std::string> lastError() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    // Reads the registration again (it may have been changed outside the program).
    virtual void refresh() = 0;
};

class CalendarAccess {
public:
    virtual ~CalendarAccess() = default;
    // Asks for access to the calendars; `answered` follows on the UI thread, true when one can be read
    // (the look runs off the UI thread: the folder may not answer for a while). The calendar service
    // publishes the answer as well.
    virtual void requestAccess(std::function<void(bool readable)> answered) = 0;
};

} // namespace parlora::ui
