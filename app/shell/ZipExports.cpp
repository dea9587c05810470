#include "app/shell/ZipExports.h"

#include "platform/log/Log.h"

namespace parlora {

ZipExports::ZipExports(QThreadPool& workers, ExportZipOptions options, QObject* parent)
    : QObject(parent), workers_(workers), options_(std::move(options)) {
    // On a worker: a downloads folder on a slow or hung disk never holds up the start. The sweep takes
    // only what ended writers left, so an export may run beside it; a quit waits for it as for one.
    active_->begin();
    UiThread::start(workers_, [options = options_, active = active_] {
        const Active::Ended ended{*active};
        ExportService::removeLeftovers(options);
    });
}

ZipExports::~ZipExports() {
    ui_.invalidate();
    shutDown();
}

bool ZipExports::start(const Meeting& meeting, Done done) {
    if (stop_.stop_requested() || running_.contains(meeting.id)) return false;
    std::stop_source own;
    running_.emplace(meeting.id, own);
    emit runningChanged();
    ExportZipOptions options = options_;
    options.stop = own.get_token();
    ui_.run<ExportService::Result>(
        workers_,
        [meeting, options, active = active_]() {
            active->begin();
            const Active::Ended ended{*active};
            return ExportService::makeZipBundle(meeting, options);
        },
        [this, id = meeting.id, done = std::move(done)](Outcome<ExportService::Result> outcome) {
            running_.erase(id);
            ExportService::Result result = outcome.succeeded()
                                               ? std::move(*outcome.value)
                                               : ExportService::Result{std::nullopt, outcome.errorDescription()};
            if (result && !stop_.stop_requested()) {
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

void ZipExports::stop(const Uuid& meeting) {
    if (const auto running = running_.find(meeting); running != running_.end()) running->second.request_stop();
}

void ZipExports::shutDown() {
    stop_.request_stop();
    for (auto& [meeting, source] : running_) source.request_stop();
}

bool ZipExports::waitUntilFinished(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(active_->mutex);
    return active_->ended.wait_until(lock, deadline, [this] { return active_->count == 0; });
}

} // namespace parlora
