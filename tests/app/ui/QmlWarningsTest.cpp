/*
 * Loads the QML types and the screens of the app and fails when the engine complains about one of
 * them. The table in typeCases feeds two tests: one compares its names with the QML files in the
 * source tree, the other wraps its snippets in a window, loads them and draws them. The third test
 * leaves the table aside and takes whole screens from the screen catalog, with their own
 * preparation and actions. In both loading tests the warnings are read last, after the scene was
 * drawn, so that trouble that shows up late still counts.
 */
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include "testing/TestPaths.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"
#include "tools/screens/ScreenCatalog.h"

namespace parlora::ui {
namespace {

using screens::QmlScene;

// Each QML type of the module, placed alone in a window with the data it needs. A type that is
// added without an entry here fails EveryQmlFileIsCovered.
struct TypeCase {
    // Has to equal the file name without ".qml", because the coverage test compares the two; it
    // also labels the failures. It need not be unique: QuitQuestion stands in the table twice,
    // once asking and once waiting, and both entries are loaded.
    QString type;
    // Pasted as it stands into the body of a Window, so it can use the ids window and detailModel,
    // and "anchors.fill: parent" fills that window. Its braces must balance, or the closing brace
    // added after it ends the wrong object. Inside the raw strings a backslash reaches QML
    // unchanged, as in the livePreview of ProcessingBanner, and a closing parenthesis followed
    // directly by a double quote would end the C++ string early.
    QString qml; // the window's content
};

// The table is built on the first call, not at program start, and both tests that use it share the
// one copy. It is const, so a test cannot change what the other one sees.
const std::vector<TypeCase>& typeCases()
{
    // The C++ compiler does not look into these strings: a renamed property, enum value or model
    // role shows only when the entry is loaded. Entries that need a meeting ask the meetings model
    // for its ID by row and role, with 257 as the role number; a change of the model's roles or of
    // the order of the fixture meetings has to be carried into them. AgentOverlayView takes row 0,
    // MeetingDetailView row 1. Types without a size of their own get a width, a height or anchors
    // here, so that there is something to draw.
    static const std::vector<TypeCase> cases = {
        {QStringLiteral("SectionLabel"), QStringLiteral(R"(SectionLabel { text: "Zuletzt" })")},
        {QStringLiteral("GlassCard"), QStringLiteral(R"(GlassCard { Text { text: "Inhalt" } })")},
        {QStringLiteral("MaterialPanel"), QStringLiteral(R"(MaterialPanel { width: 100; height: 40 })")},
        {QStringLiteral("DiagonalGradient"), QStringLiteral(R"(DiagonalGradient { width: 100; height: 40; from: "red"; to: "blue" })")},
        {QStringLiteral("FootRoom"),
         QStringLiteral(R"(Flickable { id: flick; anchors.fill: parent; contentHeight: 900; bottomMargin: foot.room
                                       FootRoom { id: foot; page: flick; wanted: 40 } })")},
        {QStringLiteral("FieldInSight"),
         QStringLiteral(R"(Flickable { id: flick; anchors.fill: parent; contentHeight: 900
                                       TextInput { y: 640; width: 200; focus: true; text: "Frage" }
                                       FieldInSight { page: flick; covered: 80 } })")},
        {QStringLiteral("FocusRing"), QStringLiteral(R"(Rectangle { width: 80; height: 30; radius: 6; focus: true
                                                             FocusRing { targetRadius: 6 } })")},
        {QStringLiteral("QuestionButton"), QStringLiteral(R"(QuestionButton { text: "Warten"; focus: true })")},
        {QStringLiteral("ButtonKeys"), QStringLiteral(R"(Rectangle { width: 80; height: 30; focus: true; Keys.forwardTo: keys
                                                              ButtonKeys { id: keys } })")},
        {QStringLiteral("RootView"),
         QStringLiteral(R"(RootView { anchors.fill: parent; viewModel: window.viewModel; services: window.services })")},
        {QStringLiteral("IconSidebar"), QStringLiteral(R"(IconSidebar { width: 92; height: 600; section: Sections.Search })")},
        {QStringLiteral("SidebarItem"), QStringLiteral(R"(SidebarItem { section: Sections.Decisions; current: Sections.Home })")},
        {QStringLiteral("PlaceholderSection"),
         QStringLiteral(R"(PlaceholderSection { anchors.fill: parent; title: "Audio importieren"; icon: "square.and.arrow.down"; message: "Text" })")},
        {QStringLiteral("CommandPaletteView"), QStringLiteral(R"(CommandPaletteView { viewModel: window.viewModel })")},
        {QStringLiteral("DetectedMeetingPrompt"), QStringLiteral(R"(DetectedMeetingPrompt { appName: "Microsoft Teams" })")},
        {QStringLiteral("MeetingsSection"),
         QStringLiteral(R"(MeetingsSection { anchors.fill: parent; viewModel: window.viewModel; services: window.services })")},
        {QStringLiteral("MeetingListView"),
         QStringLiteral(R"(MeetingListView { anchors.fill: parent; viewModel: window.viewModel; services: window.services })")},
        {QStringLiteral("MeetingRow"),
         QStringLiteral(R"(MeetingRow { width: 260; meetingId: "A"; title: "Sync"; timeText: "09:10"; durationText: "62:05";
                                        participantsText: "3 👥"; tone: "interrupted"; statusNote: "Aufnahme unterbrochen"; selected: true })")},
        {QStringLiteral("MeetingGroupHeader"), QStringLiteral(R"(MeetingGroupHeader { width: 260; title: "Heute"; groupCount: 3; expanded: true })")},
        {QStringLiteral("DetailEmptyState"), QStringLiteral(R"(DetailEmptyState { anchors.fill: parent })")},
        {QStringLiteral("HeroRecordButton"), QStringLiteral(R"(HeroRecordButton { width: 248; viewModel: window.viewModel })")},
        {QStringLiteral("RecordingHeroView"), QStringLiteral(R"(RecordingHeroView { anchors.fill: parent; viewModel: window.viewModel })")},
        {QStringLiteral("HomeView"),
         QStringLiteral(R"(HomeView { anchors.fill: parent; viewModel: window.viewModel; services: window.services })")},
        {QStringLiteral("StatusBubble"),
         QStringLiteral(R"(StatusBubble { width: 300; title: "Transkription"; subtitle: "Base · im RAM"; icon: "waveform"; color: Theme.systemBlue; state_: "ok" })")},
        {QStringLiteral("StatCard"), QStringLiteral(R"(StatCard { width: 300; value: "2.1"; label: "Stunden diese Woche"; systemImage: "calendar" })")},
        {QStringLiteral("FeatureCard"),
         QStringLiteral(R"(FeatureCard { width: 400; icon: "mic.fill"; color: Theme.accent; title: "Lokale Transkription"; detail: "Text" })")},
        {QStringLiteral("OllamaInstallBanner"),
         QStringLiteral(R"(OllamaInstallBanner { width: 600; installer: window.services.installer; home: HomeModel {} })")},
        {QStringLiteral("EventCard"),
         QStringLiteral(R"(EventCard { width: 800; home: HomeModel { services: window.services }
                                       event: ({ title: "Review", startDate: new Date(2025, 2, 14, 10, 0), endDate: new Date(2025, 2, 14, 11, 0),
                                                 attendees: ["A", "B"], conferenceURL: "https://example.org" }) })")},
        {QStringLiteral("CollapsibleSection"),
         QStringLiteral(R"(CollapsibleSection { width: 600; title: "Heute"; count: 1; defaultExpanded: true; storageKey: "homeSection.today";
                                                home: HomeModel { services: window.services } Text { text: "Keine Termine heute." } })")},
        {QStringLiteral("DisclosureReminderView"), QStringLiteral(R"(DisclosureReminderView { services: window.services })")},
        {QStringLiteral("MenuBarView"), QStringLiteral(R"(MenuBarView { viewModel: window.viewModel; services: window.services })")},
        {QStringLiteral("SearchSection"), QStringLiteral(R"(SearchSection { anchors.fill: parent; viewModel: window.viewModel })")},
        {QStringLiteral("LevelMeter"), QStringLiteral(R"(LevelMeter { width: 160; label: "Mic"; level: 0.5; color: Theme.accent })")},
        // The meeting detail screen and its blocks, over the completed fixture meeting.
        {QStringLiteral("MeetingDetailView"),
         QStringLiteral(R"(MeetingDetailView { anchors.fill: parent; viewModel: window.viewModel; services: window.services; meetingID: window.viewModel.meetings.data(window.viewModel.meetings.index(1, 0), 257) })")},
        {QStringLiteral("EditableTitle"), QStringLiteral(R"(EditableTitle { width: 400; title: "Produkt-Sync" })")},
        {QStringLiteral("ExportMenu"), QStringLiteral(R"(ExportMenu { detail: detailModel })")},
        {QStringLiteral("SaveFileDialog"),
         QStringLiteral(R"(SaveFileDialog { detail: detailModel; Component.onCompleted: openFor("markdown") })")},
        {QStringLiteral("PlayerBar"), QStringLiteral(R"(PlayerBar { width: 600; detail: detailModel })")},
        {QStringLiteral("SpeakersPanel"), QStringLiteral(R"(SpeakersPanel { detail: detailModel })")},
        {QStringLiteral("PillLabel"), QStringLiteral(R"(PillLabel { text: "Neu erstellen" })")},
        {QStringLiteral("StatusPill"), QStringLiteral(R"(StatusPill { text: "Fertig"; tone: "done" })")},
        {QStringLiteral("ProcessingBanner"), QStringLiteral(R"(ProcessingBanner { width: 600; stage: ""; livePreview: "{\"tldr\"" })")},
        {QStringLiteral("ArcSpinner"), QStringLiteral(R"(ArcSpinner { size: 16; lineWidth: 2; running: true })")},
        {QStringLiteral("ErrorBanner"), QStringLiteral(R"(ErrorBanner { width: 600; message: "Transkription: kaputt" })")},
        {QStringLiteral("LivePartialsView"), QStringLiteral(R"(LivePartialsView { width: 600 })")},
        {QStringLiteral("SummarySection"), QStringLiteral(R"(SummarySection { width: 700; detail: detailModel })")},
        {QStringLiteral("SectionHeading"), QStringLiteral(R"(SectionHeading { symbol: "sparkles"; tint: "cyan"; title: "Zusammenfassung" })")},
        {QStringLiteral("SpeakingShares"), QStringLiteral(R"(SpeakingShares { width: 500; shares: detailModel.shares })")},
        {QStringLiteral("SummaryPrompt"), QStringLiteral(R"(SummaryPrompt { width: 700; detail: detailModel })")},
        {QStringLiteral("TemplatePicker"), QStringLiteral(R"(TemplatePicker { detail: detailModel; showRegenerate: true })")},
        {QStringLiteral("TranscriptBubble"), QStringLiteral(R"(TranscriptBubble { width: 600; segment: detailModel.rows.count > 0 ? ({ text: "Hallo", displayName: "You", color: "red", timeText: "00:00", isMic: true }) : ({}); isPlaying: true; isHighlighted: true })")},
        {QStringLiteral("SegmentMenu"), QStringLiteral(R"(SegmentMenu { detail: detailModel })")},
        {QStringLiteral("MetaLabel"), QStringLiteral(R"(MetaLabel { symbol: "clock"; text: "62:05" })")},
        {QStringLiteral("HighlightCard"), QStringLiteral(R"(HighlightCard { width: 600; marker: ({ timeText: "02:05 → 03:10", badge: "Bereich", context: [] }) })")},
        {QStringLiteral("TranscriptEmptyState"), QStringLiteral(R"(TranscriptEmptyState { width: 600; hasAudio: true; offersRetry: true })")},
        {QStringLiteral("AgentView"), QStringLiteral(R"(AgentView { width: 600; detail: detailModel })")},
        {QStringLiteral("ChatView"), QStringLiteral(R"(ChatView { width: 600; detail: detailModel })")},
        {QStringLiteral("ChatBubble"), QStringLiteral(R"(ChatBubble { width: 600; text: "Antwort"; isStreaming: true })")},
        {QStringLiteral("SettingsView"), QStringLiteral(R"(SettingsView { services: window.services; compact: true })")},
        {QStringLiteral("SettingsSegmentedPicker"), QStringLiteral(R"(SettingsSegmentedPicker { width: 572; selected: SettingsSection.Ai })")},
        {QStringLiteral("SettingsFormSection"),
         QStringLiteral(R"(SettingsFormSection { width: 500; title: "Start"; SettingsToggle { text: "An"; help: "Hilfe" } })")},
        {QStringLiteral("SettingsToggle"), QStringLiteral(R"(SettingsToggle { width: 400; text: "An"; checked: true })")},
        {QStringLiteral("GeneralSettingsTab"), QStringLiteral(R"(GeneralSettingsTab { anchors.fill: parent; services: window.services })")},
        {QStringLiteral("PrivacySettingsTab"), QStringLiteral(R"(PrivacySettingsTab { anchors.fill: parent; services: window.services })")},
        {QStringLiteral("AISettingsTab"), QStringLiteral(R"(AISettingsTab { anchors.fill: parent; services: window.services })")},
        {QStringLiteral("SettingsTextField"),
         QStringLiteral(R"(SettingsTextField { width: 400; label: "Endpoint"; placeholder: "https://x"; monospaced: true; secret: true })")},
        {QStringLiteral("AzureConfigForm"), QStringLiteral(R"(AzureConfigForm { width: 520; services: window.services })")},
        {QStringLiteral("OllamaModelPicker"), QStringLiteral(R"(OllamaModelPicker { width: 520; services: window.services; isRemote: true })")},
        {QStringLiteral("CapsuleButton"), QStringLiteral(R"(CapsuleButton { text: "Herunterladen"; symbol: "arrow.down.circle.fill" })")},
        {QStringLiteral("ProgressBlock"), QStringLiteral(R"(ProgressBlock { width: 300; value: 0.25; text: "25 % · downloading" })")},
        {QStringLiteral("VoiceEnrollmentView"), QStringLiteral(R"(VoiceEnrollmentView { anchors.fill: parent; services: window.services; skippable: true })")},
        {QStringLiteral("VoiceEnrollmentSheet"), QStringLiteral(R"(VoiceEnrollmentSheet { visible: true; services: window.services })")},
        {QStringLiteral("PrimaryCapsuleButton"), QStringLiteral(R"(PrimaryCapsuleButton { text: "Weiter"; buttonWidth: 200 })")},
        {QStringLiteral("FeatureRow"), QStringLiteral(R"(FeatureRow { width: 480; icon: "sparkles"; tint: Theme.systemOrange; title: "T"; subtitle: "S" })")},
        {QStringLiteral("WelcomeStep"), QStringLiteral(R"(WelcomeStep { anchors.fill: parent })")},
        {QStringLiteral("PermissionCard"),
         QStringLiteral(R"(PermissionCard { width: 520; icon: "mic.fill"; title: "Mikrofon"; subtitle: "S"; granted: false; isLoading: true })")},
        {QStringLiteral("PermissionsStep"), QStringLiteral(R"(PermissionsStep { anchors.fill: parent; services: window.services })")},
        {QStringLiteral("ModelsStep"), QStringLiteral(R"(ModelsStep { anchors.fill: parent; services: window.services })")},
        {QStringLiteral("ReadyStep"), QStringLiteral(R"(ReadyStep { anchors.fill: parent })")},
        {QStringLiteral("OnboardingView"), QStringLiteral(R"(OnboardingView { anchors.fill: parent; services: window.services })")},
        {QStringLiteral("TemplatesView"), QStringLiteral(R"(TemplatesView { anchors.fill: parent; services: window.services })")},
        {QStringLiteral("TemplateSection"), QStringLiteral(R"(TemplateSection { width: 800; title: "Eigene Vorlagen"; emptyText: "Keine" })")},
        {QStringLiteral("TemplateCard"),
         QStringLiteral(R"(TemplateCard { width: 400; template: ({ id: "X", name: "Retro", iconName: "doc.text", systemPrompt: "P",
                                                                  userPromptHint: "", isActive: true, isOverridden: true }) })")},
        {QStringLiteral("TemplateEditor"),
         QStringLiteral(R"(TemplateEditor { isBuiltIn: true; showResetButton: true; template: ({ id: "X", name: "Retro", systemPrompt: "P", userPromptHint: "H" }) })")},
        {QStringLiteral("PanelChrome"), QStringLiteral(R"(PanelChrome { width: 280; height: 130 })")},
        {QStringLiteral("PanelCloseButton"), QStringLiteral(R"(PanelCloseButton {})")},
        {QStringLiteral("MiniMeter"), QStringLiteral(R"(MiniMeter { width: 256; label: "Mic"; level: 0.5; color: Theme.accent })")},
        {QStringLiteral("FloatingRecordingView"),
         QStringLiteral(R"(FloatingRecordingView { viewModel: window.viewModel; capture: window.viewModel.captureService })")},
        {QStringLiteral("FloatingRecordingWindow"),
         QStringLiteral(R"(FloatingRecordingWindow { shown: true; viewModel: window.viewModel; capture: window.viewModel.captureService })")},
        {QStringLiteral("AgentPhaseBadge"), QStringLiteral(R"(AgentPhaseBadge { phase: 2; nextTickAt: new Date(Date.now() + 120000) })")},
        {QStringLiteral("AgentOverlayView"),
         QStringLiteral(R"(AgentOverlayView { viewModel: window.viewModel; meetingID: window.viewModel.meetings.data(window.viewModel.meetings.index(0, 0), 257) })")},
        {QStringLiteral("TrayPanelWindow"), QStringLiteral(R"(TrayPanelWindow { viewModel: window.viewModel; services: window.services })")},
        {QStringLiteral("LastSessionWaitWindow"),
         QStringLiteral(R"(LastSessionWaitWindow { text: "Die letzte Parlora-Sitzung speichert noch ihre Änderungen. Parlora startet, sobald sie damit fertig ist." })")},
        {QStringLiteral("StartFailedWindow"),
         QStringLiteral(R"(StartFailedWindow { text: "Parlora kann nicht starten: An der Stelle seiner Sperrdatei „/run/user/1000/parlora.lock“ steht ein Ordner. Entferne ihn, dann startet Parlora wieder." })")},
        {QStringLiteral("MainWindow"),
         QStringLiteral(R"(MainWindow { viewModel: window.viewModel; services: window.services
                                        app: QtObject { property bool hasOnboarded: true; property bool windowInView; signal meetingRequested(string meetingID)
                                                      property string quitQuestion: ""; property bool quitWaiting: false
                                                      function askBeforeQuit() { return false }
                                                      function waitForDisk() {} function quitAnyway() {} function cancelQuit() {} } })")},
        {QStringLiteral("QuitQuestion"),
         QStringLiteral(R"(QuitQuestion { text: "Der Datenträger hat diese Änderungen noch nicht angenommen: die Einstellungen. Wer jetzt beendet, verliert sie." })")},
        {QStringLiteral("QuitQuestion"),
         QStringLiteral(R"(QuitQuestion { waiting: true; text: "Parlora wird beendet, sobald der Datenträger diese Änderungen angenommen hat: die Einstellungen." })")},
        {QStringLiteral("AgentOverlayWindow"), QStringLiteral(R"(AgentOverlayWindow { shown: true; viewModel: window.viewModel; meetingID: "" })")},
        {QStringLiteral("DashboardHeader"), QStringLiteral(R"(DashboardHeader { title: "Action Items"; subtitle: "Text" })")},
        {QStringLiteral("DashboardSearchField"), QStringLiteral(R"(DashboardSearchField { width: 400; text: "Suche" })")},
        {QStringLiteral("DashboardCard"), QStringLiteral(R"(DashboardCard { width: 400; Text { text: "Inhalt" } })")},
        {QStringLiteral("DashboardScrollBar"),
         QStringLiteral(R"(Item { id: section; anchors.fill: parent
                                   ListView { id: page; width: 300; height: 200; model: 40; delegate: Text { text: index } }
                                   DashboardScrollBar { page: page; section: section } })")},
        {QStringLiteral("ActionItemsDashboard"), QStringLiteral(R"(ActionItemsDashboard { anchors.fill: parent; viewModel: window.viewModel })")},
        {QStringLiteral("DecisionLogView"), QStringLiteral(R"(DecisionLogView { anchors.fill: parent; viewModel: window.viewModel })")},
    };
    // The vector is static, so the reference stays valid after the return and callers can loop
    // over it without a copy.
    return cases;
}

// The comparison runs one way only. A file without an entry fails here; an entry whose file was
// removed or renamed passes and comes to light when the next test tries to load it.
TEST(QmlWarningsTest, EveryQmlFileIsCovered)
{
    // A set, since a type may have several entries and the loop below asks for one name per file.
    QSet<QString> covered;
    for (const TypeCase& c : typeCases())
        covered.insert(c.type);
    // Walks the source folder and not the built module, so a file that was written but not yet
    // added to the module is found too. Subfolders are searched, but just the file name is
    // compared: two files of the same name in different folders would be satisfied by one entry.
    QDirIterator it(QString::fromStdString((testsupport::sourceDir() / "app/ui").string()), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    // Counts the files seen, for the check after the loop.
    int files = 0;
    while (it.hasNext()) {
        // Drops the folder and the last suffix: a path that ends in "RootView.qml" gives
        // "RootView", the form used in the table.
        const QString type = QFileInfo(it.next()).completeBaseName();
        ++files;
        // EXPECT and not ASSERT, so that one run names each file that still lacks an entry.
        EXPECT_TRUE(covered.contains(type)) << type.toStdString() << ".qml is loaded by no case";
    }
    // An iterator over a missing or wrong folder simply yields nothing, and the loop would then
    // pass without having compared a single name.
    EXPECT_GT(files, 0);
}

// Tries each entry of the table by itself. The checks do not end the test, so a broken type is
// reported and the ones after it are still loaded.
TEST(QmlWarningsTest, EachTypeLoadsWithoutWarnings)
{
    for (const TypeCase& c : typeCases()) {
        // A new app with the fixture meetings for each entry, because a snippet may change what it
        // is given; SaveFileDialog, for one, opens itself as soon as it is complete. It is
        // declared before the scene and therefore destroyed after it, which keeps the view model
        // and the services alive as long as QML objects refer to them.
        screens::FixtureApp app(screens::UiFixtures::meetings());
        // Fresh for each entry, so that the warnings read below can be laid to this type and not
        // to the one before.
        QmlScene scene;
        // Puts the snippet into a complete document. For MetaLabel the result is a Window with the
        // two required properties, the detailModel, the size and then the line with MetaLabel,
        // closed by a brace on its own line, which a line comment at the end of a snippet could
        // not swallow. The detailModel is made for every entry, used or not, so a fault in
        // MeetingDetailModel shows up under all types at once. It reads row 1 of the meetings, so
        // the fixture must hold at least two.
        const QString qml = QStringLiteral("import QtQuick\nimport Parlora.Ui\nWindow { id: window\n"
                                           "required property var viewModel\nrequired property var services\n"
                                           "MeetingDetailModel { id: detailModel; viewModel: window.viewModel; services: window.services; meetingID: window.viewModel.meetings.data(window.viewModel.meetings.index(1, 0), 257) }\n"
                                           "width: 1000; height: 700\n") +
                            c.qml + QStringLiteral("\n}\n");
        // The root properties have to supply viewModel and services, since both are declared
        // required and QML refuses to create the window without them.
        EXPECT_TRUE(scene.load(qml, app.rootProperties())) << c.type.toStdString();
        // The picture is not looked at. Drawing comes before the warnings are read, so that those
        // raised by it are counted for this type.
        scene.grab();
        // An entry that loaded can still fail here, for instance on a binding that reads a
        // property of an undefined value: QML reports that as a warning and goes on.
        EXPECT_TRUE(scene.warnings().isEmpty()) << c.type.toStdString() << ": " << scene.warnings().join('\n').toStdString();
    }
}

// Takes each state of the catalog through the same order: prepare its data, load it, act on it,
// let it settle, draw it, and then read the warnings. A state added to the catalog is covered
// without a change here.
TEST(QmlWarningsTest, EveryScreenStateLoadsAndDrawsWithoutWarnings)
{
    for (const screens::ScreenState& state : screens::screenCatalog()) {
        // Goes to prepare and later to act, so the two can share what they need. Declared before
        // the scene, it is destroyed after it, and what prepare leaves in it outlives the QML that
        // may still point there.
        screens::KeepAlive keepAlive;
        QmlScene scene;
        // A state may come without a prepare step; calling an empty function would throw, so it is
        // asked for first. Such a state gets an empty map, and its QML then has to do without
        // required root properties. The step runs before the load because its result is handed to
        // it.
        const QVariantMap properties = state.prepare ? state.prepare(keepAlive) : QVariantMap{};
        // ASSERT here, unlike in the test above: act would otherwise work on a scene that was not
        // loaded. The price is that one broken state ends the test and the states after it are not
        // tried. The warnings go into the message since they tell why the load failed.
        ASSERT_TRUE(scene.load(state.qml, properties)) << state.name.toStdString() << ": "
                                                       << scene.warnings().join('\n').toStdString();
        // Optional as well. It needs the loaded scene, and it comes before the settling and the
        // grab so that the picture is of the state it leads to.
        if (state.act)
            state.act(scene, keepAlive);
        // Stands between act and the grab so that what act or the load set off has a chance to
        // take effect first. Without it a warning from such late work could go unnoticed.
        scene.settle(30);
        // Here the picture itself counts too: a null image means that nothing was drawn at all.
        // The content is not compared, so an image that is merely blank passes.
        EXPECT_FALSE(scene.grab().isNull());
        // Read once, at the end, so a single check covers the load, the action and the drawing. It
        // does not stop the loop, and the next state is still tried.
        EXPECT_TRUE(scene.warnings().isEmpty()) << state.name.toStdString() << ": "
                                                << scene.warnings().join('\n').toStdString();
    }
}

} // namespace
} // namespace parlora::ui
