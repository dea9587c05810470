/*
 * Grabs letter-key combinations from the X server and runs a handler on the UI thread when one is
 * pressed. installEventHandler() has to come before the registrations: without keys_ a
 * registration just uses up an id. A grab that succeeds puts its handler in handlers_; one that
 * another client holds waits in heldByAnother_ until retryHeld() gets it. A press arrives on the
 * reader thread, is posted to the UI thread and ends in dispatch(), which looks the id up again.
 */
#include "app/shell/GlobalHotkeyService.h"

#include "platform/hotkeys/X11HotKeys.h"
#include "platform/log/Log.h"

namespace parlora {

GlobalHotkeyService::GlobalHotkeyService(std::string display, QObject* parent)
    : QObject(parent), display_(std::move(display)) {}

GlobalHotkeyService::~GlobalHotkeyService() {
    ui_.invalidate();
    keys_.reset(); // its reader thread ends before the handlers go
}

void GlobalHotkeyService::installEventHandler() {
    // releaseHotKeys() leaves keys_ set, so a call after it opens no second connection either.
    if (keys_) return;
    keys_ = std::make_unique<platform::X11HotKeys>(
        [this, post = ui_.poster()](std::uint32_t id, std::uint32_t serverTime) {
            // On the reader thread: only the hand-over happens here.
            post([this, id, serverTime] { dispatch(id, serverTime); });
        },
        display_);
}

void GlobalHotkeyService::releaseHotKeys() {
    if (keys_) keys_->release();
    // A press already posted when this runs finds no handler in dispatch() and is dropped.
    handlers_.clear();
    heldByAnother_.clear();
}

std::string GlobalHotkeyService::keyName(std::uint32_t keyCode) {
    // The letters' positions in the virtual key table (ANSI layout).
    static const std::map<std::uint32_t, std::string> names{
        {0, "a"}, {1, "s"}, {2, "d"}, {3, "f"}, {4, "h"}, {5, "g"}, {6, "z"}, {7, "x"}, {8, "c"}, {9, "v"},
        {11, "b"}, {12, "q"}, {13, "w"}, {14, "e"}, {15, "r"}, {16, "y"}, {17, "t"}, {31, "o"}, {32, "u"},
        {34, "i"}, {35, "p"}, {37, "l"}, {38, "j"}, {40, "k"}, {45, "n"}, {46, "m"}};
    const auto found = names.find(keyCode);
    // Codes outside the table, such as 10, give an empty name, which grab() takes as a key it
    // cannot register.
    return found == names.end() ? std::string() : found->second;
}

QString GlobalHotkeyService::shownName(std::uint32_t keyCode, std::uint32_t modifierMask) {
    QString shown;
    // Command and control share one prefix, as they share one modifier in grab(): code 15 with
    // 0x1300 gives "Strg+Umschalt+R", not two "Strg+".
    if (modifierMask & (commandKey | controlKey)) shown += QStringLiteral("Strg+");
    if (modifierMask & optionKey) shown += QStringLiteral("Alt+");
    if (modifierMask & shiftKey) shown += QStringLiteral("Umschalt+");
    return shown + QString::fromStdString(keyName(keyCode)).toUpper();
}

std::uint32_t GlobalHotkeyService::registerHotKey(std::uint32_t keyCode, std::uint32_t modifierMask, Handler handler) {
    // The wrapper is never empty itself, so an empty handler has to be checked for inside it;
    // calling one would throw.
    return registerHotKey(keyCode, modifierMask, TimedHandler([handler = std::move(handler)](std::optional<std::uint64_t>) {
                              if (handler) handler();
                          }));
}

std::uint32_t GlobalHotkeyService::registerHotKey(std::uint32_t keyCode, std::uint32_t modifierMask,
                                                  TimedHandler handler) {
    const std::uint32_t id = nextID_++;
    grab(id, keyCode, modifierMask, handler, true);
    return id;
}

bool GlobalHotkeyService::grab(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifierMask,
                               TimedHandler& handler, bool log) {
    if (!keys_) return false;
    const std::string name = keyName(keyCode);
    if (name.empty()) return false;
    std::uint32_t modifiers = 0;
    if (modifierMask & (commandKey | controlKey)) modifiers |= platform::X11HotKeys::control;
    if (modifierMask & shiftKey) modifiers |= platform::X11HotKeys::shift;
    if (modifierMask & optionKey) modifiers |= platform::X11HotKeys::alt;
    using Grab = platform::X11HotKeys::Grab;
    const Grab grabbed = keys_->grab(name, modifiers, id);
    if (grabbed == Grab::grabbed) {
        // The handler is moved out of the caller's variable here or into heldByAnother_ below;
        // after any other result it is still the caller's.
        handlers_[id] = std::move(handler);
        heldByAnother_.erase(id);
        return true;
    }
    if (grabbed == Grab::heldByAnother) heldByAnother_[id] = Waiting{keyCode, modifierMask, std::move(handler)};
    if (!log) return false;
    const std::string why = grabbed == Grab::heldByAnother ? "another program holds it"
                            : grabbed == Grab::noDisplay  ? "no X11 display"
                            : grabbed == Grab::unknownKey ? "the key is not on this keyboard"
                                                          : "the X server refused it";
    platform::Log::parlora("Hot key " + shownName(keyCode, modifierMask).toStdString() + " not registered: " + why,
                           platform::LogLevel::warning);
    return false;
}

bool GlobalHotkeyService::retryHeld() {
    bool taken = false;
    // Copied: a grab that succeeds takes its entry out.
    const auto waiting = heldByAnother_;
    // Each entry is copied once more because grab() moves the handler out of what it is given.
    // After a refusal other than heldByAnother the entry in heldByAnother_ stays as it was,
    // handler included.
    for (auto [id, registration] : waiting) {
        // Once the display is gone (the quit) nothing is grabbed again.
        if (!keys_ || !keys_->isConnected()) break;
        if (!grab(id, registration.keyCode, registration.modifierMask, registration.handler, false)) continue;
        taken = true;
        platform::Log::parlora("Hot key " + shownName(registration.keyCode, registration.modifierMask).toStdString() +
                                   " registered: the other program let it go",
                               platform::LogLevel::notice);
    }
    return taken;
}

void GlobalHotkeyService::dispatch(std::uint32_t id, std::optional<std::uint64_t> inputStamp) {
    const auto found = handlers_.find(id);
    if (found != handlers_.end() && found->second) found->second(inputStamp);
}

} // namespace parlora
