#include "bench/app/ui/stress/StressDesktop.h"

#include <QProcess>
#include <QThread>

#include <vector>

#include "testing/ModelFolders.h"
#include "testing/TestPaths.h"
#include "testing/Voices.h"
#include "tests/app/ProgramFolders.h"
#include "tests/support/WindowManagerRun.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/Repo.h"

namespace parlora::stress {
namespace {

namespace fs = std::filesystem;

std::function<float(long)> looped(std::vector<float> samples)
{
    return [s = std::move(samples)](long n) { return s[std::size_t(n) % s.size()]; };
}

} // namespace

StressDesktop::StressDesktop(const fs::path& root) : root_(root)
{
    if (!x_.available()) {
        problem_ = x_.reason();
        return;
    }
    if (!daemon_.available()) {
        problem_ = daemon_.reason();
        return;
    }
    programtest::makeFolders(root);
    windowManager_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"}, std::map<std::string, std::string>{{"DISPLAY", x_.display()}},
        testsupport::ChildStreams{root / "openbox.log", {}});
    QProcessEnvironment onDisplay = QProcessEnvironment::systemEnvironment();
    onDisplay.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x_.display()));
    bool up = false;
    for (int tries = 0; tries < 240 && !up && windowManager_->running(); ++tries) {
        up = testsupport::windowManagerNamedItself(onDisplay);
        if (!up)
            QThread::msleep(500);
    }
    if (!up) {
        problem_ = "openbox did not start: " + windowManager_->state();
        return;
    }
    microphone_.emplace("micfeed", looped(testsupport::voice(150, 1)));
    speakers_.emplace("speakers", looped(testsupport::voice(900, 1)));

    programtest::writeSettings(root, {{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    // The speech model where the program keeps the one it fetched (the scripted test decoder), and the
    // speaker models where it converts the published ones to.
    testsupport::assembleScriptedModelFolder(root / "cache" / "parlora" / "model-repository" / "models" / "ziverozez" /
                                             "auralex-coreml" / "openai_whisper-base");
    const fs::path speakerModels =
        root / "data" / "Sonexa" / "Models" / sonexa::Repo(sonexa::Repo::diarizer).folderName();
    fs::create_directories(speakerModels);
    for (const char* model : {sonexa::ModelNames::Diarizer::segmentationFile, sonexa::ModelNames::Diarizer::embeddingFile})
        fs::copy(testsupport::testModelsDir() / "diarization" / model, speakerModels / model,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

StressDesktop::~StressDesktop()
{
    microphone_.reset();
    speakers_.reset();
    if (windowManager_)
        windowManager_->stop();
}

QProcessEnvironment StressDesktop::environment() const
{
    QProcessEnvironment env = programtest::homeEnvironment(root_);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x_.display()));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR")); // the sound server's
    // Which render loop Qt chose and which GL renderer each new graphics context got.
    env.insert(QStringLiteral("QSG_INFO"), QStringLiteral("1"));
    // As the program's entry sets it before the first context.
    env.insert(QStringLiteral("MESA_SHADER_CACHE_DISABLE"), QStringLiteral("true"));
    return env;
}

} // namespace parlora::stress
