/*
 * Switches the program's start at login on and off by writing or removing a desktop entry in the
 * autostart folder. The file is the truth and isEnabled_ is what the switch shows of it. File work
 * runs on the files_ pool, away from the UI thread, and its outcome comes back through ui_.
 * setEnabled() shows the press first and corrects it from the file afterwards, while refresh()
 * just reads; looking_ and changing_ count the work still out.
 */
#include "app/shell/LoginItemService.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "platform/log/Log.h"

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
    // A bare name still works in Exec, where it is looked up in PATH.
    return error ? std::filesystem::path("parlora") : path;
}

// A path as one argument of a desktop entry's Exec: quoted, with the reserved characters escaped.
QString quotedArgument(const QString& argument) {
    QString quoted;
    for (const QChar c : argument) {
        // With the doubling below, a $ in the path ends up as \\$ and a single backslash as four.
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
    // One thread keeps reads and changes from overlapping, so a read cannot meet a change halfway
    // through its own steps.
    files_->setMaxThreadCount(1);
    refresh();
}

LoginItemService::~LoginItemService() {
    ui_.invalidate();
    // Work not yet started is dropped; just the piece already running is waited for, two seconds
    // at most.
    files_->clear();
    if (!files_->waitForDone(2000)) {
        platform::Log::parlora("the autostart entry's folder did not answer; not waited for at the end",
                               platform::LogLevel::warning);
        (void)files_.release();
    }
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

bool LoginItemService::readStatus(const std::filesystem::path& autostartFile) {
    QFile file(QString::fromStdString(autostartFile.string()));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QString text = QString::fromUtf8(file.readAll());
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        // An entry can be present and still be off: either of these lines disables it. A missing
        // or unreadable file counts as off too.
        if (line == QStringLiteral("Hidden=true") || line == QStringLiteral("X-GNOME-Autostart-enabled=false")) return false;
    }
    return text.contains(QStringLiteral("[Desktop Entry]"));
}

// Runs on the pool with its own copy of the options, so it touches no member. A file already in
// the wanted state is left alone.
LoginItemService::Change LoginItemService::change(const Options& options, bool enabled) {
    const bool status = readStatus(options.autostartFile);
    Change done;
    if (enabled && !status) {
        std::error_code ignored;
        // A failure here needs no handling of its own: the open below then fails and supplies the
        // error.
        std::filesystem::create_directories(options.autostartFile.parent_path(), ignored);
        QSaveFile file(QString::fromStdString(options.autostartFile.string()));
        // QSaveFile writes to a temporary file and replaces the entry on commit(), so a failed
        // write leaves the old entry whole.
        if (!file.open(QIODevice::WriteOnly) || file.write(desktopEntry(options.executable).toUtf8()) < 0 ||
            !file.commit())
            done.error = file.errorString();
    } else if (!enabled && status) {
        std::error_code removeError;
        std::filesystem::remove(options.autostartFile, removeError);
        if (removeError) done.error = QString::fromStdString(removeError.message());
    }
    // Read back rather than assumed, so after a failure the switch shows what is really there.
    done.status = readStatus(options.autostartFile);
    return done;
}

void LoginItemService::show(bool status) {
    if (status == isEnabled_) return;
    isEnabled_ = status;
    emit changed();
}

void LoginItemService::setEnabled(bool enabled) {
    // The switch follows the press at once; the look's answer sets it right.
    show(enabled);
    ++looking_;
    ++changing_;
    std::function<Change()> work = [options = options_, enabled] { return change(options, enabled); };
    ui_.run<Change>(*files_, std::move(work), [this](Outcome<Change> outcome) {
        --looking_;
        --changing_;
        if (outcome.succeeded()) {
            lastError_ = outcome.value->error;
            isEnabled_ = outcome.value->status;
        }
        // Also when nothing changed: a switch that showed the press falls back to what the file says.
        emit changed();
        emit looked();
    });
}

void LoginItemService::refresh() {
    ++looking_;
    std::function<bool()> work = [file = options_.autostartFile] { return readStatus(file); };
    ui_.run<bool>(*files_, std::move(work), [this](Outcome<bool> outcome) {
        --looking_;
        // A read from before a change still to come would undo the press the switch shows.
        if (outcome.succeeded() && changing_ == 0) show(*outcome.value);
        emit looked();
    });
}

} // namespace parlora
