#include <algorithm>
#include <atomic>
#include <optional>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/model/FileIO.h"
#include "app/model/Meeting.h"
#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/ParloraApp.h"
#include "app/ui/settings/SettingsSection.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/Gate.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using namespace std::chrono_literals;

using screens::FixtureApp;
using screens::QmlScene;

// The settings window as the program shows it: the screen at its fixed size.
const QString settingsWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 620; height: 480
    SettingsView { objectName: "settings"; services: window.services; compact: true }
}
)");

class SettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override { show(std::make_unique<FixtureApp>(screens::UiFixtures::meetings())); }
    void show(std::unique_ptr<FixtureApp> shown)
    {
        app = std::move(shown);
        ASSERT_TRUE(scene.load(settingsWindow, app->rootProperties())) << scene.warnings().join('\n').toStdString();
        settings = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("settings")));
        ASSERT_NE(settings, nullptr);
    }
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    QQuickItem* item(const QString& name) const { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // "Jetzt aufräumen", and the wait for its look at the meeting files, which runs off the UI thread.
    void cleanUpAndWait()
    {
        QObject* privacy = scene.find(QStringLiteral("privacySettingsModel"));
        ASSERT_NE(privacy, nullptr);
        QSignalSpy cleaned(privacy, SIGNAL(cleanedUp(int)));
        click(QStringLiteral("cleanUpNow"));
        ASSERT_TRUE(cleaned.count() > 0 || cleaned.wait(30000)) << "the clean-up never ended";
    }
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        // A tab taller than the window scrolls the target into view first.
        for (QQuickItem* p = target->parentItem(); p; p = p->parentItem()) {
            if (!p->inherits("QQuickFlickable"))
                continue;
            auto* content = qvariant_cast<QQuickItem*>(p->property("contentItem"));
            const QPointF inContent = target->mapToItem(content, QPointF(0, 0));
            if (inContent.y() + target->height() > p->property("contentY").toDouble() + p->height())
                p->setProperty("contentY", inContent.y() - 40);
            scene.settle(20);
            break;
        }
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(30);
    }
    int selected() const { return settings->property("selected").toInt(); }
    platform::UserDefaults& defaults() { return app->services().defaults(); }

    // Where a test keeps the program's data itself (on a disk of its own): outlives the program.
    QTemporaryDir data;
    std::optional<testsupport::SmallDisk> disk;
    std::unique_ptr<FixtureApp> app;
    QmlScene scene;
    QQuickItem* settings = nullptr;
};

TEST(SettingsSectionTest, OnlyTheExactRawValuesNameASection)
{
    EXPECT_EQ(SettingsSection::fromString(QStringLiteral("privacy")), SettingsSection::Privacy);
    EXPECT_EQ(SettingsSection::fromString(QStringLiteral("ai")), SettingsSection::Ai);
    EXPECT_FALSE(SettingsSection::fromString(QStringLiteral("Privacy")));
    EXPECT_FALSE(SettingsSection::fromString(QString()));
}

TEST_F(SettingsViewTest, OpensOnTheGeneralSectionAtItsFixedSizeAndSwitchesByClick)
{
    EXPECT_EQ(settings->width(), 620);
    EXPECT_EQ(settings->height(), 480);
    EXPECT_EQ(selected(), SettingsSection::General);
    EXPECT_NE(item(QStringLiteral("recordSystemAudio")), nullptr);

    click(QStringLiteral("settingsSegment-privacy"));
    EXPECT_EQ(selected(), SettingsSection::Privacy);
    EXPECT_EQ(item(QStringLiteral("recordSystemAudio")), nullptr) << "the general tab outlived its section";
    EXPECT_NE(item(QStringLiteral("cleanUpNow")), nullptr);

    click(QStringLiteral("settingsSegment-ai"));
    EXPECT_EQ(selected(), SettingsSection::Ai);
    click(QStringLiteral("settingsSegment-general"));
    EXPECT_EQ(selected(), SettingsSection::General);
}

TEST_F(SettingsViewTest, GeneralSwitchesShowTheDefaultsAndWriteTheirKeys)
{
    struct Case {
        const char* key;
        bool shown;
    };
    for (const Case c : {Case{"recordSystemAudio", true}, Case{"showMenuBarItem", true}, Case{"detectMeetingApps", true},
                         Case{"autoStartFromCalendar", false}}) {
        const QString name = QString::fromUtf8(c.key) + QStringLiteral("-switch");
        ASSERT_NE(item(name), nullptr) << c.key;
        EXPECT_EQ(item(name)->property("checked").toBool(), c.shown) << c.key;
        click(name);
        EXPECT_EQ(defaults().boolean(c.key), !c.shown) << c.key;
        EXPECT_EQ(item(name)->property("checked").toBool(), !c.shown) << c.key;
    }
    // The composition root's login item makes the login switch usable.
    EXPECT_TRUE(item(QStringLiteral("loginItem"))->isEnabled());
}

TEST_F(SettingsViewTest, AiBackendCardsWriteTheirSetting)
{
    click(QStringLiteral("settingsSegment-ai"));
    EXPECT_EQ(item(QStringLiteral("languagePicker"))->property("currentIndex").toInt(), 0);
    EXPECT_TRUE(item(QStringLiteral("backend-localOllama"))->property("selected").toBool());
    click(QStringLiteral("backend-azureOpenAI"));
    EXPECT_EQ(defaults().string("llmBackend"), "azureOpenAI");
    EXPECT_FALSE(item(QStringLiteral("backend-localOllama"))->property("selected").toBool());
    // A stored language the menu does not hold shows no entry; an empty one is "Auto-Detect".
    defaults().set("whisperLanguage", std::string());
    scene.settle(20);
    EXPECT_EQ(item(QStringLiteral("languagePicker"))->property("currentIndex").toInt(), 6);
}

TEST_F(SettingsViewTest, PrivacyCleansUpOnlyWithAStoredAge)
{
    MeetingStorage& storage = app->services().storage();
    Meeting old = Meeting::startingNow("Alt", app->services().now() - std::chrono::hours(24 * 31));
    Meeting recent = Meeting::startingNow("Neu", app->services().now() - std::chrono::hours(24 * 29));
    ASSERT_TRUE(storage.save(old));
    ASSERT_TRUE(storage.save(recent));

    click(QStringLiteral("settingsSegment-privacy"));
    QQuickItem* button = item(QStringLiteral("cleanUpNow"));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(item(QStringLiteral("autoDeletePicker"))->property("currentIndex").toInt(), 0);

    // A value the menu does not offer shows no choice; the setting's own signal updates the tab.
    defaults().set("autoDeleteDays", 14);
    scene.settle(20);
    EXPECT_EQ(item(QStringLiteral("autoDeletePicker"))->property("currentIndex").toInt(), -1);
    defaults().set("autoDeleteDays", 30);
    scene.settle(20);
    EXPECT_EQ(item(QStringLiteral("autoDeletePicker"))->property("currentIndex").toInt(), 2);
    EXPECT_TRUE(button->isEnabled());
    cleanUpAndWait();
    ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(storage.meetingFile(old.id)));
    EXPECT_TRUE(std::filesystem::exists(storage.meetingFile(recent.id)));
    EXPECT_TRUE(item(QStringLiteral("dataFolder"))->property("text").toString().endsWith(QStringLiteral("/Parlora/")));
}

// "Jetzt aufräumen" deletes its meetings in one batch behind the person's own writes, as the start's
// purge does: a rename pressed right after it, while the writer is still busy with an earlier write,
// is on the disk before the clean-up removes anything, and the clean-up then ends with every older
// meeting gone.
TEST_F(SettingsViewTest, TheCleanUpLetsARenamePressedAfterItGoFirst)
{
    MeetingStorage& storage = app->services().storage();
    std::vector<Meeting> expired;
    for (int i = 0; i < 5; ++i) {
        expired.push_back(Meeting::startingNow("Alt " + std::to_string(i), app->services().now() - std::chrono::hours(24 * (40 + i))));
        ASSERT_TRUE(storage.save(expired.back()));
    }
    const std::vector<Meeting>& listed = app->viewModel().meetings();
    ASSERT_FALSE(listed.empty());
    const Uuid renamed = listed.front().id;
    ASSERT_GT(listed.front().date, app->services().now() - std::chrono::hours(24 * 30));
    const auto renamedOnDisk = [&] {
        const std::optional<std::string> content = readWholeFile(storage.meetingFile(renamed));
        const std::optional<Meeting> meeting = content ? MeetingJson::tryDecode(*content) : std::nullopt;
        return meeting && meeting->title == "Umbenannt";
    };
    // Whether the rename was on the disk when the clean-up took its first step.
    std::atomic<int> renamedFirst = -1;
    storage.onDeleteStep([&](MeetingStorage::DeleteStep) {
        int unseen = -1;
        renamedFirst.compare_exchange_strong(unseen, renamedOnDisk() ? 1 : 0);
    });
    defaults().set("autoDeleteDays", 30);
    scene.settle(20);
    click(QStringLiteral("settingsSegment-privacy"));

    testsupport::Gate busy;
    const testsupport::Gate::OpenOnExit opened(busy);
    app->services().writer().submit("an earlier write", [&](const SerialWriter::Pass&) {
        busy.pass();
        return std::error_code();
    });
    cleanUpAndWait();
    app->viewModel().renameMeeting(renamed, "Umbenannt");
    busy.open();
    ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    storage.onDeleteStep({});
    EXPECT_EQ(renamedFirst.load(), 1) << "the rename waited behind the clean-up";
    EXPECT_TRUE(renamedOnDisk());
    for (const Meeting& meeting : expired) {
        EXPECT_FALSE(std::filesystem::exists(storage.meetingFile(meeting.id))) << meeting.title;
        EXPECT_FALSE(app->viewModel().findMeeting(meeting.id)) << meeting.title;
    }
}

// The program's data on a disk of its own, which the test fills.
class SettingsViewOnASmallDiskTest : public SettingsViewTest {
protected:
    void SetUp() override
    {
        disk.emplace(data.path().toStdString() + "/Parlora", 1024 * 1024);
        if (!disk->available())
            SKIP_UNLESS_CI(disk->reason());
        const Date now = screens::UiFixtures::now();
        for (const auto& [title, age] : {std::pair{"Alt 1", 24h * 10}, {"Alt 2", 24h * 12}, {"Bleibt", 24h * 2}}) {
            Meeting meeting = Meeting::startingNow(title, std::chrono::floor<std::chrono::seconds>(now - age));
            meeting.status = MeetingStatus::completed;
            meetings.push_back(meeting);
        }
        const std::filesystem::path support = data.path().toStdString();
        show(std::make_unique<FixtureApp>(meetings, std::string(), false,
                                          [support](AppServices::Options& options) { options.applicationSupport = support; }));
    }
    std::vector<Meeting> meetings;
};

// The disk is full: a rename is refused and tried again every few seconds, and the person clears the
// meetings older than a week to make room ("Jetzt aufräumen"), the renamed one among them. The
// clean-up takes the kept rename with its meeting: once the disk has room, nothing of it comes back,
// neither now nor at the next start.
TEST_F(SettingsViewOnASmallDiskTest, ACleanUpTakesTheRenameTheDiskRefusedWithItsMeeting)
{
    AppServices& services = app->services();
    MeetingStorage& storage = services.storage();
    ASSERT_TRUE(services.writer().waitIdle(std::chrono::steady_clock::now() + 30s));
    const Meeting& renamed = meetings[0];
    disk->fill();
    app->viewModel().renameMeeting(renamed.id, "U Alt");
    ASSERT_TRUE(QTest::qWaitFor([&] { return services.writer().refused().contains("meeting " + renamed.id.uuidString()); }, 30000));

    defaults().set("autoDeleteDays", 7);
    click(QStringLiteral("settingsSegment-privacy"));
    click(QStringLiteral("cleanUpNow"));
    // The disk has room again: what the program still has of the meetings is tried now.
    std::filesystem::remove(data.path().toStdString() + "/Parlora/füllung");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return services.writer().refused().empty() && !services.meetingWriter().isPending(meetings[0].id)
                && !services.meetingWriter().isPending(meetings[1].id);
        },
        30000))
        << services.writer().refused().size() << " refused";
    ASSERT_TRUE(services.writer().waitIdle(std::chrono::steady_clock::now() + 30s));
    for (const Meeting& gone : {meetings[0], meetings[1]}) {
        EXPECT_FALSE(std::filesystem::exists(storage.meetingFile(gone.id))) << gone.title << " is back";
        EXPECT_FALSE(std::filesystem::exists(storage.audioDirectoryPath(gone.id))) << gone.title;
        EXPECT_FALSE(app->viewModel().findMeeting(gone.id)) << gone.title;
    }
    MeetingStorage nextStart(data.path().toStdString());
    const std::vector<Meeting> listed = nextStart.loadAll();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].title, "Bleibt");
}

// A clean-up the disk refuses (a meetings' folder nobody may change) is named by its meeting's title in
// the quit's question, as every refused delete is, and tried again until it lands; "Warten" then ends
// the program once it has.
TEST_F(SettingsViewTest, ACleanUpTheDiskRefusesIsNamedInTheQuitQuestionUntilItLands)
{
    const std::string oldest = screens::UiFixtures::olderMeeting().title;
    const auto& listed = app->viewModel().meetings();
    const auto expired = std::find_if(listed.begin(), listed.end(), [&](const Meeting& m) { return m.title == oldest; });
    ASSERT_NE(expired, listed.end());
    const Uuid expiredID = expired->id;
    MeetingStorage& storage = app->services().storage();
    ParloraApp program(app->services(), app->viewModel());
    program.setExitWatchdog([](std::chrono::milliseconds) {});
    QSignalSpy confirmed(&program, &ParloraApp::quitConfirmed);
    defaults().set("autoDeleteDays", 7);
    ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));

    std::optional<testsupport::ImmutableFile> meetingsLocked(std::in_place, storage.subdirectory("Meetings"));
    if (!meetingsLocked->available())
        SKIP_UNLESS_CI(meetingsLocked->reason());
    click(QStringLiteral("settingsSegment-privacy"));
    click(QStringLiteral("cleanUpNow"));
    const QString named = QStringLiteral("das Löschen von „%1“").arg(QString::fromStdString(oldest));
    ASSERT_TRUE(QTest::qWaitFor([&] { return program.refusedChanges().contains(named); }, 30000))
        << program.refusedChanges().join(", ").toStdString();
    ASSERT_TRUE(program.askBeforeQuit());
    EXPECT_TRUE(program.quitQuestion().contains(named)) << program.quitQuestion().toStdString();
    program.waitForDisk();
    // Tried again while refused: the question stays, and the program does not end.
    QTest::qWait(int(SerialWriter::defaultRetryInterval.count()) + 500);
    EXPECT_TRUE(program.quitQuestion().contains(named)) << program.quitQuestion().toStdString();
    EXPECT_EQ(confirmed.count(), 0);

    meetingsLocked.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirmed.count() == 1; }, 30000)) << program.quitQuestion().toStdString();
    EXPECT_EQ(program.quitQuestion(), QString());
    EXPECT_FALSE(std::filesystem::exists(storage.meetingFile(expiredID)));
}

} // namespace
} // namespace parlora::ui
