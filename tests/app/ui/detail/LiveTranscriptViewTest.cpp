#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "platform/defaults/UserDefaults.h"
#include "tools/screens/DetailScreens.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// The live transcript's line items as the window holds them now.
std::vector<QQuickItem*> lineItems(QObject* repeater)
{
    std::vector<QQuickItem*> items;
    const int count = repeater->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(repeater, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
        items.push_back(item);
    }
    return items;
}

// Each chunk of a recording adds its lines to the window; the lines already shown keep their items
// (and with them their laid-out text), however long the recording has run.
TEST(LiveTranscriptViewTest, ANewChunkAddsItsLinesAndKeepsTheLinesShown)
{
    auto said = std::make_shared<int>(0);
    FixtureApp app(UiFixtures::meetings(), std::string(), false, FixtureApp::withScriptedLiveTranscript(said));
    app.services().defaults().set("disableDisclosureReminder", true);
    app.viewModel().startRecordingTitled(QStringLiteral("Live"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.viewModel().isRecording(); }, 5000));
    QVariantMap properties = app.rootProperties();
    properties["meetingID"] = QString::fromStdString(app.viewModel().currentMeetingID()->uuidString());
    QmlScene scene;
    ASSERT_TRUE(scene.load(QString::fromUtf8(screens::detailWindowQml), properties));
    scene.settle(60);
    QObject* repeater = scene.find(QStringLiteral("liveLines"));
    ASSERT_NE(repeater, nullptr);

    ASSERT_TRUE(app.hearLiveChunk());
    scene.settle(40);
    std::vector<QPointer<QQuickItem>> shown;
    for (QQuickItem* item : lineItems(repeater))
        shown.emplace_back(item);
    ASSERT_EQ(shown.size(), 3u);

    for (int chunk = 0; chunk < 3; ++chunk) {
        ASSERT_TRUE(app.hearLiveChunk()) << "chunk " << chunk;
        scene.settle(40);
        scene.grab();
    }
    const std::vector<QQuickItem*> now = lineItems(repeater);
    ASSERT_EQ(now.size(), 12u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        ASSERT_FALSE(shown[i].isNull()) << "line " << i << " was made again";
        EXPECT_EQ(now[i], shown[i].data()) << "line " << i;
    }
    app.viewModel().stopRecording();
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

} // namespace
} // namespace parlora::ui
