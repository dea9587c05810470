#include "app/shell/LoginItemService.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace parlora {

namespace {

std::filesystem::path defaultAutostartFile() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
    return std::filesystem::path(config.toStdString()) / "autostart" / "parlora.desktop";
}

std::filesystem::path runningProgram() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("parlora") : path;
}

// A path as one argument of a desktop entry's Exec: quoted, with the reserved characters escaped.
QString quotedArgument(const QString& argument) {
    QString quoted;
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    // The entry's own escaping doubles each backslash once more.
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return u'"' + quoted + u'"';
}

} // namespace

LoginItemService::LoginItemService() : LoginItemService(Options{}) {}

LoginItemService::LoginItemService(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    if (options_.autostartFile.empty()) options_.autostartFile = defaultAutostartFile();
    if (options_.executable.empty()) options_.executable = runningProgram();
    isEnabled_ = readStatus();
}

QString LoginItemService::desktopEntry(const std::filesystem::path& executable) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Parlora\n"
                          "Exec=%1\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(quotedArgument(QString::fromStdString(executable.string())));
}

bool LoginItemService::readStatus() const {
    QFile file(QString::fromStdString(options_.autostartFile.string()));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QString text = QString::fromUtf8(file.readAll());
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line == QStringLiteral("Hidden=true") || line == QStringLiteral("X-GNOME-Autostart-enabled=false")) return false;
    }
    return text.contains(QStringLiteral("[Desktop Entry]"));
}

void LoginItemService::setEnabled(bool enabled) {
    const bool status = readStatus();
    std::optional<QString> error;
    if (enabled && !status) {
        std::error_code ignored;
        std::filesystem::create_directories(options_.autostartFile.parent_path(), ignored);
        QSaveFile file(QString::fromStdString(options_.autostartFile.string()));
        if (!file.open(QIODevice::WriteOnly) || file.write(desktopEntry(options_.executable).toUtf8()) < 0 ||
            !file.commit())
            error = file.errorString();
    } else if (!enabled && status) {
        std::error_code removeError;
        std::filesystem::remove(options_.autostartFile, removeError);
        if (removeError) error = QString::fromStdString(removeError.message());
    }
    lastError_ = error;
    isEnabled_ = readStatus();
    emit changed();
}

void LoginItemService::refresh() {
    const bool status = readStatus();
    if (status == isEnabled_) return;
    isEnabled_ = status;
    emit changed();
}

} // namespace parlora
