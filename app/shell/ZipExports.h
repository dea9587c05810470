#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include <QObject>
#include <QThreadPool>

#include "app/model/ExportService.h"
#include "app/model/Meeting.h"
#include "app/services/common/UiThread.h"

namespace parlora {

// The exports that run on the root's workers, so the window answers meanwhile: the saves of a
// rendered document (a slow disk syncs for seconds), and the ZIP bundles, whose staging of the
// pieces, zip tool and clean-up run there (an hour of audio takes the zip tool seconds). At most one
// ZIP export runs per meeting. A written archive is shown in the file viewer from the UI thread. shutDown() at
// quit stops the running ZIP exports (a save runs to its end): the zip tool is ended and its part of an archive removed, so the
// downloads folder holds each archive complete or not at all. What exports of a program that was
// killed left (staging folders, hidden parts of archives) is removed on a worker once this object
// is made; waitUntilFinished() waits for that too.
// Thread rule: the UI thread; waitUntilFinished() also after the event loop has ended.
class ZipExports : public QObject {
    Q_OBJECT

public:
    // The export's result on the UI thread: the archive, the German reason it failed, or neither
    // when it was stopped.
    using Done = std::function<void(const ExportService::Result&)>;

    // `options` hold where the archives go, what makes them and what shows them.
    ZipExports(QThreadPool& workers, ExportZipOptions options, QObject* parent = nullptr);
    ~ZipExports() override;
    ZipExports(const ZipExports&) = delete;
    ZipExports& operator=(const ZipExports&) = delete;

    // Whether a ZIP export of this meeting runs now.
    bool isRunning(const Uuid& meeting) const { return running_.contains(meeting); }
    // Starts the bundle of `meeting` as it is now; `done` gets its result once it ended. False, with
    // nothing started and `done` never called, while one of the same meeting runs or after shutDown().
    bool start(const Meeting& meeting, Done done);
    // Stops the export of this meeting (it was deleted): no archive of it is left, also when zip has
    // just finished, and its end is not announced (`done` gets neither a file nor an error).
    void stop(const Uuid& meeting);
    // Saves a rendered document (Markdown, text, PDF) as the chosen file on a worker, as a piece of
    // work the quit waits for: a slow disk takes seconds to sync it. `done` gets the result on the UI
    // thread (the saved file, or the German reason it was not saved); a saved file is logged.
    void saveDocument(std::string data, std::filesystem::path file, Done done);
    // Stops the running exports and starts none from now on.
    void shutDown();
    // Waits, at most until `deadline`, until no export is at work any more (the stopped ones have
    // removed what they wrote) and the sweep of leftovers has ended; true when none is.
    bool waitUntilFinished(std::chrono::steady_clock::time_point deadline);

signals:
    // A meeting's export started or ended.
    void runningChanged();

private:
    QThreadPool& workers_;
    const ExportZipOptions options_;
    std::stop_source stop_; // the quit's
    // The running exports, each stopped by its own source; `deleted` once its meeting was deleted.
    struct Running {
        std::stop_source stop;
        bool deleted = false;
    };
    std::map<Uuid, Running> running_;
    void removeArchive(const std::filesystem::path& archive);
    // Runs `work` on a worker as a piece of work a quit waits for.
    void startCounted(std::function<void()> work);
    // The same for an export, whose result comes to `done` on the UI thread.
    void runCounted(std::function<ExportService::Result()> work, std::function<void(Outcome<ExportService::Result>)> done);
    // The export's result; for work that threw, logged after `logged` and said as `said` with what to do.
    static ExportService::Result resultOf(Outcome<ExportService::Result> outcome, const std::string& logged,
                                          const std::string& said);
    // The exports at work on a worker (started there, not yet ended) and the leftover sweep, which a
    // quit waits for.
    struct Active {
        std::mutex mutex;
        std::condition_variable ended;
        int count = 0;
        void begin() {
            std::lock_guard lock(mutex);
            ++count;
        }
        // Ends a piece of work begun before, however it ends.
        struct Ended {
            Active& active;
            ~Ended() {
                std::lock_guard lock(active.mutex);
                --active.count;
                active.ended.notify_all();
            }
        };
    };
    std::shared_ptr<Active> active_ = std::make_shared<Active>();
    // Last: results of work still running are dropped once this object is gone.
    UiThread ui_{this};
};

} // namespace parlora
