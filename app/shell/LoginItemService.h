#pragma once

#include <filesystem>
#include <optional>

#include <QObject>
#include <QString>

namespace parlora {

// Whether the program starts when the user logs in: an XDG autostart entry whose Exec is the running
// program. The general settings' toggle binds to `isEnabled` and calls setEnabled(); a failed change
// shows as `lastError` while the toggle falls back to what the file says.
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

    LoginItemService();
    explicit LoginItemService(Options options, QObject* parent = nullptr);

    bool isEnabled() const { return isEnabled_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    Q_INVOKABLE void setEnabled(bool enabled);
    // Reads the entry again (the desktop's settings may have changed it); `lastError` stays.
    Q_INVOKABLE void refresh();

    const std::filesystem::path& autostartFile() const { return options_.autostartFile; }
    // The entry as written: a desktop entry of type Application whose Exec quotes the program's path.
    static QString desktopEntry(const std::filesystem::path& executable);

signals:
    void changed();

private:
    QString lastErrorText() const { return lastError_.value_or(QString()); }
    // Enabled: the entry exists and is not switched off by one of the keys desktops use for that.
    bool readStatus() const;

    Options options_;
    bool isEnabled_ = false;
    std::optional<QString> lastError_;
};

} // namespace parlora
