#pragma once

#include <string>

namespace testsupport {

// Another program holding a key combination on an X display, as a desktop's shortcut or another
// recorder does: an X client of its own that grabs the combination on the root window until the
// object goes. `combination` is written as xdotool writes it ("ctrl+shift+r"; ctrl, shift and alt).
// Where the display cannot be opened or the grab is refused, `available()` is false and `reason()`
// says why. Used from one thread.
class ForeignKeyGrab {
public:
    ForeignKeyGrab(const std::string& display, const std::string& combination);
    ~ForeignKeyGrab();
    ForeignKeyGrab(const ForeignKeyGrab&) = delete;
    ForeignKeyGrab& operator=(const ForeignKeyGrab&) = delete;
    bool available() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

private:
    void* display_ = nullptr; // Display*
    std::string reason_;
};

} // namespace testsupport
