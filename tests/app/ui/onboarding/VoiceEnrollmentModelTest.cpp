#include <cerrno>
#include <chrono>
#include <system_error>
#include <filesystem>

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "app/ui/onboarding/VoiceEnrollmentModel.h"
#include "testing/ChildProcess.h"
#include "testing/QtPolling.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tools/screens/FixtureApp.h"

namespace parlora::ui {
namespace {

// The data folder is a share that stops answering: the sheet's "Aufnehmen" and "Abbrechen" on the
// program's own microphone return at once, and the recording's file is made once the folder answers.
TEST(VoiceEnrollmentModelTest, TheStartAndTheCancelNeverWaitForTheDataFolder)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available())
        SKIP_UNLESS_CI(daemon.reason());
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"), std::chrono::milliseconds(0));
    if (!hanging.available())
        SKIP_UNLESS_CI(hanging.reason());
    screens::FixtureApp app({}, "http://127.0.0.1:1", true,
                   [&](AppServices::Options& options) { options.applicationSupport = hanging.folder(); });
    VoiceEnrollmentModel model;
    model.setServices(&app.screen());

    hanging.hold();
    // Should the UI thread wait for the folder, it answers after a while and the test fails on what it
    // saw instead of hanging.
    testsupport::LetGoAtLast watchdog(hanging, std::chrono::seconds(30));
    model.start();
    ASSERT_FALSE(watchdog.fired()) << "the start waited for the data folder";
    EXPECT_EQ(model.state(), "recording");
    model.cancel();
    ASSERT_FALSE(watchdog.fired()) << "the cancel waited for the data folder";
    EXPECT_EQ(model.state(), "idle");

    hanging.letGo();
    const auto file = hanging.source() / "Parlora" / "voice-enrollment.wav";
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(file); }, 20000))
        << "the recording's file was never made";
}

// What the main button says for each offer, and the note of a press the half-second guard refused:
// it names what the button offers now, stays while presses keep coming too soon, and goes once a
// press is taken or the button offers something else. A press let go away from the button is no
// refused press. The screens' clock stands still but where the test moves it.
TEST(VoiceEnrollmentModelTest, APressTheGuardRefusesIsSaidUntilAPressIsTakenOrTheOfferChanges)
{
    const std::pair<const char*, const char*> labels[] = {
        {"start", "Aufnehmen"}, {"cancel", "Abbrechen"}, {"retry", "Erneut versuchen"}, {"continue", "Weiter"}, {"", ""}};
    for (const auto& [action, label] : labels)
        EXPECT_EQ(VoiceEnrollmentModel::actionLabel(QString::fromLatin1(action)).toStdString(), label) << action;
    EXPECT_EQ(VoiceEnrollmentModel::refusedPressNote(QStringLiteral("Abbrechen")),
              QStringLiteral("Nicht ausgeführt: Der Knopf hatte gerade erst zu „Abbrechen“ gewechselt."));

    screens::FixtureApp app({}, std::string(), false, screens::FixtureApp::withEnrollmentTake({}));
    VoiceEnrollmentModel model;
    model.setProperty("tickIntervalMs", 60000); // no countdown ends while the test presses
    model.setServices(&app.screen());
    QSignalSpy noted(&model, &VoiceEnrollmentModel::refusedPressNoteChanged);
    const auto press = [&](bool inside = true) {
        model.pressAction();
        return model.releaseAction(inside).toStdString();
    };

    EXPECT_EQ(press(), "start") << "what the model offered from the first is taken at once";
    ASSERT_EQ(model.state(), QStringLiteral("recording"));
    EXPECT_EQ(model.actionLabel(), QStringLiteral("Abbrechen"));
    EXPECT_EQ(press(false), "");
    EXPECT_EQ(model.refusedPressNote(), QString()) << "a press let go away from the button was refused";
    EXPECT_EQ(press(), "");
    EXPECT_EQ(model.refusedPressNote(), VoiceEnrollmentModel::refusedPressNote(QStringLiteral("Abbrechen")));
    app.screenOffset += std::chrono::milliseconds(300);
    EXPECT_EQ(press(), "");
    EXPECT_EQ(noted.count(), 1) << "the same note again";
    app.screenOffset += std::chrono::milliseconds(200);
    EXPECT_EQ(press(), "cancel");
    EXPECT_EQ(model.refusedPressNote(), QString());
    EXPECT_EQ(noted.count(), 2);

    // Refused again right after, on the "Aufnehmen" that came; the offer changes by another road.
    EXPECT_EQ(press(), "");
    EXPECT_EQ(model.refusedPressNote(), VoiceEnrollmentModel::refusedPressNote(QStringLiteral("Aufnehmen")));
    model.start();
    EXPECT_EQ(model.state(), QStringLiteral("recording"));
    EXPECT_EQ(model.refusedPressNote(), QString()) << "the note outlived the offer it named";
    model.cancel();
}

// "Erneut versuchen" after a failure of the recording itself records anew, and is refused the same
// way at once: each retry since "Aufnehmen" is counted as those of the models are, and a new
// "Aufnehmen" counts from nothing again.
TEST(VoiceEnrollmentModelTest, EveryRetryIsCountedAlsoWhereItRecordsAnew)
{
    struct Case {
        const char* name;
        screens::FixtureApp::EnrollmentTake take;
    };
    screens::FixtureApp::EnrollmentTake fileRefused;
    fileRefused.fileRefusal = "Cannot create audio file: Is a directory";
    fileRefused.fileRefusalCause = std::error_code(EISDIR, std::generic_category());
    screens::FixtureApp::EnrollmentTake microphoneRefused;
    microphoneRefused.refusal = "Cannot open the recording stream: No such entity";
    for (const Case& c : {Case{"a file that cannot be made", fileRefused}, Case{"a microphone that refuses", microphoneRefused}}) {
        SCOPED_TRACE(c.name);
        screens::FixtureApp app({}, std::string(), false, screens::FixtureApp::withEnrollmentTake(c.take));
        VoiceEnrollmentModel model;
        model.setServices(&app.screen());
        const auto failedWith = [&](const QString& note) {
            return testsupport::waitForEvents([&] { return model.state() == QStringLiteral("failed") && model.retryNote() == note; },
                                              std::chrono::seconds(20));
        };
        model.start();
        EXPECT_TRUE(failedWith(QString())) << model.state().toStdString() << " " << model.retryNote().toStdString();
        for (int retries = 1; retries <= 5; ++retries) {
            model.retry();
            EXPECT_TRUE(failedWith(VoiceEnrollmentModel::failedRetryNote(retries)))
                << retries << ": " << model.state().toStdString() << " " << model.retryNote().toStdString();
        }
        model.start();
        EXPECT_TRUE(failedWith(QString())) << model.retryNote().toStdString();
    }
}

} // namespace
} // namespace parlora::ui
