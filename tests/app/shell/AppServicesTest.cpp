#include "app/shell/AppServices.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log/LogCapture.h"
#include <nlohmann/json.hpp>

#include "app/model/SerialWriter.h"
#include "app/model/SpeakerDirectory.h"
#include "app/shell/ParloraApp.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/Polling.h"
#include "tests/support/EndedProcess.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/ScopedEnvironment.h"

namespace shelltest {
namespace {

using Kind = ModelInstallError::Kind;

// The live transcriber the root hands to a recording asks for the model with every chunk; after an
// install failed, the chunks wait for the pause instead of starting it again, and a retry goes ahead.
TEST(AppServicesTest, TheRootsLiveChunksDoNotRestartAFailedInstallButARetryDoes) {
    ShellHarness h;
    std::atomic<int> installs{0};
    h.options.transcription.installer = [&](const std::string&, const std::filesystem::path&, std::stop_token,
                                            const WhisperModelInstaller::ProgressHandler&) {
        ++installs;
        throw ModelInstallError(Kind::noConnection, "Could not connect to 127.0.0.1:1");
    };
    AppServices& services = h.build();
    const StreamingTranscriber::Backend live = services.speechBackend();
    for (int chunk = 0; chunk < 5; ++chunk) {
        try {
            live.transcribe(std::vector<float>(16000, 0.0f), TranscriptionService::decodingOptions("de"));
            ADD_FAILURE() << "a chunk was transcribed without a model";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), Kind::noConnection);
            EXPECT_NE(std::string(error.what()).find("keine Verbindung zum Modell-Server"), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(installs, 1) << "five chunks, one install";
    EXPECT_THROW(services.transcription().ensureLoaded(), ModelInstallError);
    EXPECT_EQ(installs, 2) << "the user's retry";
}

// The speech model's install and the speaker models' share the root's gate: the second waits for the first.
TEST(AppServicesTest, TheSpeakerModelsWaitWhileTheSpeechModelInstalls) {
    ShellHarness h;
    h.withOfflineSpeakerModels();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> installing{false};
    h.options.transcription.installer = [&](const std::string&, const std::filesystem::path&, std::stop_token,
                                            const WhisperModelInstaller::ProgressHandler&) {
        installing = true;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        throw ModelInstallError(Kind::damagedDownload, "tensor \"model.encoder.conv1.weight\" is cut short");
    };
    AppServices& services = h.build();
    std::future<void> speech = std::async(std::launch::async, [&] { services.transcription().ensureLoaded(); });
    ASSERT_TRUE(testsupport::waitFor([&] { return installing.load(); }));
    std::future<void> speakers = std::async(std::launch::async, [&] { services.diarization().loadModels(); });
    ASSERT_TRUE(testsupport::waitFor([&] { return services.installGate().waiting() == 1; }));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_THROW(speech.get(), ModelInstallError);
    try {
        speakers.get();
        ADD_FAILURE() << "the speaker models loaded offline";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), Kind::noConnection) << "its own turn came, and met no network";
    }
    EXPECT_FALSE(services.installGate().busy());
}

// A meeting whose two tracks hold `seconds` of noise each (which the zip tool cannot shrink, so it
// takes its time).
Meeting noisyMeeting(ShellHarness& h, int seconds) {
    Meeting m;
    m.id = Uuid::random();
    m.title = "Quartalsplanung";
    m.date = h.now;
    m.duration = seconds;
    m.status = MeetingStatus::completed;
    std::minstd_rand noise(7);
    std::uniform_real_distribution<float> level(-0.5f, 0.5f);
    std::vector<float> samples(std::size_t(seconds) * 16000);
    for (float& sample : samples) sample = level(noise);
    for (const char* track : {"mic.wav", "system.wav"}) {
        const std::filesystem::path file = h.temp / "tracks" / track;
        std::filesystem::create_directories(file.parent_path());
        platform::WavWriter::writeFile(file, samples.data(), samples.size(), 16000, 1);
        (std::string(track) == "mic.wav" ? m.micAudioPath : m.systemAudioPath) = file.string();
    }
    return m;
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) files.push_back(entry.path());
    return files;
}

// True once the zip tool has written part of an archive (a hidden temporary in the folder).
bool zipWrites(const std::filesystem::path& downloads) {
    for (const auto& file : filesIn(downloads)) {
        std::error_code error;
        if (file.filename().string().starts_with(".") && std::filesystem::file_size(file, error) > 0) return true;
    }
    return false;
}

// Writes its process id and the start of an archive, then hangs until it is ended.
std::filesystem::path slowZip(ShellHarness& h) {
    const std::filesystem::path program = h.temp / "slow-zip";
    testsupport::writeFile(program, "#!/bin/sh\necho $$ > '" + (h.temp / "zip.pid").string() +
                                        "'\nprintf 'PK\\003\\004halb'\nexec sleep 60\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

// The root goes away (the program ends) while the zip tool writes an archive: the downloads folder
// then holds the complete archive, which the zip tool's own test accepts, or none; never a part of one.
TEST(AppServicesTest, ARootEndedWhileZipWritesLeavesTheCompleteArchiveOrNone) {
    ShellHarness h;
    const std::filesystem::path downloads = h.temp / "Downloads";
    h.options.zipExport.destinationFolder = downloads;
    h.options.zipExport.stagingFolder = h.temp / "staging";
    std::filesystem::create_directories(h.options.zipExport.stagingFolder);
    struct : Workspace {
        bool openUrl(const std::string&) override { return false; }
        bool revealFile(const std::filesystem::path&) override { return true; }
    } workspace;
    h.options.zipExport.workspace = &workspace;
    AppServices& services = h.build();
    const Meeting meeting = noisyMeeting(h, 600);
    std::vector<ExportService::Result> results;
    ASSERT_TRUE(services.zipExports().start(meeting, [&](const ExportService::Result& r) { results.push_back(r); }));
    EXPECT_TRUE(services.zipExports().isRunning(meeting.id));
    EXPECT_FALSE(services.zipExports().start(meeting, {})) << "a second export of the same meeting";
    ASSERT_TRUE(waitForEvents([&] { return zipWrites(downloads); }, 60s)) << "the zip tool never wrote";

    h.services.reset();
    const auto left = filesIn(downloads);
    ASSERT_LE(left.size(), 1U);
    for (const auto& file : left) {
        EXPECT_EQ(file.extension(), ".zip") << file << ": a part of an archive was left";
        EXPECT_EQ(std::system(("unzip -tq '" + file.string() + "' >/dev/null").c_str()), 0) << file;
    }
    EXPECT_TRUE(std::filesystem::is_empty(h.temp / "staging"));
    EXPECT_TRUE(results.empty()) << "no result reaches a root that is gone";
}

// The program's quit (which ends the process without taking the root down) stops a ZIP export that
// still writes and waits for its clean-up: nothing of the archive stays behind.
TEST(AppServicesTest, TheQuitStopsAZipExportAndLeavesNoPartOfTheArchive) {
    ShellHarness h;
    std::filesystem::create_directories(h.temp / "proc");
    h.options.sweeperProcRoot = h.temp / "proc";
    const std::filesystem::path downloads = h.temp / "Downloads";
    h.options.zipExport.destinationFolder = downloads;
    h.options.zipExport.stagingFolder = h.temp / "staging";
    std::filesystem::create_directories(h.options.zipExport.stagingFolder);
    h.options.zipExport.zipProgram = slowZip(h);
    AppServices& services = h.build();
    MeetingListViewModel vm(services);
    ParloraApp app(services, vm);
    app.setExitWatchdog([](std::chrono::milliseconds) {});
    Meeting meeting = noisyMeeting(h, 1);
    ASSERT_TRUE(services.zipExports().start(meeting, {}));
    ASSERT_TRUE(waitForEvents([&] { return zipWrites(downloads); }, 30s)) << "the zip tool never wrote";

    const auto quit = std::chrono::steady_clock::now();
    app.shutDown();
    app.waitForShutDown(quit + 30s); // the tool's sleep of a minute is cut short
    EXPECT_TRUE(filesIn(downloads).empty());
    EXPECT_TRUE(std::filesystem::is_empty(h.temp / "staging"));
    EXPECT_TRUE(testsupport::processEnded(std::stoi(testsupport::readFile(h.temp / "zip.pid")))) << "the zip tool runs on";
    EXPECT_FALSE(services.zipExports().start(meeting, {})) << "no export starts after the quit";
}

// A meeting deleted while its archive is written: the export stops, its part of an archive goes, and
// no archive of the deleted meeting appears; the export of another meeting goes on.
TEST(AppServicesTest, ADeletedMeetingStopsItsExport) {
    ShellHarness h;
    const std::filesystem::path downloads = h.temp / "Downloads";
    h.options.zipExport.destinationFolder = downloads;
    h.options.zipExport.stagingFolder = h.temp / "staging";
    h.options.zipExport.zipProgram = slowZip(h);
    AppServices& services = h.build();
    Meeting meeting = noisyMeeting(h, 1);
    ASSERT_TRUE(services.storage().save(meeting));
    Meeting other = meeting;
    other.id = Uuid::random();
    ASSERT_TRUE(services.storage().save(other));
    MeetingListViewModel vm(services);
    std::vector<ExportService::Result> results;
    ASSERT_TRUE(services.zipExports().start(meeting, [&](const ExportService::Result& r) { results.push_back(r); }));
    ASSERT_TRUE(waitForEvents([&] { return zipWrites(downloads); }, 30s)) << "the zip tool never wrote";
    const pid_t zip = std::stoi(testsupport::readFile(h.temp / "zip.pid"));
    ASSERT_TRUE(services.zipExports().start(other, {}));

    vm.deleteMeeting(meeting.id);
    ASSERT_TRUE(waitForEvents([&] { return !services.zipExports().isRunning(meeting.id); }, 30s));
    ASSERT_EQ(results.size(), 1U);
    EXPECT_FALSE(results[0]);
    EXPECT_EQ(results[0].error, "") << "a deletion is no failure to tell";
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(zip); }, 20s));
    EXPECT_TRUE(services.zipExports().isRunning(other.id)) << "the other meeting's export goes on";
    services.zipExports().shutDown();
    ASSERT_TRUE(waitForEvents([&] { return !services.zipExports().isRunning(other.id); }, 30s));
    EXPECT_TRUE(filesIn(downloads).empty());
    EXPECT_TRUE(std::filesystem::is_empty(h.temp / "staging"));
}

// A meeting deleted as zip finishes: the archive is already in the downloads folder, but its end has
// not reached the window yet (held here: the test's thread, the window's, waits for the workers and
// runs no events). The deleted meeting leaves nothing new there, and its export is not announced:
// no archive is shown, and the window hears of neither an archive nor a failure.
TEST(AppServicesTest, AMeetingDeletedAsZipFinishesLeavesNoArchiveAndIsNotAnnounced) {
    ShellHarness h;
    const std::filesystem::path downloads = h.options.zipExport.destinationFolder;
    AppServices& services = h.build();
    Meeting meeting = noisyMeeting(h, 1);
    ASSERT_TRUE(services.storage().save(meeting));
    MeetingListViewModel vm(services);
    ASSERT_TRUE(services.zipExports().waitUntilFinished(std::chrono::steady_clock::now() + 30s)); // the start's sweep
    std::vector<ExportService::Result> results;
    ASSERT_TRUE(services.zipExports().start(meeting, [&](const ExportService::Result& r) { results.push_back(r); }));
    const auto archived = [&] {
        const auto files = filesIn(downloads);
        return files.size() == 1 && files[0].extension() == ".zip";
    };
    ASSERT_TRUE(testsupport::waitFor(archived, 60s)) << "zip never finished";
    ASSERT_TRUE(services.zipExports().waitUntilFinished(std::chrono::steady_clock::now() + 60s));
    EXPECT_TRUE(services.zipExports().isRunning(meeting.id)) << "its end has not reached the window";

    vm.deleteMeeting(meeting.id);
    ASSERT_TRUE(waitForEvents([&] { return !services.zipExports().isRunning(meeting.id); }, 30s));
    ASSERT_TRUE(services.zipExports().waitUntilFinished(std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(filesIn(downloads).empty());
    ASSERT_EQ(results.size(), 1U);
    EXPECT_FALSE(results[0]) << "announced: " << results[0].file.value_or("");
    EXPECT_EQ(results[0].error, "");
    EXPECT_TRUE(h.workspace.revealed.empty()) << "the file viewer showed " << h.workspace.revealed[0];
    EXPECT_TRUE(std::filesystem::is_empty(h.options.zipExport.stagingFolder));
}

// The harness gives the ZIP exports folders of the test's own: the leftover sweep of each start it
// makes never reaches the downloads, cache or temporary folder of whoever runs the tests (here
// stand-ins named by the environment), and it does sweep the test's own.
TEST(AppServicesTest, TheHarnessGivesZipExportsFoldersOfItsOwn) {
    testsupport::TempDir person;
    testsupport::ScopedEnvironment environment;
    environment.set("XDG_DOWNLOAD_DIR", (person / "Downloads").string());
    environment.set("XDG_CACHE_HOME", (person / "cache").string());
    environment.set("TMPDIR", (person / "tmp").string());
    environment.set("HOME", person.path().string());
    const std::string ended = std::to_string(testsupport::endedProcessID());
    // What an export killed long ago left in a set of folders.
    const auto leftovers = [&](const std::filesystem::path& downloads, const std::filesystem::path& staging,
                               const std::filesystem::path& temporary) {
        const std::vector<std::filesystem::path> left = {
            downloads / (".Quartalsplanung_2025-12-06T05-46-40Z.zip.parlora-tmp-" + ended + "-Ab12Cd"),
            staging / ("zip-" + ended + "-" + Uuid::random().uuidString()),
            temporary / ("parlora-export-" + Uuid::random().uuidString())};
        testsupport::writeFile(left[0], "PK");
        for (const auto& folder : {left[1], left[2]}) testsupport::writeFile(folder / "transcript.txt", "geheim");
        for (const auto& entry : left) std::filesystem::last_write_time(entry, std::filesystem::file_time_type::clock::now() - 24h * 400);
        return left;
    };
    const auto persons = leftovers(person / "Downloads", person / "cache" / "Parlora" / "export", person / "tmp");

    ShellHarness h;
    for (const auto& folder : {h.options.zipExport.destinationFolder, h.options.zipExport.stagingFolder,
                               h.options.zipExport.earlierTemporaryFolder})
        ASSERT_TRUE(!folder.empty() && folder.string().starts_with(h.temp.path().string())) << folder;
    const auto owns = leftovers(h.options.zipExport.destinationFolder, h.options.zipExport.stagingFolder,
                                h.options.zipExport.earlierTemporaryFolder);
    AppServices& services = h.build();
    ASSERT_TRUE(services.zipExports().waitUntilFinished(std::chrono::steady_clock::now() + 30s));
    for (const auto& entry : persons) EXPECT_TRUE(std::filesystem::exists(entry)) << entry << " was swept";
    for (const auto& entry : owns) EXPECT_FALSE(std::filesystem::exists(entry)) << entry << " was not swept";
}

// The start removes what exports of an ended program left (its staging folders, the hidden parts of
// archives with the program's mark) and nothing else in the downloads folder, where other programs'
// files may be named like temporaries.
TEST(AppServicesTest, TheStartRemovesTheLeftoversOfKilledExportsAndNothingElse) {
    ShellHarness h;
    const std::filesystem::path downloads = h.temp / "Downloads";
    const std::filesystem::path staging = h.temp / "staging";
    h.options.zipExport.destinationFolder = downloads;
    h.options.zipExport.stagingFolder = staging;
    const pid_t ended = testsupport::endedProcessID();
    const std::string writer = std::to_string(ended);
    const std::filesystem::path leftover = staging / ("zip-" + writer + "-" + Uuid::random().uuidString());
    std::filesystem::create_directories(leftover / "Quartalsplanung_2025-12-06T05-46-40Z" / "audio");
    testsupport::writeFile(leftover / "Quartalsplanung_2025-12-06T05-46-40Z" / "transcript.txt", "geheim");
    std::filesystem::create_symlink(h.temp / "mic.wav", leftover / "Quartalsplanung_2025-12-06T05-46-40Z" / "audio" / "mic.wav");
    testsupport::writeFile(h.temp / "mic.wav", "RIFF");
    const std::vector<std::string> others = {"Bericht.pdf.tmp-a1B2c3", "Foto.jpg.tmp-123456", ".notizen.txt.tmpAbC123",
                                             "zip-" + writer + "-kein-uuid"};
    for (const std::string& name : others) {
        testsupport::writeFile(downloads / name, "fremd");
        std::filesystem::last_write_time(downloads / name, std::filesystem::file_time_type::clock::now() - 24h * 400);
    }
    testsupport::writeFile(downloads / (".Quartalsplanung_2025-12-06T05-46-40Z.zip.parlora-tmp-" + writer + "-Ab12Cd"), "PK");
    std::filesystem::create_directories(staging / ("zip-" + writer + "-kein-uuid"));

    AppServices& services = h.build();
    // The sweep runs on a worker, so that a slow downloads folder never holds up the start.
    ASSERT_TRUE(services.zipExports().waitUntilFinished(std::chrono::steady_clock::now() + 30s));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(h.temp / "mic.wav")) << "a link's target is no leftover";
    EXPECT_TRUE(std::filesystem::exists(staging / ("zip-" + writer + "-kein-uuid")));
    std::vector<std::string> left;
    for (const auto& file : filesIn(downloads)) left.push_back(file.filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = others;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// A quit whose last writes a slow disk held past the process's end leaves their temporaries beside
// the files they were to replace: a speaker rename's, a meeting's, its coverage's beside the audio,
// the settings', a reminder list's. The next start removes them, only those with the program's mark
// and the reminder lists' earlier "<list>.ics.tmp-<pid>" of a process that is gone, and nothing else.
TEST(AppServicesTest, TheStartRemovesTheTemporariesTheLastQuitLeftBesideTheProgramsFiles) {
    ShellHarness h;
    const std::filesystem::path data = h.temp / "Parlora";
    const std::filesystem::path settings = h.temp / "config" / "Parlora";
    h.options.defaultsFile = settings / "defaults.json";
    const std::string meeting = Uuid::random().uuidString();
    const std::filesystem::path audio = data / "Audio" / meeting;
    const std::string mark = ".parlora-tmp-" + std::to_string(testsupport::endedProcessID()) + "-Ab12Cd";
    const std::vector<std::filesystem::path> left = {
        data / (".speakers.json" + mark),
        data / "Meetings" / ("." + meeting + ".json" + mark),
        audio / (".live-coverage.json" + mark),
        settings / (".defaults.json" + mark),
        settings / (".pending-deletes.json" + mark),
        data / "reminders" / ("." + meeting + ".ics" + mark),
        data / "reminders" / (meeting + ".ics.tmp-" + std::to_string(testsupport::endedProcessID())),
    };
    const std::vector<std::filesystem::path> kept = {
        audio / "mic.wav",
        audio / "live-coverage.json",
        audio / ".live-coverage.json.parlora-tmp-kein-prozess",
        audio / "notiz.parlora-tmp",
        data / "reminders" / (meeting + ".ics"),
        // A list write of this process, at work.
        data / "reminders" / (meeting + ".ics.tmp-" + std::to_string(::getpid())),
    };
    for (const auto& file : left) testsupport::writeFile(file, "halb");
    for (const auto& file : kept) testsupport::writeFile(file, "bleibt");

    AppServices& services = h.build();
    // Beside the audio on the writer's thread, a folder per meeting on a disk that may be slow.
    ASSERT_TRUE(services.writer().waitIdle(std::chrono::steady_clock::now() + 30s));
    for (const auto& file : left) EXPECT_FALSE(std::filesystem::exists(file)) << file << " was left";
    for (const auto& file : kept) EXPECT_TRUE(std::filesystem::exists(file)) << file << " was removed";
}

// The speakers' files the last run's quit left for a disk that refused them are what the start
// shows, and a change of this run to the same file keeps that run's change once the disk takes it.
TEST(AppServicesTest, TheSpeakersFilesTheLastRunLeftAreShownAndKeptByAChangeOfThisRun) {
    const auto print = [](const char* name) {
        return nlohmann::json{{"id", Uuid::random().uuidString()}, {"name", name},          {"centroid", {1.0, 0.0}},
                              {"sampleCount", 1},                  {"createdAt", 0.0},       {"lastHeardAt", 0.0},
                              {"origin", "userAssigned"}};
    };
    const auto namesOfPrints = [](const nlohmann::json& prints) {
        nlohmann::json names = nlohmann::json::array();
        for (const auto& p : prints) names.push_back(p.at("name"));
        return names;
    };
    const struct {
        const char* file;
        const char* key; // what the quit's hand-over calls the change
        nlohmann::json onDisk;
        nlohmann::json left;
        std::function<nlohmann::json(const SpeakerDirectory&)> shown;
        std::function<void(SpeakerDirectory&)> change;
        std::function<nlohmann::json(const nlohmann::json&)> held;
        nlohmann::json before;
        nlohmann::json after;
    } cases[] = {
        {"speakers.json", "speaker names", {{"S1", "Sprecher 1"}}, {{"S1", "Anna"}},
         [](const SpeakerDirectory& d) { return nlohmann::json(d.legacyNames()); },
         [](SpeakerDirectory& d) {
             d.rememberLegacyName("S2", "Ben");
             d.saveLegacyNamesLater();
         },
         [](const nlohmann::json& file) { return file; }, {{"S1", "Anna"}}, {{"S1", "Anna"}, {"S2", "Ben"}}},
        {"voiceprints.json", "voice prints", nlohmann::json::array({print("Sprecher 1")}), nlohmann::json::array({print("Anna")}),
         [](const SpeakerDirectory& d) {
             nlohmann::json names = nlohmann::json::array();
             for (const VoicePrint& p : d.prints()) names.push_back(p.name);
             return names;
         },
         [](SpeakerDirectory& d) {
             const std::vector<float> voice{0.0F, 1.0F};
             EXPECT_FALSE(d.learnVoice("Ben", voice, VoicePrint::Origin::userAssigned)) << "the disk refuses the file still";
         },
         namesOfPrints, nlohmann::json::array({"Anna"}), nlohmann::json::array({"Anna", "Ben"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ShellHarness h;
        const std::filesystem::path file = h.temp / "Parlora" / c.file;
        testsupport::writeFile(file, c.onDisk.dump());
        const std::filesystem::path spool = platform::diskhelper::spoolFolder(h.temp / "run" / "parlora-saving.lock");
        platform::diskhelper::spoolFile(spool, file, c.left.dump(), 0600, c.key);
        h.options.leftByTheLastRun = platform::diskhelper::readSpool(spool);
        ASSERT_EQ(h.options.leftByTheLastRun.size(), 1U);
        // The disk refuses the file's placement until it is released.
        std::optional<testsupport::ImmutableFile> refusing(std::in_place, file);
        if (!refusing->available()) SKIP_UNLESS_CI(refusing->reason());

        AppServices& services = h.build();
        SpeakerDirectory& speakers = services.speakerDirectory();
        EXPECT_EQ(c.shown(speakers), c.before) << "the start shows the disk's older state";
        c.change(speakers);
        EXPECT_EQ(c.shown(speakers), c.after);
        ASSERT_TRUE(testsupport::waitFor([&] { return !services.writer().refused().empty(); }, 30s));
        EXPECT_EQ(c.held(nlohmann::json::parse(testsupport::readFile(file))), c.held(c.onDisk)) << "the disk took the file";
        // A run killed now, or whose quit finds the disk refusing still, must leave it to the next.
        EXPECT_EQ(platform::diskhelper::readSpool(spool).size(), 1U) << "the last run's change left the spool before it landed";

        refusing.reset();
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return services.writer().refused().empty() && c.held(nlohmann::json::parse(testsupport::readFile(file))) == c.after; },
            30s))
            << testsupport::readFile(file);
        // This run's later state is in place and synced: the older one goes, and no start puts it back.
        EXPECT_TRUE(testsupport::waitFor([&] { return platform::diskhelper::readSpool(spool).empty(); }, 30s));
    }
}

// What the last run left in the spool goes to the writer only for the program's own files: an entry
// aimed outside its folders, through a folder linked from inside them, or at a link, is set aside and
// said, and the files it aims at stay as they were; the program's own file among them lands.
TEST(AppServicesLeftovers, OnlyTheProgramsOwnFilesAreWrittenFromWhatTheLastRunLeft) {
    ShellHarness h;
    testsupport::TempDir outside;
    const std::filesystem::path decoy = outside.path() / "authorized_keys";
    testsupport::writeFile(decoy, "ssh-ed25519 AAAA anna@laptop\n");
    const std::filesystem::path own = h.temp / "Parlora";
    std::filesystem::create_directories(own);
    std::filesystem::create_directory_symlink(outside.path(), own / "linked");
    std::filesystem::create_symlink(decoy, own / "speakers.json");
    testsupport::writeFile(own / "voiceprints.json", "[]");
    const std::filesystem::path spool = platform::diskhelper::spoolFolder(h.temp / "run" / "parlora-saving.lock");
    for (const std::filesystem::path& target : {decoy, own / "linked" / "authorized_keys", own / "speakers.json"})
        platform::diskhelper::spoolFile(spool, target, "ssh-ed25519 BBBB mallory@elsewhere\n", 0600);
    platform::diskhelper::spoolFile(spool, own / "voiceprints.json", "[ ]", 0600);
    h.options.leftByTheLastRun = platform::diskhelper::readSpool(spool);
    ASSERT_EQ(h.options.leftByTheLastRun.size(), 4U);
    platform::LogCapture log;

    AppServices& services = h.build();
    ASSERT_TRUE(services.writer().waitIdle(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(testsupport::readFile(decoy), "ssh-ed25519 AAAA anna@laptop\n");
    EXPECT_TRUE(std::filesystem::is_symlink(own / "speakers.json"));
    EXPECT_EQ(testsupport::readFile(own / "voiceprints.json"), "[ ]");
    EXPECT_TRUE(log.contains("not in the program's own folders")) << "the entry aimed outside is not said";
    EXPECT_TRUE(log.contains("is not put in place")) << "the entries through links are not said";
}

} // namespace
} // namespace shelltest
