/*
 * Finds out whether the microphone and the system's sound output can be captured by really opening
 * each, and keeps the answers as flags for QML. The request methods give the blocking probes to
 * the workers through ui_, and the callbacks write the flags and emit probed(). Without services
 * no probe starts.
 */
#include "app/ui/onboarding/PermissionsProbe.h"

#include <optional>

#include "app/shell/AppServices.h"
#include "platform/audio/AudioCapture.h"
#include "platform/audio/SoundSources.h"

namespace parlora::ui {
namespace {

bool opens(const std::optional<platform::AudioSourceInfo>& source)
{
    if (!source)
        return false;
    try {
        platform::AudioCapture capture;
        platform::AudioCapture::Options options;
        options.sourceIndex = source->index;
        // The samples are dropped: the answer is only whether start() and stop() return without
        // throwing.
        capture.start(options, [](std::span<const float>) {});
        capture.stop();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

PermissionsProbe::PermissionsProbe(QObject* parent) : QObject(parent) {}

PermissionsProbe::~PermissionsProbe()
{
    // Callbacks still pending capture this, so they are invalidated before the object goes.
    ui_.invalidate();
}

void PermissionsProbe::setServices(ScreenServices* services)
{
    if (services_ == services)
        return;
    services_ = services;
    emit servicesChanged();
}

bool PermissionsProbe::microphoneUsable()
{
    try {
        const auto source = platform::defaultInputSource();
        // A monitor as default source records the speakers, not the user.
        return source && !source->isMonitor && opens(source);
    } catch (const std::exception&) {
        return false;
    }
}

bool PermissionsProbe::systemAudioUsable()
{
    try {
        return opens(platform::defaultOutputMonitor());
    } catch (const std::exception&) {
        return false;
    }
}

void PermissionsProbe::requestMic()
{
    if (!services_)
        return;
    ui_.run<bool>(services_->services().workers(), [] { return microphoneUsable(); }, [this](Outcome<bool> outcome) {
        // An outcome without a value counts as a no. Only the first yes emits changed(), while
        // probed() follows every outcome.
        if (outcome.value.value_or(false) && !micGranted_) {
            micGranted_ = true;
            emit changed();
        }
        emit probed();
    });
}

void PermissionsProbe::requestScreenRecording()
{
    // A second request during a running probe is dropped and gets no probed() of its own.
    if (!services_ || checkingScreen_)
        return;
    checkingScreen_ = true;
    emit changed();
    ui_.run<bool>(services_->services().workers(), [] { return systemAudioUsable(); }, [this](Outcome<bool> outcome) {
        screenGranted_ = outcome.value.value_or(false);
        checkingScreen_ = false;
        emit changed();
        emit probed();
    });
}

void PermissionsProbe::checkAll()
{
    if (!services_)
        return;
    struct Both {
        bool mic = false;
        bool screen = false;
    };
    // Braced initialisers run left to right, so the microphone capture has ended before the
    // monitor's begins.
    ui_.run<Both>(services_->services().workers(), [] { return Both{microphoneUsable(), systemAudioUsable()}; },
                  [this](Outcome<Both> outcome) {
                      const Both both = outcome.value.value_or(Both{});
                      // An earlier microphone yes survives a later no, whereas the screen flag
                      // takes the latest result.
                      micGranted_ = micGranted_ || both.mic;
                      screenGranted_ = both.screen;
                      emit changed();
                      emit probed();
                  });
}

} // namespace parlora::ui
