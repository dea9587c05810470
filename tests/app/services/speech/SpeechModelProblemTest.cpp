// What the user reads when the speech model cannot be made ready, and the service's part in it: a
// failed load carries the German words (model, reason, what to do) into LoadStatus and into the
// error a meeting stores; a model picked in the settings replaces the running one only once ready.

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/SpeechModelProblem.h"
#include "app/services/speech/TranscriptionService.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;
using namespace parlora;

namespace {

using Cause = SpeechModelProblem::Cause;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs every cause in the table through make with the same model, folder and technical detail, so
// that differences in the texts come from the cause alone.
TEST(SpeechModelProblemTest, EachCauseSaysWhichModelWhyAndWhatToDo) {
    const fs::path folder = "/home/ada/.cache/parlora/model-repository/models/ziverozez/auralex-coreml/openai_whisper-base";
    // The command's last argument is the folder given to make, its first the place of the fetched
    // checkpoint, named after the model without its openai_ prefix.
    const std::string command = "convert-whisper ~/whisper-base " + folder.string();
    struct Case {
        Cause cause;
        const char* reason;
        const char* remedy;
        bool withCommand;
        bool withDetail;
    };
    // The two flags say whether the convert command and the technical detail appear. The command
    // is left out where converting would not help: after a cancelled download, while another
    // program installs, and when memory is short. The detail is shown for a damaged download, a
    // failed setup, unreadable files and a server error.
    const std::vector<Case> cases{
        {Cause::noConnection, "keine Verbindung zum Modell-Server.", "Erneut versuchen, sobald du online bist", true, false},
        {Cause::unavailable, "der Modell-Server bietet es nicht an.", "selbst laden und umwandeln:", true, false},
        {Cause::accessDenied, "der Modell-Server verweigert den Zugriff.", "Den Zugriffstoken in HF_TOKEN prüfen", true, false},
        {Cause::noSpace, "Speicher voll.", "Speicherplatz freigeben und erneut versuchen", true, false},
        {Cause::damagedDownload, "der Download ist beschädigt.", "Der Download wurde verworfen. Erneut versuchen", true, true},
        {Cause::cancelled, "der Download wurde abgebrochen.", "Erneut versuchen startet den Download von vorn.", false, false},
        {Cause::failed, "die Einrichtung ist fehlgeschlagen.", "Erneut versuchen — oder", true, true},
        {Cause::unreadable, "die Modelldateien lassen sich nicht laden.", "neu umwandeln:", true, true},
        {Cause::serverBusy, "der Modell-Server ist ausgelastet.", "In einigen Minuten erneut versuchen — oder", true, false},
        {Cause::serverError, "der Modell-Server antwortet fehlerhaft.", "Später erneut versuchen — oder", true, true},
        {Cause::interrupted, "die Übertragung wurde unterbrochen.", "Erneut versuchen — oder", true, false},
        {Cause::installedElsewhere, "ein anderes Programm richtet es gerade ein.",
         "Warten, bis es fertig ist, dann erneut versuchen.", false, false},
        {Cause::tooSlow, "die Übertragung ist zu langsam.", "über eine schnellere Verbindung erneut versuchen — oder", true,
         false},
        // A whole model that did not fit: converting it again would not help.
        {Cause::outOfMemory, "zu wenig freier Arbeitsspeicher.",
         "Andere Programme schließen oder ein kleineres Modell wählen, dann erneut versuchen.", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The detail is passed for causes that must not show it too, so the check on text() proves
        // it is dropped there.
        const SpeechModelProblem problem =
            SpeechModelProblem::make("openai_whisper-base", c.cause, folder, "tensor \"model.encoder.conv1.weight\" ends early");
        EXPECT_EQ(problem.displayName, "Base");
        EXPECT_TRUE(problem.summary.starts_with("Sprachmodell „Base“ ")) << problem.summary;
        EXPECT_TRUE(problem.summary.ends_with(c.reason)) << problem.summary;
        EXPECT_TRUE(contains(problem.remedy, c.remedy)) << problem.remedy;
        // A cause without a command has an empty string here, and text() must then leave out the
        // whole line.
        EXPECT_EQ(problem.command, c.withCommand ? command : std::string());
        if (c.withCommand) {
            EXPECT_TRUE(contains(problem.remedy, "„openai/whisper-base“")) << "names the checkpoint to fetch";
        }
        EXPECT_EQ(contains(problem.text(), "model.encoder.conv1.weight"), c.withDetail)
            << "the technical cause only where it helps";
        // One text for every screen: the lines in order, no empty ones.
        std::string expected = problem.summary + "\n" + problem.remedy;
        if (c.withCommand) expected += "\n" + command;
        if (c.withDetail) expected += "\nDetails: tensor \"model.encoder.conv1.weight\" ends early";
        // Compares the whole text, so a changed order, an extra blank line or a stray detail fails
        // even when the single parts above are present.
        EXPECT_EQ(problem.text(), expected);
    }
}

// Covers the two things derived from a raw model name. The display name drops openai_whisper- and
// sets the rest in words, so large-v3-turbo becomes "Large v3 Turbo"; a name without that prefix
// stays as it is. The checkpoint folder is whisper- plus the short name, which also holds for
// eigenes-modell.
TEST(SpeechModelProblemTest, NamesAndCommandsForEveryModel) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"openai_whisper-tiny", "Tiny", "convert-whisper ~/whisper-tiny /m/openai_whisper-tiny"},
        {"openai_whisper-large-v3-turbo", "Large v3 Turbo",
         "convert-whisper ~/whisper-large-v3-turbo /m/openai_whisper-large-v3-turbo"},
        {"openai_whisper-medium", "Medium", "convert-whisper ~/whisper-medium /m/openai_whisper-medium"},
        {"eigenes-modell", "eigenes-modell", "convert-whisper ~/whisper-eigenes-modell /m/eigenes-modell"},
    };
    for (const auto& [raw, name, command] : cases) {
        EXPECT_EQ(SpeechModelProblem::displayNameOf(raw), name);
        EXPECT_EQ(SpeechModelProblem::convertCommand(raw, fs::path("/m") / raw), command);
    }
    // A folder a shell would split or expand is quoted, a quote inside it escaped.
    EXPECT_EQ(SpeechModelProblem::convertCommand("openai_whisper-base", "/home/Ada Lovelace/it's/base"),
              "convert-whisper ~/whisper-base '/home/Ada Lovelace/it'\\''s/base'");
    // Single quotes keep the shell from expanding $USER, so the command writes to the folder of
    // exactly that name.
    EXPECT_EQ(SpeechModelProblem::convertCommand("openai_whisper-base", "/home/$USER/base"),
              "convert-whisper ~/whisper-base '/home/$USER/base'");
}

// An installer's error kind decides which text the user reads, so each kind listed here must reach
// the cause of the same name. The causes unreadable and outOfMemory have no row: they concern
// loading a model, not fetching it.
TEST(SpeechModelProblemTest, InstallKindsMapToTheirCauses) {
    using Kind = ModelInstallError::Kind;
    const std::vector<std::pair<Kind, Cause>> cases{
        {Kind::noConnection, Cause::noConnection}, {Kind::unavailable, Cause::unavailable},
        {Kind::accessDenied, Cause::accessDenied}, {Kind::noSpace, Cause::noSpace},
        {Kind::damagedDownload, Cause::damagedDownload},
        {Kind::cancelled, Cause::cancelled},       {Kind::failed, Cause::failed},
        {Kind::serverBusy, Cause::serverBusy},     {Kind::serverError, Cause::serverError},
        {Kind::interrupted, Cause::interrupted},   {Kind::installedElsewhere, Cause::installedElsewhere},
        {Kind::tooSlow, Cause::tooSlow},
    };
    for (const auto& [kind, cause] : cases) EXPECT_EQ(SpeechModelProblem::causeOf(kind), cause);
}

// An engine that hears nothing. The tests below compare which engine object is in use and which
// folder it was built from, so no transcription result is needed.
class ScriptedSpeech : public SpeechEngine {
public:
    std::vector<auralex::TranscriptionResult> transcribeFile(const fs::path&, const auralex::DecodingOptions&,
                                                             std::stop_token) override {
        return {};
    }
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>&, const auralex::DecodingOptions&,
                                                                std::stop_token) override {
        return {};
    }
};

// Writes the smallest folder the tests use as an installed model: one weights file with a single
// byte. That is enough because the scripted engine factory does not read the files.
void writeModelFolder(const fs::path& folder) {
    fs::create_directories(folder / "AudioEncoder.mlmodelc" / "weights");
    testsupport::writeFile(folder / "AudioEncoder.mlmodelc" / "weights" / "weight.bin", "w");
}

// Runs a real TranscriptionService on a temporary folder, with scripted engines and a scripted
// installer. Tests steer an install through installFails and duringInstall, and read the outcome
// from the service, the status and the stored defaults.
class SpeechModelChoiceTest : public ::testing::Test {
protected:
    SpeechModelChoiceTest() : defaults(temp / "defaults.json") {}

    // Engines remember the folder they were built from; `installer` decides what an install does.
    TranscriptionService::Options options() {
        // The options hold pointers to fixture members and lambdas that capture the fixture, so a
        // service built from them must not outlive it. Each test keeps its service as a local.
        TranscriptionService::Options o;
        o.bundledModelsFolder = temp / "bundle";
        o.modelCacheFolder = temp / "cache";
        o.defaults = &defaults;
        o.status = &status;
        o.progressInterval = std::chrono::milliseconds(0);
        o.engineFactory = [this](const auralex::AuralexConfig& config) -> std::shared_ptr<SpeechEngine> {
            auto engine = std::make_shared<ScriptedSpeech>();
            // Keyed by the engine's address, which does not keep the engine alive: an entry is
            // meaningful only while the test still holds that engine.
            builtFrom[engine.get()] = config.modelFolder.value_or("");
            return engine;
        };
        // The order matters. The hook runs first and may throw to play a cancelled download, then
        // half the progress is reported, then a scripted failure is thrown. The model folder is
        // written last, so an install that fails leaves nothing at the target.
        o.installer = [this](const std::string& modelName, const fs::path& target, std::stop_token stop,
                             const WhisperModelInstaller::ProgressHandler& progress) {
            if (duringInstall) duringInstall(modelName, stop);
            if (progress) progress(0.5);
            if (installFails) throw ModelInstallError(*installFails, "hub said no");
            writeModelFolder(target);
        };
        return o;
    }
    // An engine the factory did not build yields an empty string, since the map's index operator
    // adds a missing entry.
    std::string folderOf(const std::shared_ptr<SpeechEngine>& engine) { return builtFrom[engine.get()]; }

    // Must stay the first member: the constructor builds defaults from its path, and members are
    // destroyed in reverse, so the folder goes after everything that uses it.
    testsupport::TempDir temp;
    platform::UserDefaults defaults;
    LoadStatus status;
    std::map<SpeechEngine*, std::string> builtFrom;
    // Empty means the scripted install succeeds; a value is the kind of error it throws.
    std::optional<ModelInstallError::Kind> installFails;
    // Called in the middle of an install with the model's name and the stop token, so a test can
    // look at the service or cancel it at that moment.
    std::function<void(const std::string&, std::stop_token)> duringInstall;
};

// No model anywhere and a hub that refuses the connection: what the status and the error say.
TEST_F(SpeechModelChoiceTest, NoModelAndNoNetworkSaysSoInGermanWithTheCommand) {
    auto o = options();
    o.installer = nullptr; // the real installer, against a loopback port nothing listens on
    o.hub.endpoint = "http://127.0.0.1:1";
    o.hub.downloadBase = temp / "snapshots";
    TranscriptionService service(o);
    // Built without a technical detail. The text for noConnection does not show one, so the
    // service's text must match whatever detail it passes along.
    const std::string expected =
        SpeechModelProblem::make("openai_whisper-base", Cause::noConnection, service.modelCacheURL("openai_whisper-base"))
            .text();
    try {
        service.ensureLoaded();
        FAIL() << "loaded without a model";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::noConnection);
        // The exception and the status must carry the same full text, because they feed different
        // places: the stored meeting and the screens.
        EXPECT_EQ(std::string(error.what()), expected) << "the failed meeting stores this text";
    }
    EXPECT_EQ(status.lastError(), expected);
    EXPECT_EQ(status.lastFailedModel(), "openai_whisper-base");
    EXPECT_TRUE(contains(expected, "Sprachmodell „Base“ konnte nicht geladen werden: keine Verbindung zum Modell-Server."));
    EXPECT_TRUE(contains(expected, "convert-whisper ~/whisper-base " + (temp / "cache" / "openai_whisper-base").string()));
    // A failed install must not leave a folder behind where an installed model would be looked
    // for.
    EXPECT_FALSE(fs::exists(temp / "cache" / "openai_whisper-base"));
}

TEST_F(SpeechModelChoiceTest, AModelFolderThatDoesNotLoadIsUnreadableWithTheEnginesWords) {
    writeModelFolder(temp / "cache" / "openai_whisper-base");
    auto o = options();
    // Throws a plain runtime_error, not a ModelInstallError. The service has to turn it into one,
    // with the cause unreadable and the engine's own message after "Details:".
    o.engineFactory = [](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
        throw std::runtime_error("AudioEncoder.mlmodelc: weight.bin is no archive");
    };
    TranscriptionService service(o);
    EXPECT_THROW(service.ensureLoaded(), ModelInstallError);
    ASSERT_TRUE(status.lastError());
    EXPECT_TRUE(status.lastError()->starts_with(
        "Sprachmodell „Base“ konnte nicht geladen werden: die Modelldateien lassen sich nicht laden."))
        << *status.lastError();
    EXPECT_TRUE(contains(*status.lastError(), "Details: AudioEncoder.mlmodelc: weight.bin is no archive"));
}

// Follows a switch from Base to Small and looks at the service from inside the install, when Small
// is requested but not yet ready.
TEST_F(SpeechModelChoiceTest, AnotherModelBecomesTheChosenOneOnlyWhenItRuns) {
    writeModelFolder(temp / "cache" / "openai_whisper-base");
    TranscriptionService service(options());
    service.ensureLoaded();
    const auto base = service.pipeline();
    ASSERT_TRUE(base);

    // While Small is fetched, Base stays chosen and loaded, and a recording's load returns at once
    // with it instead of waiting for the download.
    std::optional<std::string> chosenDuring;
    std::shared_ptr<SpeechEngine> loadedDuring;
    bool inside = false; // a load of Small from in here would come back through this install
    // Runs inside switchModel, before the installer has written the folder. If ensureLoaded waited
    // for the running install here, neither call could finish, so its return is itself part of the
    // test.
    duringInstall = [&](const std::string&, std::stop_token) {
        if (inside) return;
        inside = true;
        chosenDuring = defaults.string("whisperModel");
        service.ensureLoaded();
        loadedDuring = service.pipeline();
    };
    service.switchModel("openai_whisper-small");
    // Base was loaded without a stored choice, so the setting is still empty at this point; a
    // value would mean that Small had been stored too early.
    EXPECT_EQ(chosenDuring, std::nullopt) << "nothing stored while the new model was not ready";
    // Compares the engine objects, so a second engine built from Base's folder would fail as well.
    EXPECT_EQ(loadedDuring, base);
    EXPECT_EQ(defaults.string("whisperModel"), "openai_whisper-small");
    EXPECT_EQ(service.loadedModelName(), "openai_whisper-small");
    EXPECT_EQ(folderOf(service.pipeline()), (temp / "cache" / "openai_whisper-small").string());
    EXPECT_EQ(status.lastFinished(), "openai_whisper-small");
    EXPECT_FALSE(status.loadingModel());

    // The next load of the stored choice keeps that engine.
    const auto small = service.pipeline();
    // The stored choice and the loaded model now agree, so this load must not build another
    // engine.
    service.ensureLoaded();
    EXPECT_EQ(service.pipeline(), small);
}

// Three ways for a switch to Medium to end without a model. After each, the setting, the engine
// and the loaded name must still be Base's, while the error and the status speak of Medium.
TEST_F(SpeechModelChoiceTest, AFailedOrCancelledSwitchKeepsTheWorkingModel) {
    struct Case {
        const char* name;
        std::optional<ModelInstallError::Kind> installFails;
        bool cancel;
        ModelInstallError::Kind kind;
        std::string reason;
    };
    // The cancelled case has no scripted failure: it ends only because the hook sees the stop
    // request and throws.
    const std::vector<Case> cases{
        {"no network", ModelInstallError::Kind::noConnection, false, ModelInstallError::Kind::noConnection,
         "keine Verbindung zum Modell-Server."},
        {"a full disk", ModelInstallError::Kind::noSpace, false, ModelInstallError::Kind::noSpace,
         "Speicher voll."},
        {"cancelled from the screen", std::nullopt, true, ModelInstallError::Kind::cancelled,
         "der Download wurde abgebrochen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp / "cache");
        // Base has to load from this folder without an install. From the second case on,
        // installFails may still hold the failure of the case before, and an install would throw
        // it.
        writeModelFolder(temp / "cache" / "openai_whisper-base");
        // Stored explicitly, so the check after the switch can tell an untouched setting from one
        // that was overwritten or cleared.
        defaults.set("whisperModel", "openai_whisper-base");
        TranscriptionService service(options());
        service.ensureLoaded();
        const auto base = service.pipeline();
        // Set only after Base is loaded, so the failure meets the switch to Medium.
        installFails = c.installFails;
        duringInstall = [&](const std::string&, std::stop_token stop) {
            if (!c.cancel) return;
            // Cancels from within the install, as a button on the screen would during a download.
            // The request must reach this install's stop token; if it did not, the install would
            // go through and the test would report a switch that should have failed.
            service.cancelLoading();
            if (stop.stop_requested()) throw ModelInstallError(ModelInstallError::Kind::cancelled, "cancelled");
        };
        try {
            service.switchModel("openai_whisper-medium");
            // ADD_FAILURE does not leave the function, unlike FAIL, so the checks below and the
            // remaining cases still run.
            ADD_FAILURE() << "switched without the model";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_TRUE(contains(error.what(), "Sprachmodell „Medium“")) << error.what();
            EXPECT_TRUE(contains(error.what(), c.reason)) << error.what();
        }
        EXPECT_EQ(defaults.string("whisperModel"), "openai_whisper-base");
        // The same engine object, not an equal one: Base was not unloaded and built again while
        // Medium was being tried.
        EXPECT_EQ(service.pipeline(), base);
        EXPECT_EQ(service.loadedModelName(), "openai_whisper-base");
        EXPECT_EQ(status.lastFailedModel(), "openai_whisper-medium") << "the screens show it on Medium's row";
        EXPECT_FALSE(status.loadingModel());
        // The working model serves without a new load.
        service.ensureLoaded();
        EXPECT_EQ(service.pipeline(), base);
    }
}

// Uses LoadStatus alone. The failed model is remembered from a finished load that failed until the
// next load begins or one succeeds.
TEST(LoadStatusFailedModelTest, AFailureNamesItsModelUntilTheNextLoad) {
    LoadStatus status;
    status.beginLoading("openai_whisper-small");
    status.finishLoading("openai_whisper-small", false, "kaputt");
    EXPECT_EQ(status.lastFailedModel(), "openai_whisper-small");
    EXPECT_EQ(status.lastFailedModelText(), QStringLiteral("openai_whisper-small"));
    // Starting another load clears both the failed model and its error, so a screen does not show
    // an old failure beside a running load.
    status.beginLoading("openai_whisper-base");
    EXPECT_FALSE(status.lastFailedModel());
    EXPECT_FALSE(status.lastError());
    // The message is again "kaputt" on purpose: only the model differs, and the status must still
    // name the new one.
    status.finishLoading("openai_whisper-base", false, "kaputt");
    EXPECT_EQ(status.lastFailedModel(), "openai_whisper-base") << "the same text of another model is a change";
    // Success clears the failed model too, here without a beginLoading in between.
    status.finishLoading("openai_whisper-base", true, std::nullopt);
    EXPECT_FALSE(status.lastFailedModel());
}

} // namespace
