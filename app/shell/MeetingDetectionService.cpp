#include "app/shell/MeetingDetectionService.h"

#include <fstream>
#include <map>
#include <unistd.h>

#include <QDir>
#include <QVariantMap>

#include "app/services/llm/OllamaZombieSweeper.h"
#include "app/shell/NotificationCenter.h"

namespace parlora {

namespace {

struct KnownApplication {
    const char* bundleID;
    std::vector<const char*> programs;     // file names of the Linux executables
    std::vector<const char*> desktopFiles; // their desktop entries, most common first
};

// Safari and Zoom Clips have no Linux program; their identifiers stay in the set all the same.
const std::vector<KnownApplication>& applications() {
    static const std::vector<KnownApplication> table{
        {"com.microsoft.teams2", {"teams-for-linux", "ms-teams"}, {"teams-for-linux.desktop", "ms-teams.desktop"}},
        {"com.microsoft.teams", {"teams"}, {"teams.desktop"}},
        {"us.zoom.xos", {"zoom", "ZoomLauncher", "zoom.real"}, {"Zoom.desktop", "zoom.desktop", "us.zoom.Zoom.desktop"}},
        {"us.zoom.ZoomClips", {}, {}},
        {"com.google.Chrome", {"chrome", "google-chrome", "google-chrome-stable", "chromium", "chromium-browser"},
         {"google-chrome.desktop", "chromium.desktop", "chromium-browser.desktop"}},
        {"com.apple.Safari", {}, {}},
        {"com.tinyspeck.slackmacgap", {"slack"}, {"slack.desktop", "com.slack.Slack.desktop"}},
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

// "Name=" of the [Desktop Entry] group.
std::optional<std::string> desktopEntryName(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '[') inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.rfind("Name=", 0) == 0 && line.size() > 5) return line.substr(5);
    }
    return std::nullopt;
}

std::string programOf(const ProcessEntry& process) {
    return process.executable + '\0' + (process.arguments.empty() ? std::string() : process.arguments.front());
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

MeetingDetectionService::MeetingDetectionService(NotificationCenter& notifications, QObject* parent)
    : MeetingDetectionService(notifications, Options{}, parent) {}

MeetingDetectionService::MeetingDetectionService(NotificationCenter& notifications, Options options, QObject* parent)
    : QObject(parent), notifications_(notifications), options_(std::move(options)) {
    if (options_.applicationFolders.empty()) options_.applicationFolders = defaultApplicationFolders();
    timer_.setInterval(options_.interval);
    connect(&timer_, &QTimer::timeout, this, [this] { scan(); });
}

void MeetingDetectionService::start() {
    known_.clear();
    for (const ProcessEntry& process : OllamaZombieSweeper::readProcesses(options_.procRoot))
        known_[process.pid] = programOf(process);
    timer_.start();
}

void MeetingDetectionService::stop() { timer_.stop(); }

std::vector<std::string> MeetingDetectionService::scan() {
    const auto processes = OllamaZombieSweeper::readProcesses(options_.procRoot);
    const uid_t uid = options_.uid.value_or(::getuid());
    const pid_t own = options_.ownPid.value_or(::getpid());
    std::map<pid_t, pid_t> parents;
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

    std::set<pid_t> running;
    std::vector<std::string> posted;
    for (const ProcessEntry& process : processes) {
        running.insert(process.pid);
        const std::string program = programOf(process);
        const auto known = known_.find(process.pid);
        if (known != known_.end() && known->second == program) continue;
        known_[process.pid] = program;
        if (process.uid != uid || process.pid == own || descendsFromOwn(process.ppid)) continue;
        std::optional<std::string> id;
        if (!process.executable.empty()) id = bundleIDForProgram(fileName(process.executable));
        if (!id && !process.arguments.empty()) id = bundleIDForProgram(fileName(process.arguments.front()));
        if (!id || !seen_.insert(*id).second) continue;
        notifications_.post(QString::fromLatin1(notificationName),
                            {{QStringLiteral("bundleID"), QString::fromStdString(*id)},
                             {QStringLiteral("name"), QString::fromStdString(applicationName(*id))}});
        posted.push_back(*id);
    }
    // Ended processes are forgotten, so a reused process id counts as a new start.
    std::erase_if(known_, [&](const auto& entry) { return !running.contains(entry.first); });
    return posted;
}

std::string MeetingDetectionService::applicationName(const std::string& bundleID) const {
    for (const auto& application : applications()) {
        if (bundleID != application.bundleID) continue;
        for (const char* desktopFile : application.desktopFiles)
            for (const auto& folder : options_.applicationFolders)
                if (auto name = desktopEntryName(folder / desktopFile)) return *name;
    }
    return bundleID;
}

} // namespace parlora
