// The program's first recording on a machine that has no speech model yet, as a new user meets it:
// the real program, started as a process with a fresh home on a private X server and sound server,
// fetches the model's published checkpoint from a model hub (the fake repository, a real process on
// 127.0.0.1), converts it, and transcribes the recording with it; the next start, with the hub gone,
// transcribes again from the model it placed.

// libtorch's headers come before Qt's.
#include "tests/conversion/whisper/WhisperReference.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/app/ProgramFolders.h"
#include "testing/ChildProcess.h"
#include "tests/support/NoProxy.h"
#include "tests/support/Polling.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/support/WavCheck.h"
#include "tests/support/Xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program inherits this environment: no proxy may take its requests to the loopback hub.
const bool firstUseProxiesCleared = testsupport::clearProxyEnvironment();

const QString firstUseProgram = QString::fromStdString((testsupport::binaryDir() / "app/parlora").string());
// The model a first start uses when nobody chose one.
const std::string defaultModel = "openai_whisper-base";
const std::string defaultRepository = "openai/whisper-base";

// Seconds of audio in a recorded file as its header says; -1 for a file that is not a whole WAV.
double recordedSeconds(const fs::path& file) {
    if (!testsupport::isCompleteWav(file)) return -1;
    return double(fs::file_size(file) - 44) / (2.0 * 16000);
}

// The install's progress lines ("Auralex: installing <model>: 40 %"), in the order written.
std::vector<int> installPercents(const std::string& log, const std::string& model) {
    const std::regex line("Auralex: installing " + std::regex_replace(model, std::regex(R"([.])"), R"(\.)") + R"(: (\d+) %)");
    std::vector<int> percents;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        percents.push_back(std::stoi((*it)[1].str()));
    return percents;
}

// A voice-like signal for the microphone: a tone that glides and pulses.
float voiceLike(long n) {
    const double t = double(n) / 16000;
    return float(0.3 * std::sin(2 * M_PI * (180 + 60 * std::sin(t)) * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
}

// The other side of the call, on the system track: a lower voice that pulses at another pace.
float otherVoice(long n) {
    const double t = double(n) / 16000;
    return float(0.25 * std::sin(2 * M_PI * (120 + 40 * std::sin(0.7 * t)) * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 2 * t)));
}

// How often the hub was asked for a file of the repository, by its request log.
std::size_t fileRequests(const fs::path& requests, const std::string& path) {
    std::size_t count = 0;
    std::ifstream lines(requests);
    for (std::string line; std::getline(lines, line);)
        if (line.find(path) != std::string::npos) ++count;
    return count;
}

class ParloraFirstUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(firstUseProxiesCleared);
        programtest::makeFolders(temp_.path());
        // Set up past the onboarding, so the hot key records at once; the speech model is left to
        // the program's default, as on any first start.
        programtest::writeSettings(temp_.path(), {{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    }

    // The hub's files of "openai/whisper-tiny.en" (the real configuration and tokenizer) beside random
    // weights of its shape, offered where the program looks for its default model.
    void publishCheckpoint() {
        whispertest::publishTinyEnglish(temp_ / "hub" / defaultRepository, 44);
    }

    // The private sound server, a microphone speaking into it and the checkpoint on the hub; skips
    // (fails on CI) where this machine has no X or sound server.
    void startDesktop() {
        if (!x_.available()) SKIP_UNLESS_CI(x_.reason());
        daemon_.emplace(); // points this process's XDG_RUNTIME_DIR at its folder
        if (!daemon_->available()) SKIP_UNLESS_CI(daemon_->reason());
        microphone_.emplace("micfeed", voiceLike);
        // Both tracks speak, as in a call. The random model decodes by sampling, and about one window
        // in ten comes back without a word: a transcript of one silent track and one short spoken one
        // could be empty by chance, one of two spoken tracks hardly ever.
        otherSide_.emplace("speakers", otherVoice);
        publishCheckpoint();
    }

    QProcessEnvironment environment(const std::string& hub) const {
        QProcessEnvironment env = programtest::homeEnvironment(root_);
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "MODEL_REGISTRY_URL", "WAYLAND_DISPLAY"})
            env.remove(name);
        env.insert("REGISTRY_URL", QString::fromStdString(hub));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(x_.display()));
        env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR")); // the sound server's
        return env;
    }

    std::vector<nlohmann::json> meetings() const { return programtest::meetings(root_); }

    // The fake repository over temp_/hub, logging its requests to `requests`, with `rules` ("--misbehave",
    // "<glob>=<kind>", ...); null when it did not start, else `address` is its base.
    // `port` 0: a free one.
    std::unique_ptr<testsupport::ChildProcess> startHub(const fs::path& requests, const std::vector<std::string>& rules,
                                                        std::string& address, int port = 0) {
        const fs::path portFile = requests.string() + ".port";
        std::vector<std::string> argv{testsupport::toolPath("fake_repository"), "--root", (temp_ / "hub").string(),
                                      "--port-file", portFile.string(), "--log", requests.string(),
                                      "--port", std::to_string(port)};
        argv.insert(argv.end(), rules.begin(), rules.end());
        auto hub = std::make_unique<testsupport::ChildProcess>(argv);
        const auto portWritten = [&]() -> std::string {
            std::error_code error;
            if (fs::file_size(portFile, error) == 0 || error) return "";
            return testsupport::readFile(portFile);
        };
        testsupport::waitFor([&] { return !portWritten().empty(); }, 10s);
        const std::string listening = portWritten();
        if (listening.empty() || !testsupport::waitForLoopbackPort(std::stoi(listening), 10s)) return nullptr;
        address = "http://127.0.0.1:" + std::to_string(std::stoi(listening));
        return hub;
    }

    // Waits for `done`, reading the program's log into log_ meanwhile.
    template <typename Done>
    bool waitFor(QProcess& program, Done done, std::chrono::milliseconds timeout) {
        return programtest::waitFor(program, log_, done, timeout);
    }

    // Starts the program, records a few seconds of the microphone through the hot key, stops, and
    // returns the meeting once its processing has ended (completed or failed); the program is ended
    // afterwards. The program's log of this start is in log_. `beforeRecording` runs once the
    // program is up; `whileRecording` replaces the few seconds, given the microphone's file.
    nlohmann::json recordOnce(const std::string& hub, const std::function<bool(QProcess&)>& beforeRecording = {},
                              const std::function<void(QProcess&, const fs::path& mic)>& whileRecording = {}) {
        log_.clear();
        std::set<std::string> before;
        for (const auto& meeting : meetings()) before.insert(meeting.value("id", ""));
        QProcess program;
        program.setProcessEnvironment(environment(hub));
        program.start(firstUseProgram, {});
        EXPECT_TRUE(program.waitForStarted(5000));
        const auto ended = [&] {
            programtest::signal(program, SIGTERM);
            program.waitForFinished(15000);
            log_ += QString::fromUtf8(program.readAllStandardError()).toStdString();
        };
        if (!waitFor(program, [&] { return log_.find("Launch: calendar") != std::string::npos; }, 30s)) {
            ADD_FAILURE() << "the program did not come up:\n" << log_;
            ended();
            return {};
        }
        if (beforeRecording && !beforeRecording(program)) {
            ended();
            return {};
        }

        testsupport::xdotool(x_.display(), "key ctrl+shift+r");
        std::string id;
        const auto newMeeting = [&] {
            for (const auto& meeting : meetings())
                if (!before.contains(meeting.value("id", "")) && meeting.value("status", "") == "recording")
                    id = meeting.value("id", "");
            return !id.empty();
        };
        if (!waitFor(program, newMeeting, 10s)) {
            ADD_FAILURE() << "the hot key started no recording:\n" << log_;
            ended();
            return {};
        }
        const fs::path mic = root_ / "data" / "Parlora" / "Audio" / id / "mic.wav";
        if (whileRecording) whileRecording(program, mic);
        else EXPECT_TRUE(waitFor(program, [&] { return recordedSeconds(mic) >= 4.0; }, 30s)) << "nothing recorded\n" << log_;
        testsupport::xdotool(x_.display(), "key ctrl+shift+r");

        // Download, conversion and transcription take as long as the machine needs; the limit only
        // catches a hang.
        nlohmann::json finished;
        const auto processed = [&] {
            for (const auto& meeting : meetings())
                if (meeting.value("id", "") == id &&
                    (meeting.value("status", "") == "completed" || meeting.value("status", "") == "failed"))
                    finished = meeting;
            return !finished.is_null();
        };
        EXPECT_TRUE(waitFor(program, processed, 300s)) << "the meeting was left unfinished:\n" << log_;
        ended();
        return finished;
    }

    // The transcript's segments holding text.
    static std::size_t spokenSegments(const nlohmann::json& meeting) {
        std::size_t count = 0;
        if (!meeting.contains("transcript")) return 0;
        for (const auto& segment : meeting["transcript"].value("segments", nlohmann::json::array()))
            if (!segment.value("text", "").empty()) ++count;
        return count;
    }

    fs::path modelFolder() const {
        return root_ / "cache" / "parlora" / "model-repository" / "models" / "ziverozez" / "auralex-coreml" / defaultModel;
    }

    testsupport::TempDir temp_;
    // The program's home: its settings, meetings, recordings and model cache.
    fs::path root_ = temp_.path();
    testsupport::Xvfb x_;
    std::optional<testsupport::PulseAudioDaemon> daemon_;
    std::optional<testsupport::SignalFeeder> microphone_; // after the daemon it plays into
    std::optional<testsupport::SignalFeeder> otherSide_;
    std::string log_;
};

TEST_F(ParloraFirstUseTest, TheFirstRecordingFetchesConvertsAndTranscribesAndTheNextStartNeedsNoNetwork) {
    startDesktop();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path requests = temp_ / "hub-requests.jsonl";
    std::string address;
    auto hub = startHub(requests, {}, address);
    ASSERT_TRUE(hub) << "the model hub did not start";
    ASSERT_FALSE(fs::exists(modelFolder()));

    // First start: the recording's speech needs the model, which is fetched and converted first.
    const nlohmann::json first = recordOnce(address);
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first.value("status", ""), "completed") << first.dump(1) << "\n" << log_;
    EXPECT_GE(spokenSegments(first), 1U) << "no transcript:\n" << first.dump(1);
    EXPECT_NE(log_.find("Auralex: installing " + defaultModel + " on first use"), std::string::npos) << log_;
    const std::size_t fetching = log_.find("Whisper: fetching " + defaultRepository);
    const std::size_t converted = log_.find("Whisper: " + defaultModel + " converted into " + modelFolder().string());
    ASSERT_NE(fetching, std::string::npos) << log_;
    ASSERT_NE(converted, std::string::npos) << log_;
    EXPECT_LT(fetching, converted);
    EXPECT_LT(converted, log_.find("Auralex: model " + defaultModel + " ready")) << log_;
    // One progress over download (below 60 %) and conversion (above), rising to the end.
    const std::vector<int> percents = installPercents(log_, defaultModel);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()) &&
                std::adjacent_find(percents.begin(), percents.end()) == percents.end())
        << testing::PrintToString(percents);
    EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](int p) { return p > 0 && p < 60; }))
        << testing::PrintToString(percents);
    EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](int p) { return p > 60 && p < 100; }))
        << testing::PrintToString(percents);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);

    // The converted model is in the cache; the checkpoint it came from is not kept.
    for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
        EXPECT_GT(fs::file_size(modelFolder() / (std::string(model) + ".mlmodelc") / "weights" / "weight.bin"), 0U) << model;
    EXPECT_TRUE(fs::is_regular_file(modelFolder() / "config.json"));
    EXPECT_FALSE(fs::exists(temp_ / "cache" / "parlora" / "model-repository" / "models" / "openai"));
    EXPECT_NE(testsupport::readFile(requests).find("/" + defaultRepository + "/resolve/main/model.safetensors"),
              std::string::npos);

    // Second start, the hub gone: the placed model is found and transcribes.
    hub->stop();
    hub.reset();
    const nlohmann::json second = recordOnce(address);
    ASSERT_FALSE(second.is_null());
    EXPECT_EQ(second.value("status", ""), "completed") << second.dump(1) << "\n" << log_;
    EXPECT_GE(spokenSegments(second), 1U) << "no transcript:\n" << second.dump(1);
    EXPECT_NE(log_.find("Auralex: using cached model at " + modelFolder().string()), std::string::npos) << log_;
    EXPECT_EQ(log_.find("Whisper: fetching"), std::string::npos) << log_;
    EXPECT_TRUE(installPercents(log_, defaultModel).empty()) << log_;
}

// A recording started while the model installs is never stopped or cut short by the install,
// whatever the install meets on the hub: a damaged checkpoint, a body that never ends, a listing that
// drips in byte by byte. The recordings and the model cache share one small disk, as they share a
// home. The live chunks of the recording do not start the install again after it failed, and the
// meeting is transcribed once the hub serves the model again.
TEST_F(ParloraFirstUseTest, ARecordingStartedDuringTheInstallRunsOnWhateverTheInstallMeets) {
    startDesktop();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path weights = temp_ / "hub" / defaultRepository / "model.safetensors";
    const fs::path goodWeights = temp_ / "good.safetensors";
    fs::copy_file(weights, goodWeights);
    const std::string weightsPath = "/" + defaultRepository + "/resolve/main/model.safetensors";

    struct Case {
        const char* name;
        std::vector<std::string> rules; // the hub's; a listing waits so that the recording starts meanwhile
        bool damaged;                   // the weights are cut short until the install has failed
        const char* installEnds;        // what the log says once the install the recording met has ended
        std::size_t weightRequests;     // of the whole run: the install at start and the meeting's
    };
    const std::vector<Case> cases{
        {"a damaged checkpoint", {"--delay", "/api/models/*=4000"}, true,
         "Whisper: installing openai_whisper-base (failed|stopped)", 2},
        {"a body that never ends", {"--delay", "/api/models/*=4000", "--misbehave", "*/model.safetensors=endless:0:1"}, false,
         "Whisper: installing openai_whisper-base (failed|stopped)", 2},
        // Only the Whisper listing drips: the speaker models' install, which may list first, must not
        // take the one slow answer.
        {"a listing that drips", {"--misbehave", "/api/models/" + defaultRepository + "/*=drip:20:1"}, false,
         "Auralex: model openai_whisper-base ready", 1},
    };
    // The checkpoint, the converted model and the space kept for recordings, with room to spare.
    const std::uintmax_t diskBytes = 2 * fs::file_size(goodWeights) + (256ull << 20) + (80ull << 20);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root_ = temp_ / ("run-" + std::to_string(row++));
        testsupport::SmallDisk disk(root_ / "disk", diskBytes);
        if (!disk.available()) SKIP_UNLESS_CI(disk.reason());
        for (const char* shared : {"data", "cache"}) {
            fs::create_directories(root_ / "disk" / shared);
            fs::create_directory_symlink(root_ / "disk" / shared, root_ / shared);
        }
        programtest::makeFolders(root_);
        programtest::writeSettings(root_, {{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
        if (c.damaged) fs::resize_file(weights, fs::file_size(goodWeights) - 1000);
        const fs::path requests = root_ / "hub-requests.jsonl";
        std::string address;
        auto hub = startHub(requests, c.rules, address);
        ASSERT_TRUE(hub) << "the model hub did not start";

        std::vector<double> recorded; // the microphone track's length, as it was seen growing
        const auto installStarted = [&](QProcess& program) {
            const bool started = waitFor(program, [&] { return log_.find("Whisper: fetching " + defaultRepository) != std::string::npos; }, 30s);
            EXPECT_TRUE(started) << "no install at start:\n" << log_;
            return started;
        };
        const auto recordThroughTheInstall = [&](QProcess& program, const fs::path& mic) {
            const std::regex installEnded(c.installEnds);
            const auto sample = [&] {
                const double seconds = recordedSeconds(mic);
                if (seconds > 0 && (recorded.empty() || seconds != recorded.back())) recorded.push_back(seconds);
            };
            EXPECT_TRUE(waitFor(program, [&] { sample(); return std::regex_search(log_, installEnded); }, 240s))
                << "the install did not end:\n" << log_;
            ASSERT_FALSE(recorded.empty()) << "the recording did not start before the install ended:\n" << log_;
            // Live chunks keep coming for a while after the install ended.
            const double ended = recorded.back();
            EXPECT_TRUE(waitFor(program, [&] { sample(); return recorded.back() >= ended + 12; }, 60s))
                << "the recording stopped growing at " << recorded.back() << " s:\n" << log_;
            if (c.damaged) fs::copy_file(goodWeights, weights, fs::copy_options::overwrite_existing);
        };
        const nlohmann::json meeting = recordOnce(address, installStarted, recordThroughTheInstall);
        ASSERT_FALSE(meeting.is_null());
        EXPECT_EQ(meeting.value("status", ""), "completed") << meeting.dump(1) << "\n" << log_;
        // What a live chunk could not transcribe was transcribed from the files once the model was
        // there. Whether a model of random weights puts a line in it is chance: its decoding samples.
        const std::size_t stopped = log_.rfind("MicrophoneRecorder stopped");
        ASSERT_NE(stopped, std::string::npos) << log_;
        const std::string afterStop = log_.substr(stopped);
        if (log_.find("left no transcript") != std::string::npos) {
            const std::regex fromTheFile("Transcription: (microphone|system)(, the whole file| [0-9.]+–[0-9.]+ s from the file): [0-9]+ lines");
            EXPECT_TRUE(std::regex_search(afterStop, fromTheFile)) << "what the live chunks missed was not transcribed:\n" << log_;
        }
        EXPECT_TRUE(meeting.contains("transcript")) << meeting.dump(1);
        EXPECT_EQ(afterStop.find("Transcription error"), std::string::npos) << log_;
        EXPECT_GE(recorded.size(), 4U) << "seen growing only " << testing::PrintToString(recorded);
        EXPECT_TRUE(std::is_sorted(recorded.begin(), recorded.end())) << testing::PrintToString(recorded);
        EXPECT_EQ(log_.find("Speicher voll: Die Aufnahme wurde beendet"), std::string::npos) << log_;
        const std::size_t asked = fileRequests(requests, weightsPath);
        EXPECT_GE(asked, 1U);
        EXPECT_LE(asked, c.weightRequests) << "the weights were fetched again and again:\n" << log_;
        hub->stop();
    }
}

// A first start without network: the model's install fails, and the recording started meanwhile has
// no live transcript until the hub answers and a later chunk installs the model. The stored
// transcript still holds the start: what the live chunks missed comes from the file.
// (The model has random weights: its words are gibberish, and where its lines fall is chance.)
TEST_F(ParloraFirstUseTest, ARecordingStartedWhileTheHubWasUnreachableIsTranscribedFromItsStart) {
    startDesktop();
    if (IsSkipped() || HasFatalFailure()) return;
    const int port = testsupport::freeLoopbackPort();
    ASSERT_GT(port, 0);
    std::string address = "http://127.0.0.1:" + std::to_string(port);
    std::unique_ptr<testsupport::ChildProcess> hub;

    const auto installFailed = [&](QProcess& program) {
        const std::regex ended("Whisper: installing " + defaultModel + " (failed|stopped)");
        const bool failed = waitFor(program, [&] { return std::regex_search(log_, ended); }, 60s);
        EXPECT_TRUE(failed) << "the install at start did not fail without network:\n" << log_;
        return failed;
    };
    const auto recordAMinute = [&](QProcess& program, const fs::path& mic) {
        // The network comes back while the recording runs; a later chunk installs the model.
        hub = startHub(temp_ / "hub-requests.jsonl", {}, address, port);
        ASSERT_TRUE(hub) << "the model hub did not start";
        const std::string ready = "Auralex: model " + defaultModel + " ready";
        ASSERT_TRUE(waitFor(program, [&] { return log_.find(ready) != std::string::npos; }, 240s))
            << "the model was not installed during the recording:\n" << log_;
        // The header is rewritten with every buffer: read it whole.
        double readyAt = -1;
        EXPECT_TRUE(waitFor(program, [&] { return (readyAt = recordedSeconds(mic)) > 0; }, 10s));
        EXPECT_GT(readyAt, 5.0) << "the first chunk came before the model";
        EXPECT_TRUE(waitFor(program, [&] { return recordedSeconds(mic) >= std::max(60.0, readyAt + 15); }, 120s))
            << "the recording stopped growing:\n" << log_;
    };
    const nlohmann::json meeting = recordOnce(address, installFailed, recordAMinute);
    ASSERT_FALSE(meeting.is_null());
    EXPECT_EQ(meeting.value("status", ""), "completed") << meeting.dump(1) << "\n" << log_;
    ASSERT_GE(spokenSegments(meeting), 1U) << "no transcript:\n" << meeting.dump(1);
    // The live transcript was taken where it reached, the start from the file.
    std::smatch missed;
    const std::regex missing(R"(misses microphone 0\.0–([0-9.]+) s(, system 0\.0–([0-9.]+) s)?)");
    ASSERT_TRUE(std::regex_search(log_, missed, missing)) << log_;
    const double missedUntil = std::max(std::stod(missed[1]), missed[3].matched ? std::stod(missed[3]) : 0.0);
    // Both tracks speak from the start and the live chunks missed both: each track's missed stretch was
    // transcribed from its file, and what that gave is in the stored transcript. A model of random
    // weights samples its decoding (which cannot be seeded), so whether and where it puts a line is
    // chance: the program's log says what each stretch gave, and that is what is looked for.
    const std::regex heardLine(R"(Transcription: (microphone|system) 0\.0–[0-9.]+ s from the file: ([0-9]+) lines(, the first at ([0-9.]+) s)?)");
    std::set<std::string> transcribedTracks;
    double heardFirst = 1e9;
    for (auto it = std::sregex_iterator(log_.begin(), log_.end(), heardLine); it != std::sregex_iterator(); ++it) {
        transcribedTracks.insert((*it)[1].str());
        if ((*it)[4].matched) heardFirst = std::min(heardFirst, std::stod((*it)[4].str()));
    }
    EXPECT_EQ(transcribedTracks.size(), missed[3].matched ? 2U : 1U) << "a missed stretch was not transcribed from its file:\n" << log_;
    double first = 1e9;
    for (const auto& segment : meeting["transcript"]["segments"]) first = std::min(first, segment.value("startTime", 1e9));
    // A line that far before the live chunks' start is beyond the stitch's reach: it is stored as heard.
    if (heardFirst < missedUntil - 2)
        EXPECT_NEAR(first, heardFirst, 0.02) << "what the files gave for the missed start was not stored:\n" << meeting.dump(1) << "\n" << log_;
    else
        GTEST_SKIP() << "the random model heard no line in the first " << missedUntil - 2
                     << " s of the stretch the live chunks missed, so there is no line to look for";
}

} // namespace
