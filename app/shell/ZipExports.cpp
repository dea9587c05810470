#include "app/shell/ZipExports.h"

#include "platform/log/Log.h"

namespace parlora {

ZipExports::ZipExports(QThreadPool& workers, ExportZipOptions options, QObject* parent)
    : QObject(parent), workers_(workers), options_(std::move(options)) {
    // On a worker: a downloads folder on a slow or hung disk never holds up the start. The sweep takes
    // only what ended writers left, so an export may run beside it; a quit waits for it as for one.
    startCounted([options = options_] { ExportService::removeLeftovers(options); });
}

void ZipExports::startCounted(std::function<void()> work) {
    active_->begin();
    UiThread::start(workers_, [work = std::move(work), active = active_] {
        const Active::Ended ended{*active};
        work();
    });
}

ZipExports::~ZipExports() {
    ui_.invalidate();
    shutDown();
}

bool ZipExports::start(const Meeting& meeting, Done done) {
    if (stop_.stop_requested() || running_.contains(meeting.id)) return false;
    Running& own = running_[meeting.id];
    emit runningChanged();
    ExportZipOptions options = options_;
    options.stop = own.stop.get_token();
    runCounted(
        [meeting, options] { return ExportService::makeZipBundle(meeting, options); },
        [this, id = meeting.id, done = std::move(done)](Outcome<ExportService::Result> outcome) {
            const bool deleted = running_.at(id).deleted;
            running_.erase(id);
            ExportService::Result result =
                resultOf(std::move(outcome), "ZIP export failed: ", "Das ZIP-Archiv wurde nicht erstellt");
            if (result && deleted) {
                // The meeting was deleted while zip finished: its archive goes too, and unannounced.
                removeArchive(*result.file);
                result = {};
            } else if (result && !stop_.stop_requested()) {
                Workspace& workspace = options_.workspace ? *options_.workspace : Workspace::desktop();
                // The archive is written; only showing it failed, which is no reason to call the export failed.
                if (!workspace.revealFile(*result.file))
                    platform::Log::parlora("ZIP export: the folder of " + result.file->string() + " could not be shown",
                                           platform::LogLevel::warning);
            }
            emit runningChanged();
            if (done) done(result);
        });
    return true;
}

void ZipExports::saveDocument(std::string data, std::filesystem::path file, Done done) {
    runCounted(
        [data = std::move(data), file = std::move(file)] {
            ExportService::Result result = ExportService::saveDocument(data, file);
            if (result) platform::Log::parlora("Export saved: " + result.file->string(), platform::LogLevel::info);
            return result;
        },
        [done = std::move(done)](Outcome<ExportService::Result> outcome) {
            const ExportService::Result result =
                resultOf(std::move(outcome), "Export failed: ", "Die Datei wurde nicht gespeichert");
            if (done) done(result);
        });
}

void ZipExports::runCounted(std::function<ExportService::Result()> work,
                            std::function<void(Outcome<ExportService::Result>)> done) {
    // Counted before it is handed on, so a quit right after the click waits for it too.
    active_->begin();
    ui_.run<ExportService::Result>(
        workers_,
        [work = std::move(work), active = active_] {
            const Active::Ended ended{*active};
            return work();
        },
        std::move(done));
}

ExportService::Result ZipExports::resultOf(Outcome<ExportService::Result> outcome, const std::string& logged,
                                           const std::string& said) {
    if (outcome.succeeded()) return std::move(*outcome.value);
    // The program's own fault, in the system's words: those go to the log only.
    platform::Log::parlora(logged + outcome.errorDescription(), platform::LogLevel::error);
    return {std::nullopt, said + ": Ein unerwarteter Fehler ist aufgetreten. Versuche es noch einmal."};
}

void ZipExports::removeArchive(const std::filesystem::path& archive) {
    // On a worker, as the export's own writing: the downloads folder may be slow. A quit waits for it.
    startCounted([archive] {
        std::error_code error;
        if (std::filesystem::remove(archive, error))
            platform::Log::parlora("ZIP export of a deleted meeting: its archive was removed", platform::LogLevel::info);
        else if (error)
            platform::Log::parlora("ZIP export of a deleted meeting: " + archive.string() + " could not be removed: " +
                                       error.message(),
                                   platform::LogLevel::warning);
    });
}

void ZipExports::stop(const Uuid& meeting) {
    if (const auto running = running_.find(meeting); running != running_.end()) {
        running->second.deleted = true;
        running->second.stop.request_stop();
    }
}

void ZipExports::shutDown() {
    stop_.request_stop();
    for (auto& [meeting, running] : running_) running.stop.request_stop();
}

bool ZipExports::waitUntilFinished(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(active_->mutex);
    return active_->ended.wait_until(lock, deadline, [this] { return active_->count == 0; });
}

} // namespace parlora
