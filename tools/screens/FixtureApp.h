#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <QTemporaryDir>
#include <QVariantMap>

#include "app/model/Meeting.h"
#include "app/model/Workspace.h"
#include "app/shell/AppServices.h"

namespace parlora {
class AppServices;
class MeetingListViewModel;
namespace ui {
class ScreenServices;
}
} // namespace parlora

namespace parlora::screens {

struct RecordingTracks;

// A composition root over a temporary data folder holding the given meetings, with the fixtures'
// clock, no speech model (a load fails at once: the model hub refuses the connection) and tracks that record a
// moving tone level instead of a sound server, so a recording can be started and shown anywhere.
// The elapsed recording time is the hand-set `recordingClock` offset.
class FixtureApp {
public:
    // With `soundServer` the recordings use the real recorders of the default sound server (the
    // tests' private PulseAudio daemon) instead of the tone tracks.
    explicit FixtureApp(const std::vector<Meeting>& meetings, bool soundServer = false);
    // The same over a language-model server at `ollamaHost` ("http://127.0.0.1:port").
    FixtureApp(const std::vector<Meeting>& meetings, const std::string& ollamaHost, bool soundServer = false);
    // The same, with the root's options changed by `adjust` before the root is built.
    FixtureApp(const std::vector<Meeting>& meetings, const std::string& ollamaHost, bool soundServer,
               const std::function<void(AppServices::Options&)>& adjust);
    ~FixtureApp();
    // For `adjust`: recordings whose microphone is held by another program, so every start fails.
    static std::function<void(AppServices::Options&)> withBusyMicrophone();
    // What the own-voice enrollment's microphone does, for withEnrollmentTake.
    struct EnrollmentTake {
        // What it heard by the end of the countdown, whatever the countdown's step: `seconds` of a
        // voice, or of silence.
        double seconds = 12;
        bool voice = true;
        // Why it cannot be opened (the recorder's error); empty: it opens.
        std::string refusal;
        // Why the recording's file cannot be made (the audio layer's error: its message, the system's
        // reason and the file it names, the recording's own where empty); empty: it is made.
        std::string fileRefusal;
        std::error_code fileRefusalCause;
        std::filesystem::path fileRefusalPath;
        // Set: the recording's last writes wait until it holds (bounded), so the sheet shows that
        // the recording is being saved.
        std::shared_ptr<std::atomic<bool>> saved;
    };
    // For `adjust`: the enrollment records from a microphone that does what `take` says.
    static std::function<void(AppServices::Options&)> withEnrollmentTake(EnrollmentTake take);
    // For `adjust`: a live transcriber that hears three numbered sentences in every chunk of audio
    // handed to it (hearLiveChunk), counting them in `said`.
    static std::function<void(AppServices::Options&)> withScriptedLiveTranscript(std::shared_ptr<int> said);
    // For `adjust`: a live transcriber that hears one line ("Zeile 1", …) in every chunk of audio
    // handed to it; from the second chunk on (the audio a stop hands over last) only once `released`
    // is set, so what the screens show between a stop and its transcript can be looked at.
    static std::function<void(AppServices::Options&)> withHeldLiveTranscript(std::shared_ptr<std::atomic<bool>> released);
    // For `adjust`: a speech model that hears one sentence over the whole of each recording ("mic.wav"
    // and "system.wav") and the generated speaker models of the test build, so a meeting's recordings
    // can be processed into a transcript with speakers. With `speakersReleased`, the speaker models
    // load only once it is set, so a speaker analysis can be looked at while it runs.
    static std::function<void(AppServices::Options&)> withScriptedSpeechAndSpeakerModels(
        std::shared_ptr<std::atomic<bool>> speakersReleased = {});
    // The disk is full: every tone track that records now refuses audio, as a real recorder reports it.
    void fillDisk(const std::string& reason = "No space left on device");
    // The disk holds the tracks up (`holding`) and cost `lostSeconds` of audio so far: every tone
    // track that records now says so, as a real recorder reports it.
    void holdDisk(bool holding, double lostSeconds);
    // The sound server is gone (`lost`) or back: every tone track that records now says so, as a
    // real recorder reports it.
    void loseSoundServer(bool lost);
    // Hands the running recording's live transcriber one more chunk of microphone audio and waits
    // until its sentences are published; false when they did not come.
    // `recorder`: another view model over this root that records (the tray's); none: the window's.
    bool hearLiveChunk(MeetingListViewModel* recorder = nullptr);

    AppServices& services() { return *services_; }
    MeetingListViewModel& viewModel() { return *viewModel_; }
    ui::ScreenServices& screen() { return *screen_; }
    // A further view model over the same root (the tray panel has its own).
    std::unique_ptr<MeetingListViewModel> makeViewModel();
    // "viewModel" and "services", as the root view takes them.
    QVariantMap rootProperties();
    // The program's main window as main() loads it, and its properties: the root's, the program object
    // ("app") and the tray panel's view model.
    static const QString mainWindowSource;
    QVariantMap mainWindowProperties(QObject* program, QObject* panelViewModel);

    // How far the recording clock is ahead of the start of the current recording.
    std::chrono::steady_clock::duration recordingOffset{};
    // How far the screens' clock (RecordingRegistry::now()) has gone since the fixture was made. It
    // stands still otherwise: a press comes as soon after what the button showed before as the test
    // lets it, however slow the machine. It stands an hour ahead of the monotonic clock, so the stamps
    // the window system puts on real input never read as moments of it (RecordingRegistry::madeAt):
    // such a press counts when the test lets it come, and a test that times a press gives its event
    // a stamp of this clock (inputStamp).
    std::chrono::steady_clock::duration screenOffset{};
    // The input stamp of an event made at `when` on the screens' clock.
    static std::uint64_t inputStamp(std::chrono::steady_clock::time_point when)
    {
        return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
    }

    // Where ZIP exports go: "Downloads" in the fixture's folder. No file viewer opens; the files it
    // would have shown are listed instead.
    std::filesystem::path downloads() const;
    std::vector<std::filesystem::path> revealedFiles() const;

private:
    class RevealLog final : public Workspace {
    public:
        bool openUrl(const std::string&) override { return false; }
        bool revealFile(const std::filesystem::path& file) override;
        std::vector<std::filesystem::path> files() const;

    private:
        mutable std::mutex mutex_;
        std::vector<std::filesystem::path> files_;
    };
    RevealLog revealed_;

    // The tone tracks recording now.
    std::shared_ptr<RecordingTracks> recordingTracks_;
    QTemporaryDir folder_;
    std::unique_ptr<AppServices> services_;
    std::unique_ptr<MeetingListViewModel> viewModel_;
    std::unique_ptr<ui::ScreenServices> screen_;
};

} // namespace parlora::screens
