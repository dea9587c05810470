#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include <sys/types.h>

#include "app/services/common/UiThread.h"

namespace parlora {

class FileLookPool;
class NotificationCenter;

// Notices meeting and browser applications started while the program runs, by watching the process
// table, and posts "ParloraDidDetectMeeting" (user info "bundleID", "name") once per application per
// run. Applications are named by the identifiers the rest of the program knows them by; "name" is
// the name a person knows the application by (applicationName). Processes already running at start, the program's own
// children and other users' processes are never reported. The timer's looks at the process table and
// at the desktop entries (in the person's home, which may lie on a share that stops answering) run on
// the screens' file looks, never on the window's thread; an application whose entry keeps silent for
// `namePatience` is posted by the name the program knows it by.
// Thread rule: UI thread only; scan() and applicationName() look at the disk on the calling thread.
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
        // How long a post waits for the name in the application's desktop entry.
        std::chrono::milliseconds namePatience{std::chrono::seconds(1)};
    };

    // The seven identifiers that are watched.
    static const std::vector<std::string>& meetingBundleIDs();
    // The identifier a program stands for (by its file name), or none.
    static std::optional<std::string> bundleIDForProgram(const std::string& programName);

    // `looks` must outlive the service.
    MeetingDetectionService(NotificationCenter& notifications, FileLookPool& looks, Options options,
                            QObject* parent = nullptr);
    MeetingDetectionService(NotificationCenter& notifications, FileLookPool& looks, QObject* parent = nullptr);
    ~MeetingDetectionService() override;

    // Takes the processes that run now as known, then looks for new ones every interval.
    void start();
    void stop();
    bool isRunning() const { return timer_.isActive(); }
    // One look at the process table and the desktop entries, on the calling thread (the timer's runs
    // on the looks); returns the identifiers it posted.
    std::vector<std::string> scan();

    // The name of the application as a person knows it: "Name=" of its desktop entry in the first
    // application folder that holds one, else the name the program knows it by ("Zoom"); the
    // identifier only for an application it does not know.
    std::string applicationName(const std::string& bundleID) const;

private:
    // What the looks at the process table keep between them; a look that outlives the service keeps
    // it alive. One look at a time (the mutex).
    struct Table {
        std::mutex mutex;
        // Each running process's program name and parent when last read: a new program or a new
        // parent (our own launcher's child handed to init) makes it worth reading again. Only new
        // processes are read beyond their "stat" line.
        std::map<pid_t, std::pair<std::string, pid_t>> known;
        std::set<std::string> seen;
    };
    // The identifiers of the meeting applications started since the last look.
    static std::vector<std::string> findStarted(Table& table, const Options& options);
    static std::string nameIn(const std::vector<std::filesystem::path>& folders, const std::string& bundleID);
    // The timer's look: the table on the looks, each new application's name after it.
    void look();
    void announce(const std::string& bundleID);
    void post(const std::string& bundleID, const std::string& name);

    NotificationCenter& notifications_;
    FileLookPool& looks_;
    Options options_;
    QTimer timer_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
    bool looking_ = false; // the timer's look has not answered yet
    UiThread ui_{this};
};

} // namespace parlora
