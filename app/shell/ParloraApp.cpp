#include "app/shell/ParloraApp.h"

#include <string>
#include <thread>

#include <unistd.h>

#include <QPointer>

#include "app/model/AppSettings.h"
#include "app/services/llm/OllamaZombieSweeper.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

void note(const std::string& line) { platform::Log::parlora(line, platform::LogLevel::notice); }

void ensureServerQuietly(OllamaService& ollama) {
    try {
        ollama.ensureServerRunning();
    } catch (...) {
        // Without a server the program runs on; the status monitor shows the language model as off.
    }
}

} // namespace

ParloraApp::ParloraApp(AppServices& services, MeetingListViewModel& rootViewModel, QObject* parent)
    : QObject(parent), services_(services), rootViewModel_(rootViewModel) {}

ParloraApp::~ParloraApp() = default;

void ParloraApp::launch() {
    if (launched_) return;
    launched_ = true;

    OllamaInstaller& installer = services_.installer();
    OllamaService& ollama = services_.ollama();
    note("Launch: installer");
    // The installation and the start after it run beside the launch; nothing waits for them.
    services_.workers().start([&installer, &ollama] {
        installer.installIfNeeded();
        ensureServerQuietly(ollama);
    });

    note("Launch: server start");
    QPointer<ParloraApp> self(this);
    services_.workers().start([self, &ollama] {
        ensureServerQuietly(ollama);
        if (!self) return;
        QMetaObject::invokeMethod(self.data(), [self] {
            if (self) self->setUpServices();
        }, Qt::QueuedConnection);
    });
}

void ParloraApp::setUpServices() {
    if (servicesSetUp_ || shutDown_) return;
    servicesSetUp_ = true;

    if (hotKeys_.start) {
        note("Launch: hot keys");
        hotKeys_.start();
    }
    // Read once per launch: switching the setting later takes effect at the next launch.
    if (detection_.start && AppSettings::detectMeetingApps(services_.defaults())) {
        note("Launch: meeting detection");
        detection_.start();
    }
    note("Launch: memory watcher");
    services_.memoryPressure().startWatching();
    note("Launch: sweeper");
    services_.sweeper().startSweeping();
    if (calendar_.start) {
        note("Launch: calendar");
        calendar_.start();
    }
    emit servicesSetUp();
}

void ParloraApp::toggleRecording() { rootViewModel_.toggleRecording(); }

void ParloraApp::addHighlight() { rootViewModel_.addHighlight(std::nullopt, HighlightMarker::Kind::bookmark); }

void ParloraApp::scheduleExitWatchdog(std::chrono::milliseconds delay) {
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        // Whatever still runs (a hung server request, a long processing step) must not keep the
        // program alive after the user asked it to quit.
        ::_exit(0);
    }).detach();
}

void ParloraApp::shutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    note("Shut-down");
    scheduleExitWatchdog();
    shutDownServices();
}

void ParloraApp::shutDownServices() {
    // A running recording first: its capture stops, the audio files are closed and the meeting is
    // saved, before anything else could cut them off.
    if (rootViewModel_.isRecording()) {
        note("Shut-down: stopping the recording");
        rootViewModel_.stopRecording();
    }
    services_.ollama().stopServer();
    services_.sweeper().sweepOrphanRunners();
    services_.sweeper().stopSweeping();
    if (detection_.stop) detection_.stop();
    services_.memoryPressure().stopWatching();
    if (calendar_.stop) calendar_.stop();

    OllamaService& ollama = services_.ollama();
    TranscriptionService& transcription = services_.transcription();
    // May not finish before the process ends; the watchdog does not wait for it.
    services_.workers().start([&ollama, &transcription] {
        MemoryPressureWatcher::unloadAllOllamaModels(ollama);
        transcription.unloadSpeechModel();
    });
}

} // namespace parlora
