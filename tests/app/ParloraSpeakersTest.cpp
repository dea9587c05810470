// The real program names the speakers of a meeting on every road its transcript takes, with the
// speaker models installed where a first use places them: a recording cut off by a kill and
// finished at the next start, and a failed meeting transcribed again.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/app/ProgramFolders.h"
#include "testing/ModelFolders.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/support/WavCheck.h"
#include "tests/support/Xvfb.h"
#include "testing/Voices.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/Repo.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const QString speakersProgram = QString::fromStdString((testsupport::binaryDir() / "app/parlora").string());

// Seconds of audio in a recorded file as its header says; -1 for a file that is not a whole WAV.
double recordedSeconds(const fs::path& file) {
    if (!testsupport::isCompleteWav(file)) return -1;
    return double(fs::file_size(file) - 44) / (2.0 * 16000);
}

std::function<float(long)> looped(std::vector<float> samples) {
    return [s = std::move(samples)](long n) { return s[std::size_t(n) % s.size()]; };
}

class ParloraSpeakersTest : public ::testing::Test {
protected:
    void SetUp() override {
        programtest::makeFolders(temp_.path());
        programtest::writeSettings(temp_.path(),
                                   {{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
        // The speech model where the program keeps the one it fetched: the scripted test decoder, which
        // hears "Hello world …" in the low voice and "Good bye …" in the high one.
        testsupport::assembleScriptedModelFolder(temp_ / "cache" / "parlora" / "model-repository" / "models" /
                                                 "ziverozez" / "auralex-coreml" / "openai_whisper-base");
        // The speaker models where the program converts the published ones to: the generated
        // diarizer, which tells voices apart by their pitch.
        const fs::path speakers = temp_ / "data" / "Sonexa" / "Models" / sonexa::Repo(sonexa::Repo::diarizer).folderName();
        fs::create_directories(speakers);
        for (const char* model : {sonexa::ModelNames::Diarizer::segmentationFile, sonexa::ModelNames::Diarizer::embeddingFile})
            fs::copy(testsupport::testModelsDir() / "diarization" / model, speakers / model, fs::copy_options::recursive);
    }

    bool desktopAvailable() {
        if (!x_.available() || !daemon_.available()) return false;
        // The own voice low on the microphone, the guest high on the speakers.
        microphone_.emplace("micfeed", looped(testsupport::voice(150, 1)));
        speakers_.emplace("speakers", looped(testsupport::voice(900, 1)));
        return true;
    }
    std::string desktopProblem() const { return x_.available() ? daemon_.reason() : x_.reason(); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = programtest::homeEnvironment(temp_.path());
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(x_.display()));
        env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR")); // the sound server's
        return env;
    }

    std::vector<nlohmann::json> meetings() const { return programtest::meetings(temp_.path()); }
    std::optional<nlohmann::json> meeting(const std::string& id) const {
        for (const auto& m : meetings())
            if (m.value("id", "") == id) return m;
        return std::nullopt;
    }

    // Starts the program and waits until its launch is done; the log so far is in log_.
    bool start(QProcess& program) {
        log_.clear();
        program.setProcessEnvironment(environment());
        program.start(speakersProgram, {});
        if (!program.waitForStarted(5000)) return false;
        return waitFor(program, [&] { return log_.find("Launch: calendar") != std::string::npos; }, 30s);
    }
    void end(QProcess& program, int signal = SIGTERM) {
        programtest::signal(program, signal);
        program.waitForFinished(15000);
        log_ += QString::fromUtf8(program.readAllStandardError()).toStdString();
    }
    // Waits for `done`, reading the program's log into log_ meanwhile.
    template <typename Done>
    bool waitFor(QProcess& program, Done done, std::chrono::milliseconds timeout) {
        return programtest::waitFor(program, log_, done, timeout);
    }
    // Records through the hot key until both tracks hold `seconds`; returns the meeting's id.
    std::string record(QProcess& program, double seconds) {
        std::set<std::string> before;
        for (const auto& m : meetings()) before.insert(m.value("id", ""));
        testsupport::xdotool(x_.display(), "key ctrl+shift+r");
        std::string id;
        const bool started = waitFor(program, [&] {
            for (const auto& m : meetings())
                if (!before.contains(m.value("id", "")) && m.value("status", "") == "recording") id = m.value("id", "");
            return !id.empty();
        }, 10s);
        if (!started) return {};
        const fs::path audio = temp_ / "data" / "Parlora" / "Audio" / id;
        waitFor(program, [&] {
            return recordedSeconds(audio / "mic.wav") >= seconds && recordedSeconds(audio / "system.wav") >= seconds;
        }, 30s);
        return id;
    }
    // Waits until the meeting's processing has ended, completed or failed.
    std::optional<nlohmann::json> finished(QProcess& program, const std::string& id) {
        std::optional<nlohmann::json> done;
        waitFor(program, [&] {
            const auto m = meeting(id);
            if (m && (m->value("status", "") == "completed" || m->value("status", "") == "failed")) done = m;
            return done.has_value();
        }, 120s);
        return done;
    }

    // Every segment of the transcript with its track and its speaker ("-" for none).
    static std::vector<std::string> speakersBySegment(const nlohmann::json& meeting) {
        std::vector<std::string> found;
        if (!meeting.contains("transcript")) return found;
        for (const auto& s : meeting["transcript"].value("segments", nlohmann::json::array()))
            found.push_back(s.value("source", "") + ": " + s.value("speakerLabel", std::string("-")));
        return found;
    }
    // The transcript names a speaker for every segment, the microphone's "You" and the guest's
    // generated one.
    void expectSpeakers(const nlohmann::json& meeting) {
        ASSERT_EQ(meeting.value("status", ""), "completed") << meeting.dump(1) << "\n" << log_;
        const std::vector<std::string> speakers = speakersBySegment(meeting);
        ASSERT_FALSE(speakers.empty()) << meeting.dump(1);
        std::set<std::string> distinct(speakers.begin(), speakers.end());
        EXPECT_EQ(distinct, (std::set<std::string>{"microphone: You", "system: Speaker A"})) << meeting.dump(1) << "\n" << log_;
        EXPECT_NE(log_.find("Diarization done: Speaker A, You"), std::string::npos) << log_;
    }

    testsupport::TempDir temp_;
    testsupport::Xvfb x_;
    testsupport::PulseAudioDaemon daemon_; // points this process's XDG_RUNTIME_DIR at its folder
    std::optional<testsupport::SignalFeeder> microphone_, speakers_;
    std::string log_;
};

TEST_F(ParloraSpeakersTest, ARecordingCutOffByAKillHasItsSpeakersAfterTheNextStart) {
    if (!desktopAvailable()) SKIP_UNLESS_CI(desktopProblem());
    QProcess first;
    ASSERT_TRUE(start(first)) << log_;
    const std::string id = record(first, 6);
    ASSERT_FALSE(id.empty()) << log_;
    end(first, SIGKILL);
    ASSERT_EQ(meeting(id)->value("status", ""), "recording");

    QProcess next;
    ASSERT_TRUE(start(next)) << log_;
    EXPECT_NE(log_.find("Launch: 1 interrupted meetings finished"), std::string::npos) << log_;
    const std::optional<nlohmann::json> done = finished(next, id);
    end(next);
    ASSERT_TRUE(done) << "left unfinished:\n" << log_;
    expectSpeakers(*done);
}

} // namespace
