#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "app/services/common/UiThread.h"

namespace platform {
class X11HotKeys;
}

namespace parlora {

// Key combinations that reach the program while another window has the focus. Registrations use
// the key codes and modifier bits of the key tables the program was written with (15 = R, 4 = H,
// 0x100 command, 0x200 shift, 0x800 option, 0x1000 control); command stands for Control, as in the
// menus. Handlers run on the UI thread; a timed handler learns when its key went down. A combination
// that cannot be grabbed (no X11 session, another program holds it) is dropped and logged, its id
// used up all the same; isHeldByAnother() tells the caller which of them another program holds, for
// the person (see ParloraApp::registerHotKeys), and retryHeld() grabs those again once the other
// program has let them go.
// Thread rule: UI thread only.
class GlobalHotkeyService : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void()>;
    // Gets the press's input stamp: the X server's time of the key press, ms of the monotonic clock
    // (see RecordingRegistry::madeAt); none for a press that came without one.
    using TimedHandler = std::function<void(std::optional<std::uint64_t> inputStamp)>;
    static constexpr std::uint32_t commandKey = 0x100, shiftKey = 0x200, optionKey = 0x800, controlKey = 0x1000;

    // `display`: the X display name; empty: $DISPLAY.
    explicit GlobalHotkeyService(std::string display = {}, QObject* parent = nullptr);
    ~GlobalHotkeyService() override;

    // Opens the display connection and its reader; once.
    void installEventHandler();
    bool hasEventHandler() const { return static_cast<bool>(keys_); }
    // Returns the id taken, whether or not the grab succeeded.
    std::uint32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifierMask, Handler handler);
    std::uint32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifierMask, TimedHandler handler);
    bool isRegistered(std::uint32_t id) const { return handlers_.contains(id); }
    // Whether the registration of `id` failed because another program (another X client) holds the
    // combination.
    bool isHeldByAnother(std::uint32_t id) const { return heldByAnother_.contains(id); }
    bool anyHeldByAnother() const { return !heldByAnother_.empty(); }
    // Tries again to grab each combination another program held: one it lets go of now is the
    // program's, with the handler it was registered with. True when one was taken. Waits for the X
    // server as long as the grabs take.
    bool retryHeld();
    // Lets every combination go at once (the quit: another program may take them while this one
    // still ends) and closes the display connection; nothing is dispatched from then on.
    void releaseHotKeys();
    // Runs the handler of `id`, when there is one, for a press stamped `inputStamp`.
    void dispatch(std::uint32_t id, std::optional<std::uint64_t> inputStamp = std::nullopt);

    // The X key name of a key code of the table above; empty for one not in it.
    static std::string keyName(std::uint32_t keyCode);
    // The combination as the screens write it: "Strg+Umschalt+R" (Strg, Alt, Umschalt, the key).
    static QString shownName(std::uint32_t keyCode, std::uint32_t modifierMask);

private:
    std::string display_;
    std::unique_ptr<platform::X11HotKeys> keys_;
    std::map<std::uint32_t, TimedHandler> handlers_;
    // The registrations another program kept from their grab, by id: tried again by retryHeld().
    struct Waiting {
        std::uint32_t keyCode;
        std::uint32_t modifierMask;
        TimedHandler handler;
    };
    std::map<std::uint32_t, Waiting> heldByAnother_;
    // Grabs the combination for `id` and keeps its handler; one another program holds waits in
    // heldByAnother_. False when it was not taken; `log` says why.
    bool grab(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifierMask, TimedHandler& handler, bool log);
    std::uint32_t nextID_ = 1;
    UiThread ui_{this};
};

} // namespace parlora
