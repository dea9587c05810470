#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/model/AppSettings.h"
#include "app/shell/MeetingDetectionService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/NotificationCenter.h"
#include "app/shell/ParloraApp.h"
#include "app/ui/main/RecordToggle.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/ui/FocusDrawn.h"
#include "tests/app/ui/SceneGeometry.h"
#include "tests/support/WindowManagerRun.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// Whether `item` is `scope` or lies inside it.
bool inside(const QQuickItem* scope, const QQuickItem* item)
{
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (at == scope)
            return true;
    return false;
}

// The name of the item that has the keys: its own, or that of the nearest named item it lies in.
std::string focusName(QQuickWindow* window)
{
    for (const QQuickItem* at = window->activeFocusItem(); at; at = at->parentItem())
        if (!at->objectName().isEmpty())
            return at->objectName().toStdString();
    return window->activeFocusItem() ? "an unnamed item" : "nothing";
}

// The program's main window over the fixture root, driven by the keys alone where a test says so.
class MainWindowKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = std::make_unique<FixtureApp>(UiFixtures::meetings());
        panelModel = app->makeViewModel();
        parloraApp = std::make_unique<ParloraApp>(app->services(), app->viewModel());
        ASSERT_TRUE(scene.load(FixtureApp::mainWindowSource, app->mainWindowProperties(parloraApp.get(), panelModel.get())))
            << scene.warnings().join('\n').toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window()->isExposed(); }, 20000));
        window()->requestActivate();
        scene.settle(60);
    }
    void TearDown() override
    {
        for (const QString& warning : scene.warnings())
            EXPECT_FALSE(warning.contains(QStringLiteral(".qml"))) << warning.toStdString();
        scene.clearWarnings();
    }
    QQuickWindow* window() { return scene.window(); }
    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    bool shown(const QString& name)
    {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    void click(QQuickItem* target)
    {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneRectOf(*target).center().toPoint());
        scene.settle(30);
    }
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        click(target);
    }
    void key(QKeyCombination combination)
    {
        QTest::keyClick(window(), combination.key(), combination.keyboardModifiers());
        scene.settle(30);
    }
    std::optional<Uuid> completedMeetingID()
    {
        for (const Meeting& m : app->viewModel().meetings())
            if (m.title == UiFixtures::completedMeeting().title)
                return m.id;
        return std::nullopt;
    }
    // The popup's own item, which holds what it shows (a dialog's footer too).
    static QQuickItem* popupItem(QObject* popup)
    {
        auto* content = popup ? qvariant_cast<QQuickItem*>(popup->property("contentItem")) : nullptr;
        return content ? content->parentItem() : nullptr;
    }

    std::unique_ptr<FixtureApp> app;
    std::unique_ptr<MeetingListViewModel> panelModel;
    std::unique_ptr<ParloraApp> parloraApp;
    QmlScene scene;
};

// A sheet or dialog of the main window, shown over the meetings section while its search field had
// the keys: from the moment it shows, the keyboard is the sheet's. Its first focus is on `first`;
// Tab goes round `stops` (from the first focus on) and comes back to where it began, Shift+Tab goes
// the way `back`, and what is typed meanwhile never lands in the field behind. Then `answer` is
// pressed, and `answered` holds.
TEST_F(MainWindowKeysTest, EverySheetKeepsTheKeyboardWhileItShows)
{
    const QKeyCombination tab(Qt::Key_Tab), backtab(Qt::ShiftModifier | Qt::Key_Backtab);
    const std::optional<Uuid> completed = completedMeetingID();
    ASSERT_TRUE(completed);
    const QString completedRow = QStringLiteral("meetingRow-") + QString::fromStdString(completed->uuidString());
    // The meetings there are when a sheet is answered.
    std::size_t meetings = 0;
    struct Sheet {
        const char* name;
        std::function<void()> open;
        std::function<QQuickItem*()> scope; // the sheet's items, once it shows
        std::string first;
        std::vector<std::string> stops; // Tab's way round, after `first`
        std::vector<std::string> back;  // Shift+Tab's way from the last of `stops`
        QStringList buttons;            // whose focus is drawn around them
        std::vector<QKeyCombination> answer;
        std::function<bool()> answered;
    };
    const auto deleteQuestion = [&] {
        QQuickItem* row = item(completedRow);
        return row ? row->findChild<QObject*>(QStringLiteral("deleteConfirmation")) : nullptr;
    };
    // The reminder comes before a recording once it is due again.
    const std::function<void()> remindAndRecord = [&] {
        app->services().defaults().remove(AppSettings::Key::lastDisclosureShown);
        app->viewModel().toggleRecording();
    };
    const Sheet sheets[] = {
        {"the consent reminder, confirmed by Return from its checkbox",
         remindAndRecord,
         [&] { return item(QStringLiteral("disclosureReminder")); },
         "disclosureContinue", {"disableReminder", "disclosureCancel", "disclosureContinue"},
         {"disclosureCancel", "disableReminder", "disclosureContinue"},
         {"disableReminder", "disclosureCancel", "disclosureContinue"},
         {tab, QKeyCombination(Qt::Key_Return)},
         [&] { return !shown("disclosureReminder") && app->viewModel().isRecording(); }},
        {"the consent reminder, cancelled by Escape",
         remindAndRecord,
         [&] { return item(QStringLiteral("disclosureReminder")); },
         "disclosureContinue", {"disableReminder", "disclosureCancel", "disclosureContinue"},
         {"disclosureCancel", "disableReminder", "disclosureContinue"},
         {"disableReminder", "disclosureCancel", "disclosureContinue"},
         {tab, tab, QKeyCombination(Qt::Key_Escape)},
         [&] { return !shown("disclosureReminder") && !app->services().recordings().isBusy(); }},
        // Neither of its buttons is the default: it comes with the keys on itself.
        {"the detected meeting's prompt, ignored by Space on „Ignorieren“",
         [&] {
             app->services().notifications().post(QString::fromUtf8(MeetingDetectionService::notificationName),
                                                  {{"bundleID", "us.zoom.xos"}, {"name", "Zoom"}});
         },
         [&] { return item(QStringLiteral("detectedMeetingPrompt")); },
         "detectedMeetingPrompt", {"ignoreButton", "recordButton", "ignoreButton"},
         {"recordButton", "ignoreButton", "recordButton"},
         {"ignoreButton", "recordButton"},
         {tab, QKeyCombination(Qt::Key_Space)},
         [&] { return !shown("detectedMeetingPrompt") && !app->services().recordings().isBusy(); }},
        {"the command palette, closed by Escape",
         [&] { key(QKeyCombination(Qt::ControlModifier | Qt::Key_K)); },
         [&] { return item(QStringLiteral("commandPalette")); },
         "paletteField", {"paletteField"}, {"paletteField"}, {},
         {QKeyCombination(Qt::Key_Escape)},
         [&] { return !shown("commandPalette"); }},
        {"the delete question, cancelled by Return on „Abbrechen“",
         [&] {
             QQuickItem* row = item(completedRow);
             ASSERT_NE(row, nullptr);
             QTest::mouseMove(window(), row->mapToScene(QPointF(40, row->height() / 2)).toPoint());
             scene.settle(30);
             click(row->findChild<QQuickItem*>(QStringLiteral("deleteButton")));
         },
         [&] {
             QObject* question = deleteQuestion();
             return question && question->property("opened").toBool() ? popupItem(question) : nullptr;
         },
         "cancelDelete", {"confirmDelete", "cancelDelete"}, {"confirmDelete", "cancelDelete"}, {"confirmDelete", "cancelDelete"},
         {tab, tab, QKeyCombination(Qt::Key_Return)},
         [&] { return !deleteQuestion()->property("visible").toBool() && app->viewModel().meetings().size() == meetings; }},
        {"the export dialog, closed by Escape",
         [&] {
             app->viewModel().setSelectedMeetingID(*completed);
             scene.settle(60);
             click(QStringLiteral("exportMenuButton"));
             QQuickItem* entry = nullptr;
             ASSERT_TRUE(QTest::qWaitFor([&] {
                 QObject* menu = scene.find(QStringLiteral("exportMenu"));
                 entry = item(QStringLiteral("export-markdown"));
                 return menu && menu->property("opened").toBool() && entry && entry->isVisible();
             }, 20000)) << "the export menu";
             click(entry);
         },
         [&] {
             QObject* dialog = scene.find(QStringLiteral("saveDialog"));
             return dialog && dialog->property("opened").toBool() ? popupItem(dialog) : nullptr;
         },
         "saveDialogName",
         {"saveDialogCancel", "saveDialogSave", "saveDialogUp", "saveDialogHome", "saveDialogPath", "saveDialogList",
          "saveDialogName"},
         {"saveDialogList", "saveDialogPath", "saveDialogHome", "saveDialogUp", "saveDialogSave", "saveDialogCancel",
          "saveDialogName"},
         {"saveDialogCancel", "saveDialogSave", "saveDialogUp", "saveDialogHome", "saveDialogPath", "saveDialogList"},
         {QKeyCombination(Qt::Key_Escape)},
         [&] { return !scene.find(QStringLiteral("saveDialog"))->property("visible").toBool(); }},
    };
    for (const Sheet& sheet : sheets) {
        SCOPED_TRACE(sheet.name);
        click(QStringLiteral("sidebar-meetings"));
        QQuickItem* behind = item(QStringLiteral("meetingSearchField"));
        ASSERT_NE(behind, nullptr);
        click(behind);
        ASSERT_TRUE(behind->hasActiveFocus()) << "the search field did not take the keys";
        ASSERT_NO_FATAL_FAILURE(sheet.open());
        QQuickItem* scope = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            scope = sheet.scope();
            return scope && scope->isVisible();
        }, 20000)) << "the sheet did not come";
        EXPECT_TRUE(QTest::qWaitFor([&] { return focusName(window()) == sheet.first; }, 20000))
            << "the sheet did not come with the keys on " << sheet.first << ": they are on " << focusName(window());

        // The focus drawn around the button that has it, and around no other.
        const auto drawn = [&] {
            if (sheet.buttons.isEmpty())
                return;
            const std::string at = focusName(window());
            EXPECT_EQ(focusedButton(sheet.buttons, [&](const QString& name) { return item(name); }),
                      sheet.buttons.contains(QString::fromStdString(at)) ? at : "none");
        };
        drawn();
        std::vector<std::string> forward, back;
        for (std::size_t k = 0; k < sheet.stops.size(); ++k) {
            key(tab);
            forward.push_back(focusName(window()));
            drawn();
            EXPECT_TRUE(inside(scope, window()->activeFocusItem())) << "Tab " << k + 1 << " left the sheet for " << forward.back();
        }
        EXPECT_EQ(forward, sheet.stops);
        if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
            scene.grab().save(folder + QStringLiteral("/sheet-keys-%1.png").arg(&sheet - sheets));
        for (std::size_t k = 0; k < sheet.back.size(); ++k) {
            key(backtab);
            back.push_back(focusName(window()));
            drawn();
            EXPECT_TRUE(inside(scope, window()->activeFocusItem())) << "Shift+Tab " << k + 1 << " left the sheet for " << back.back();
        }
        EXPECT_EQ(back, sheet.back);
        scene.type(QStringLiteral("xy"));
        EXPECT_EQ(behind->property("text").toString(), QString()) << "typed into the field behind the sheet";
        EXPECT_TRUE(inside(scope, window()->activeFocusItem())) << "the keys went to " << focusName(window());

        meetings = app->viewModel().meetings().size();
        for (const QKeyCombination answer : sheet.answer)
            key(answer);
        EXPECT_TRUE(QTest::qWaitFor(sheet.answered, 20000)) << "not answered by its keys; the keys are on " << focusName(window());
        if (app->viewModel().isRecording()) {
            const Uuid id = *app->viewModel().currentMeetingID();
            app->viewModel().stopRecording();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isBusy(id); }, 20000));
            app->viewModel().dismissLastError();
            app->screenOffset += RecordToggle::startSettle;
        }
        scene.settle(60);
    }
}

// The fields of `page` a person can type into that lie in the window's sight, in the order of the tree.
std::vector<QQuickItem*> fieldsInSight(QQuickItem* page, QQuickWindow* window)
{
    std::vector<QQuickItem*> fields;
    const QRectF sight(QPointF(0, 0), QSizeF(window->size()));
    std::vector<QQuickItem*> pending{page};
    while (!pending.empty()) {
        QQuickItem* at = pending.front();
        pending.erase(pending.begin());
        if (!at->isVisible())
            continue;
        const bool field = (at->inherits("QQuickTextInput") || at->inherits("QQuickTextEdit")) && at->isEnabled() &&
                           !at->property("readOnly").toBool();
        if (field && sight.contains(sceneRectOf(*at).center()) && at->width() > 0 && at->height() > 0)
            fields.push_back(at);
        const QList<QQuickItem*> children = at->childItems();
        pending.insert(pending.begin(), children.begin(), children.end());
    }
    return fields;
}

constexpr const char* paletteX11Variable = "PARLORA_PALETTE_X11_DISPLAY";

// Ctrl+K is the keyboard's road to the sections, a new recording and the recent meetings: it opens
// the command palette from every page of the main window, as the page comes and with the keys in
// any field of it in sight, and closes it again; the field keeps what it held. On a desktop, where
// a text field takes Ctrl+K for its own editing (deleting to the end of the line): the test runs
// itself once more on an X server of its own under openbox, and is skipped with the reason where
// either cannot start.
TEST_F(MainWindowKeysTest, StrgKOpensThePaletteFromEveryPageAndEveryFieldOnIt)
{
    if (qEnvironmentVariable(paletteX11Variable).isEmpty()) {
        testsupport::runThisTestUnderWindowManager(paletteX11Variable);
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window()->isActive(); }, 20000)) << "the window did not become active";
    const QKeyCombination strgK(Qt::ControlModifier | Qt::Key_K);
    const std::optional<Uuid> completed = completedMeetingID();
    ASSERT_TRUE(completed);
    struct Page {
        std::string name;
        QString sidebar;
        bool withMeeting = false;
    };
    std::vector<Page> pages;
    for (const char* section : {"home", "meetings", "actions", "decisions", "templates", "search", "importFiles", "settings"})
        pages.push_back({section, QStringLiteral("sidebar-") + QString::fromLatin1(section)});
    pages.push_back({"a meeting's detail", QStringLiteral("sidebar-meetings"), true});
    int fieldsTried = 0;
    for (const Page& page : pages) {
        SCOPED_TRACE(page.name);
        click(page.sidebar);
        if (page.withMeeting)
            app->viewModel().setSelectedMeetingID(*completed);
        scene.settle(80);
        auto* content = qvariant_cast<QQuickItem*>(scene.find(QStringLiteral("sectionContent"))->property("item"));
        ASSERT_NE(content, nullptr);
        std::vector<QQuickItem*> places{nullptr};
        for (QQuickItem* field : fieldsInSight(content, window()))
            places.push_back(field);
        for (QQuickItem* field : places) {
            SCOPED_TRACE(field ? "the keys in " + field->objectName().toStdString() : std::string("as the page came"));
            QString held;
            if (field) {
                click(field);
                if (!field->hasActiveFocus())
                    continue; // a field under another item: not one a click reaches
                ++fieldsTried;
                held = field->property("text").toString();
            }
            key(strgK);
            EXPECT_TRUE(QTest::qWaitFor([&] {
                QQuickItem* palette = item(QStringLiteral("paletteField"));
                return palette && palette->hasActiveFocus();
            }, 20000)) << "Ctrl+K opened no palette; the keys are on " << focusName(window());
            key(strgK);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !shown("commandPalette"); }, 20000)) << "Ctrl+K did not close the palette";
            if (field) {
                EXPECT_EQ(field->property("text").toString(), held) << "Ctrl+K changed the field";
            }
        }
    }
    EXPECT_GE(fieldsTried, 4) << "the pages' search fields were not reached";
}

// A person without a mouse gets from the onboarding's first page to the main window by keys alone:
// each page comes with the keys on its main button, its focus drawn; Tab reaches its other buttons,
// Space and Return press the one with the focus. A Return pressed twice on a button passes over no
// page: the page that slides out takes no more keys.
TEST_F(MainWindowKeysTest, TheOnboardingIsWalkedByKeysAloneFromItsFirstPageToTheMainWindow)
{
    window()->setProperty("onboardingView", QUrl(QStringLiteral("qrc:/qt/qml/Parlora/Ui/onboarding/OnboardingView.qml")));
    ASSERT_TRUE(window()->property("onboarding").toBool());
    QObject* flow = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (flow = scene.find(QStringLiteral("onboardingFlow"))) != nullptr; }, 20000));
    const auto step = [&] { return flow->property("step").toInt(); };
    // The page of `number` in place after its slide, the one before it gone.
    const auto inPlace = [&](int number) {
        return QTest::qWaitFor([&] {
            QQuickItem* page = item(QStringLiteral("onboardingStep-") + QString::number(number));
            return step() == number && page && page->x() == 0 && page->opacity() == 1 &&
                   !item(QStringLiteral("onboardingStep-") + QString::number(number - 1));
        }, 20000);
    };
    // The page's buttons: the one with the keys has its focus drawn, and no other.
    const auto focusOn = [&](const QStringList& buttons) {
        return focusedButton(buttons, [&](const QString& name) { return item(name); });
    };
    // Tab from the main button round the page and back to it: the buttons it went through.
    const auto tabRound = [&](const std::string& main) {
        std::vector<std::string> went;
        for (int k = 0; k < 12; ++k) {
            key(QKeyCombination(Qt::Key_Tab));
            went.push_back(focusName(window()));
            if (went.back() == main)
                break;
        }
        return went;
    };

    ASSERT_TRUE(inPlace(0));
    EXPECT_EQ(focusOn({QStringLiteral("welcomeStart")}), "welcomeStart");
    if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
        scene.grab().save(folder + QStringLiteral("/onboarding-keys-welcome.png"));
    EXPECT_EQ(tabRound("welcomeStart"), std::vector<std::string>{"welcomeStart"});
    key(QKeyCombination(Qt::Key_Return));
    key(QKeyCombination(Qt::Key_Return)); // again, while the first page slides out
    ASSERT_TRUE(inPlace(1)) << "„Loslegen“ did not take Return";
    scene.settle(200);
    EXPECT_EQ(step(), 1) << "a Return pressed twice passed over the permissions";

    const QStringList permissionButtons{QStringLiteral("permissionsSkip"), QStringLiteral("permissionsNext")};
    EXPECT_EQ(focusOn(permissionButtons), "permissionsNext");
    std::vector<std::string> expected;
    for (const char* card : {"micPermission-allow", "screenPermission-allow"})
        if (shown(QString::fromLatin1(card)))
            expected.push_back(card);
    expected.push_back("permissionsSkip");
    expected.push_back("permissionsNext");
    EXPECT_EQ(tabRound("permissionsNext"), expected);
    key(QKeyCombination(Qt::ShiftModifier | Qt::Key_Backtab));
    EXPECT_EQ(focusOn(permissionButtons), "permissionsSkip");
    if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
        scene.grab().save(folder + QStringLiteral("/onboarding-keys-permissions.png"));
    key(QKeyCombination(Qt::Key_Space));
    ASSERT_TRUE(inPlace(2)) << "„Überspringen“ did not take Space";

    EXPECT_EQ(focusOn({QStringLiteral("modelsNext")}), "modelsNext");
    key(QKeyCombination(Qt::Key_Return));
    ASSERT_TRUE(inPlace(3)) << "„Weiter“ did not take Return";

    const QStringList voiceButtons{QStringLiteral("enrollmentSkip"), QStringLiteral("enrollmentAction")};
    EXPECT_EQ(focusOn(voiceButtons), "enrollmentAction");
    key(QKeyCombination(Qt::Key_Tab));
    EXPECT_EQ(focusOn(voiceButtons), "enrollmentSkip");
    key(QKeyCombination(Qt::Key_Space));
    ASSERT_TRUE(inPlace(4)) << "„Überspringen“ on the voice page did not take Space";

    EXPECT_EQ(focusOn({QStringLiteral("readyOpen")}), "readyOpen");
    if (const QString folder = qEnvironmentVariable("PARLORA_TEST_SCREENSHOTS"); !folder.isEmpty())
        scene.grab().save(folder + QStringLiteral("/onboarding-keys-ready.png"));
    key(QKeyCombination(Qt::Key_Space));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown(QStringLiteral("rootView")); }, 20000)) << "„Parlora öffnen“ did not take Space";
    EXPECT_FALSE(window()->property("onboarding").toBool());
    EXPECT_TRUE(parloraApp->hasOnboarded());
}

// A sheet shown over a sheet holds the keyboard until it goes; then the one below has it again, in
// the field that had it: the palette opened by Ctrl+K over the template editor while its name is
// being typed.
TEST_F(MainWindowKeysTest, ASheetOverASheetHoldsTheKeyboardUntilItGoesAndTheOneBelowHasItAgain)
{
    const QKeyCombination tab(Qt::Key_Tab);
    click(QStringLiteral("sidebar-templates"));
    click(QStringLiteral("newTemplate"));
    QQuickItem* name = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (name = item(QStringLiteral("templateName"))) && name->isVisible(); }, 20000));
    key(tab);
    ASSERT_EQ(focusName(window()), "templateName");
    const QString proposed = name->property("text").toString();
    scene.type(QStringLiteral("Retro"));

    key(QKeyCombination(Qt::ControlModifier | Qt::Key_K));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QQuickItem* field = item(QStringLiteral("paletteField"));
        return field && field->hasActiveFocus();
    }, 20000)) << "the palette did not take the keys over the editor; they are on " << focusName(window());
    key(tab);
    EXPECT_EQ(focusName(window()), "paletteField") << "Tab left the palette";
    scene.type(QStringLiteral("zz"));
    EXPECT_EQ(name->property("text").toString(), proposed + QStringLiteral("Retro")) << "typed into the editor under the palette";
    key(QKeyCombination(Qt::Key_Escape));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown(QStringLiteral("commandPalette")); }, 20000));

    EXPECT_TRUE(QTest::qWaitFor([&] { return name->hasActiveFocus(); }, 20000))
        << "the keys did not come back to the editor's name; they are on " << focusName(window());
    scene.type(QStringLiteral("X"));
    EXPECT_EQ(name->property("text").toString(), proposed + QStringLiteral("RetroX"));
    // The editor's own round, which never leaves it ("Speichern" waits for a prompt).
    std::vector<std::string> round;
    for (int k = 0; k < 4; ++k) {
        key(tab);
        round.push_back(focusName(window()));
    }
    EXPECT_EQ(round, (std::vector<std::string>{"templateHint", "templatePrompt", "templateCancel", "templateName"}));
    key(tab);
    key(tab);
    key(tab);
    ASSERT_EQ(focusName(window()), "templateCancel");
    key(QKeyCombination(Qt::Key_Space));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown(QStringLiteral("templateName")); }, 20000)) << "„Abbrechen“ did not take Space";
}

} // namespace
} // namespace parlora::ui
