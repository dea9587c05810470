#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <utility>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include <sys/types.h>

namespace parlora {

class NotificationCenter;

// Notices meeting and browser applications started while the program runs, by watching the process
// table, and posts "ParloraDidDetectMeeting" (user info "bundleID", "name") once per application per
// run. Applications are named by the identifiers the rest of the program knows them by; "name" is
// the name a person knows the application by (applicationName). Processes already running at start, the program's own
// children and other users' processes are never reported.
// Thread rule: UI thread only.
class MeetingDetectionService : public QObject {
    Q_OBJECT

public:
    static constexpr const char* notificationName = "ParloraDidDetectMeeting";

    struct Options {
        std::filesystem::path procRoot = "/proc";
        std::optional<uid_t> uid{};    // whose processes; none: this process's user
        std::optional<pid_t> ownPid{}; // whose descendants are left out; none: this process
        std::chrono::milliseconds interval{std::chrono::seconds(1)};
        // Where desktop entries are looked up, in order; empty: $XDG_DATA_HOME and $XDG_DATA_DIRS.
        std::vector<std::filesystem::path> applicationFolders;
    };

    // The seven identifiers that are watched.
    static const std::vector<std::string>& meetingBundleIDs();
    // The identifier a program stands for (by its file name), or none.
    static std::optional<std::string> bundleIDForProgram(const std::string& programName);

    MeetingDetectionService(NotificationCenter& notifications, Options options, QObject* parent = nullptr);
    explicit MeetingDetectionService(NotificationCenter& notifications, QObject* parent = nullptr);

    // Takes the processes that run now as known, then looks for new ones every interval.
    void start();
    void stop();
    bool isRunning() const { return timer_.isActive(); }
    // One look at the process table (what the timer runs); returns the identifiers it posted.
    std::vector<std::string> scan();

    // The name of the application as a person knows it: "Name=" of its desktop entry in the first
    // application folder that holds one, else the name the program knows it by ("Zoom"); the
    // identifier only for an application it does not know.
    std::string applicationName(const std::string& bundleID) const;

private:
    NotificationCenter& notifications_;
    Options options_;
    QTimer timer_;
    // Each process seen, with the kernel's name of what it ran then: a process that replaces its
    // program (a launcher's fork before its exec) counts as a new start. Only new processes are
    // read beyond their "stat" line.
    // Each running process's program name and parent when last read: a new program or a new parent
    // (our own launcher's child handed to init) makes it worth reading again.
    std::map<pid_t, std::pair<std::string, pid_t>> known_;
    std::set<std::string> seen_;
};

} // namespace parlora
