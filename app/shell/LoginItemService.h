#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QThreadPool>

#include "app/services/common/UiThread.h"

namespace parlora {

// Whether the program starts when the user logs in: an XDG autostart entry whose Exec is the running
// program. The general settings' toggle binds to `isEnabled` and calls setEnabled(); a failed change
// shows as `lastError` while the toggle falls back to what the file says.
// The entry lies in the settings folder, which may be a share that does not answer for a while: it is
// read and written on a thread of the service's own, one look after the other in the order asked, and
// `isEnabled` shows what the last look found (what a change asked for, until its look is done).
// Thread rule: UI thread only.
class LoginItemService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY changed)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY changed)

public:
    struct Options {
        // Empty: "parlora.desktop" in the autostart folder of $XDG_CONFIG_HOME (or ~/.config).
        std::filesystem::path autostartFile;
        // Empty: the running program.
        std::filesystem::path executable;
    };

    // Reads the entry off the UI thread: `isEnabled` is false until the look is done.
    LoginItemService();
    explicit LoginItemService(Options options, QObject* parent = nullptr);
    // Waits a moment for a look under way; one at a share that never answers is left to the end of
    // the process rather than keeping the program from ending.
    ~LoginItemService() override;

    bool isEnabled() const { return isEnabled_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    // Shows `enabled` at once and writes or removes the entry off the UI thread; `changed` follows
    // with what the entry then holds (the switch falls back where the change failed).
    Q_INVOKABLE void setEnabled(bool enabled);
    // Reads the entry again (the desktop's settings may have changed it); `lastError` stays.
    Q_INVOKABLE void refresh();
    // Whether a look asked for has not been answered yet.
    bool isLooking() const { return looking_ > 0; }

    const std::filesystem::path& autostartFile() const { return options_.autostartFile; }
    // The entry as written: a desktop entry of type Application whose Exec quotes the program's path.
    static QString desktopEntry(const std::filesystem::path& executable);

signals:
    void changed();
    // A look (a read, or a change and the read after it) is answered, whether or not anything changed.
    void looked();

private:
    // What a change found: the error it met, and what the entry holds after it.
    struct Change {
        std::optional<QString> error;
        bool status = false;
    };
    QString lastErrorText() const { return lastError_.value_or(QString()); }
    // Enabled: the entry exists and is not switched off by one of the keys desktops use for that.
    static bool readStatus(const std::filesystem::path& autostartFile);
    static Change change(const Options& options, bool enabled);
    void show(bool status);

    Options options_;
    bool isEnabled_ = false;
    std::optional<QString> lastError_;
    int looking_ = 0;
    int changing_ = 0; // changes asked for and not answered yet
    // One thread: the looks are done in the order asked. Left to the process's end when a look never
    // answers: see the destructor.
    std::unique_ptr<QThreadPool> files_ = std::make_unique<QThreadPool>();
    UiThread ui_{this};
};

} // namespace parlora
