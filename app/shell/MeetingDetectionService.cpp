#include "app/shell/MeetingDetectionService.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <map>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QVariantMap>

#include "app/services/llm/OllamaZombieSweeper.h"
#include "app/shell/FileLookPool.h"
#include "app/shell/NotificationCenter.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

struct KnownApplication {
    const char* bundleID;
    const char* name;                      // as people know it, where no desktop entry names it
    std::vector<const char*> programs;     // file names of the Linux executables
    std::vector<const char*> desktopFiles; // their desktop entries, most common first
};

// Safari and Zoom Clips have no Linux program; their identifiers stay in the set all the same.
const std::vector<KnownApplication>& applications() {
    static const std::vector<KnownApplication> table{
        {"com.microsoft.teams2", "Microsoft Teams", {"teams-for-linux", "ms-teams"},
         {"teams-for-linux.desktop", "ms-teams.desktop", "com.github.IsmaelMartinez.teams_for_linux.desktop"}},
        {"com.microsoft.teams", "Microsoft Teams (klassisch)", {"teams"}, {"teams.desktop"}},
        {"us.zoom.xos", "Zoom", {"zoom", "ZoomLauncher", "zoom.real"}, {"Zoom.desktop", "zoom.desktop", "us.zoom.Zoom.desktop"}},
        {"us.zoom.ZoomClips", "Zoom Clips", {}, {}},
        {"com.google.Chrome", "Google Chrome",
         {"chrome", "google-chrome", "google-chrome-stable", "chromium", "chromium-browser"},
         {"google-chrome.desktop", "com.google.Chrome.desktop", "chromium.desktop", "chromium-browser.desktop",
          "org.chromium.Chromium.desktop"}},
        {"com.apple.Safari", "Safari", {}, {}},
        {"com.tinyspeck.slackmacgap", "Slack", {"slack"}, {"slack.desktop", "com.slack.Slack.desktop"}},
    };
    return table;
}

std::string fileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::filesystem::path> defaultApplicationFolders() {
    std::vector<std::filesystem::path> folders;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty()) home = QDir::homePath() + QStringLiteral("/.local/share");
    folders.emplace_back(home.toStdString() + "/applications");
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty()) dirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dirs.split(u':', Qt::SkipEmptyParts)) folders.emplace_back(dir.toStdString() + "/applications");
    return folders;
}

std::string trimmedEntry(const std::string& text) {
    constexpr const char* blanks = " \t\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// "Name=" of the [Desktop Entry] group (blanks around "=" are no part of key or value); none when
// the file is missing or names nothing.
std::optional<std::string> desktopEntryName(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
        line = trimmedEntry(line);
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inEntry || equals == std::string::npos || trimmedEntry(line.substr(0, equals)) != "Name") continue;
        if (std::string name = trimmedEntry(line.substr(equals + 1)); !name.empty()) return name;
    }
    return std::nullopt;
}

// One line of the table as "stat" gives it: enough to tell a known process from a new one.
struct StatLine {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string name; // the kernel's name of the program; it changes when the process runs another
};

// Reads "<root>/<pid>/stat" of every process with plain system calls: this runs every second over
// the whole table, and the files of processes already known are the only ones read.
std::vector<StatLine> readStatLines(const std::filesystem::path& root) {
    std::vector<StatLine> lines;
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return lines;
    const int rootFd = ::dirfd(dir);
    char path[32];
    char buffer[1024];
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name, name + std::strlen(name), pid);
        if (error != std::errc() || *end != '\0' || pid <= 0) continue;
        std::snprintf(path, sizeof path, "%d/stat", int(pid));
        const int fd = ::openat(rootFd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue; // ended meanwhile
        const ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (size <= 0) continue;
        const std::string_view text(buffer, std::size_t(size));
        // The name may hold spaces and parentheses: the fields after it follow the last ")".
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 4 > text.size())
            continue;
        StatLine line;
        line.pid = pid;
        line.name = std::string(text.substr(open + 1, close - open - 1));
        const std::string_view rest = text.substr(close + 2); // "S <ppid> …"
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) continue;
        std::from_chars(rest.data() + space + 1, rest.data() + rest.size(), line.ppid);
        lines.push_back(std::move(line));
    }
    ::closedir(dir);
    return lines;
}

} // namespace

const std::vector<std::string>& MeetingDetectionService::meetingBundleIDs() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> all;
        for (const auto& application : applications()) all.emplace_back(application.bundleID);
        return all;
    }();
    return ids;
}

std::optional<std::string> MeetingDetectionService::bundleIDForProgram(const std::string& programName) {
    for (const auto& application : applications())
        for (const char* program : application.programs)
            if (programName == program) return std::string(application.bundleID);
    return std::nullopt;
}

MeetingDetectionService::MeetingDetectionService(NotificationCenter& notifications, FileLookPool& looks, QObject* parent)
    : MeetingDetectionService(notifications, looks, Options{}, parent) {}

MeetingDetectionService::MeetingDetectionService(NotificationCenter& notifications, FileLookPool& looks, Options options,
                                                 QObject* parent)
    : QObject(parent), notifications_(notifications), looks_(looks), options_(std::move(options)) {
    if (options_.applicationFolders.empty()) options_.applicationFolders = defaultApplicationFolders();
    timer_.setInterval(options_.interval);
    connect(&timer_, &QTimer::timeout, this, &MeetingDetectionService::look);
}

MeetingDetectionService::~MeetingDetectionService() { ui_.invalidate(); }

void MeetingDetectionService::start() {
    // A look still under way (a stop and a start meanwhile) keeps the table it began with.
    table_ = std::make_shared<Table>();
    looking_ = false;
    // Only "stat" lines, which no disk of the person's holds up.
    for (const StatLine& process : readStatLines(options_.procRoot)) table_->known[process.pid] = {process.name, process.ppid};
    timer_.start();
}

void MeetingDetectionService::stop() { timer_.stop(); }

std::vector<std::string> MeetingDetectionService::scan() {
    std::vector<std::string> started;
    {
        std::lock_guard lock(table_->mutex);
        started = findStarted(*table_, options_);
    }
    for (const std::string& id : started) post(id, applicationName(id));
    return started;
}

void MeetingDetectionService::look() {
    // A look that has not answered (a machine too busy to read the table in a second) is not doubled.
    if (looking_) return;
    looking_ = true;
    ui_.run<std::vector<std::string>>(
        looks_,
        [table = table_, options = options_] {
            std::lock_guard lock(table->mutex);
            return findStarted(*table, options);
        },
        [this, table = table_](Outcome<std::vector<std::string>> outcome) {
            if (table != table_) return; // started again meanwhile: the new table has its own look
            looking_ = false;
            if (!timer_.isActive() || !outcome.value) return;
            for (const std::string& id : *outcome.value) announce(id);
        });
}

void MeetingDetectionService::announce(const std::string& bundleID) {
    // Whichever comes first, the entry's name or the end of the patience, is posted; the other is dropped.
    auto posted = std::make_shared<bool>(false);
    const auto once = [this, posted, bundleID](const std::string& name) {
        if (std::exchange(*posted, true)) return;
        post(bundleID, name);
    };
    ui_.run<std::string>(
        looks_, [folders = options_.applicationFolders, bundleID] { return nameIn(folders, bundleID); },
        [once, bundleID](Outcome<std::string> outcome) { once(outcome.value ? *outcome.value : nameIn({}, bundleID)); });
    QTimer::singleShot(options_.namePatience, this, [once, posted, bundleID] {
        if (*posted) return;
        platform::Log::parlora("Meeting detection: the desktop entry of " + bundleID + " does not answer; it is named as known",
                               platform::LogLevel::warning);
        once(nameIn({}, bundleID));
    });
}

void MeetingDetectionService::post(const std::string& bundleID, const std::string& name) {
    platform::Log::parlora("Meeting detection: " + name + " (" + bundleID + ") started");
    notifications_.post(QString::fromLatin1(notificationName),
                        {{QStringLiteral("bundleID"), QString::fromStdString(bundleID)},
                         {QStringLiteral("name"), QString::fromStdString(name)}});
}

std::vector<std::string> MeetingDetectionService::findStarted(Table& table, const Options& options) {
    const auto processes = readStatLines(options.procRoot);
    const uid_t uid = options.uid.value_or(::getuid());
    const pid_t own = options.ownPid.value_or(::getpid());
    std::unordered_map<pid_t, pid_t> parents;
    parents.reserve(processes.size());
    for (const auto& process : processes) parents[process.pid] = process.ppid;
    const auto descendsFromOwn = [&](pid_t pid) {
        for (int depth = 0; depth < 64 && pid > 1; ++depth) { // a bounded walk: the table may change under us
            if (pid == own) return true;
            const auto parent = parents.find(pid);
            if (parent == parents.end()) return false;
            pid = parent->second;
        }
        return false;
    };

    std::vector<std::string> started;
    std::map<pid_t, std::pair<std::string, pid_t>> running;
    for (const StatLine& line : processes) {
        running.emplace(line.pid, std::pair{line.name, line.ppid});
        // Known and still running the same program under the same parent: nothing more to read. A
        // process passed over as one of ours is read again once its parent is gone.
        const auto known = table.known.find(line.pid);
        if (known != table.known.end() && known->second == std::pair{line.name, line.ppid}) continue;
        if (line.pid == own || descendsFromOwn(line.ppid)) continue;
        const auto process =
            OllamaZombieSweeper::readProcess(options.procRoot / std::to_string(line.pid), line.pid);
        if (!process || process->uid != uid) continue;
        // A program caught inside its exec shows its new name and file but no arguments yet (kernel
        // threads and ended processes have no file): it is read again at the next scan, since some
        // programs are known only by their arguments.
        if (process->arguments.empty() && !process->executable.empty()) {
            running.erase(line.pid);
            continue;
        }
        std::optional<std::string> id;
        if (!process->executable.empty()) id = bundleIDForProgram(fileName(process->executable));
        if (!id && !process->arguments.empty()) id = bundleIDForProgram(fileName(process->arguments.front()));
        if (!id || !table.seen.insert(*id).second) continue;
        started.push_back(*id);
    }
    // Ended processes are forgotten, so a reused process id counts as a new start; a process that
    // replaced its program (a launcher's fork before its exec) is new by its name.
    table.known = std::move(running);
    return started;
}

std::string MeetingDetectionService::applicationName(const std::string& bundleID) const {
    return nameIn(options_.applicationFolders, bundleID);
}

std::string MeetingDetectionService::nameIn(const std::vector<std::filesystem::path>& folders, const std::string& bundleID) {
    for (const auto& application : applications()) {
        if (bundleID != application.bundleID) continue;
        // The folders in their order of precedence: a user's own entry hides the system's.
        for (const auto& folder : folders)
            for (const char* desktopFile : application.desktopFiles)
                if (auto name = desktopEntryName(folder / desktopFile)) return *name;
        return application.name;
    }
    return bundleID;
}

} // namespace parlora
