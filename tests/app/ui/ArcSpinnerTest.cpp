#include <QDirIterator>
#include <QFile>
#include <QQuickItem>

#include <gtest/gtest.h>

#include "app/ui/kit/Theme.h"
#include "testing/TestPaths.h"
#include "tests/app/ui/SpinnerFrames.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::QmlScene;

// The part of a grab of the window that `item` covers.
QRectF areaOf(const QQuickItem& item) { return item.mapRectToScene(QRectF(0, 0, item.width(), item.height())); }

// The screens show that work goes on with the kit's spinner only: the style's busy indicator is drawn
// in the palette's dark, which the dark panels swallow.
TEST(ArcSpinnerTest, NoScreenUsesTheStylesBusyIndicator)
{
    QDirIterator it(QString::fromStdString((testsupport::sourceDir() / "app/ui").string()), {QStringLiteral("*.qml")},
                    QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        ++files;
        EXPECT_FALSE(QString::fromUtf8(file.readAll()).contains(QStringLiteral("BusyIndicator")))
            << file.fileName().toStdString();
    }
    EXPECT_GT(files, 0);
}

// Where a screen shows its spinner, it is drawn in the accent colour and turns: two frames half a
// second apart (or more, should the first come after a whole turn) differ where it stands.
TEST(ArcSpinnerTest, TheSpinnerIsDrawnAndTurnsWhereverAScreenShowsIt)
{
    struct Case {
        const char* screen;
        const char* qml;
        const char* spinner;
    };
    const Case cases[] = {
        {"a permission being asked for",
         R"(PermissionCard { width: 520; cardName: "mic"; icon: "mic.fill"; title: "Mikrofon"; subtitle: "S"; granted: false; isLoading: true })",
         "mic-spinner"},
        {"the server install unpacking",
         R"(OllamaInstallBanner { width: 600; home: HomeModel {}
                installer: QtObject { property int phaseKind: 2; property real progress: 1; property string reason: "";
                                      property string message: ""; property real receivedBytes: -1 } })",
         "installBusy"},
        {"the kit's spinner on its own", R"(ArcSpinner { objectName: "spinner"; size: 16; lineWidth: 2; running: true })", "spinner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        screens::FixtureApp app(screens::UiFixtures::meetings());
        QmlScene scene;
        const QString qml = QStringLiteral("import QtQuick\nimport Parlora.Ui\nWindow { id: window\n"
                                           "required property var viewModel\nrequired property var services\n"
                                           "width: 700; height: 300; color: Theme.windowBackground\n") +
                            QString::fromUtf8(c.qml) + QStringLiteral("\n}\n");
        ASSERT_TRUE(scene.load(qml, app.rootProperties())) << scene.warnings().join('\n').toStdString();
        scene.settle(30);
        auto* spinner = qobject_cast<QQuickItem*>(scene.find(QString::fromUtf8(c.spinner)));
        ASSERT_NE(spinner, nullptr);
        ASSERT_TRUE(spinner->isVisible());
        EXPECT_GE(spinner->width(), 12);

        const QImage first = spinnerframes::part(scene.grab(), areaOf(*spinner));
        EXPECT_GT(spinnerframes::pixelsOf(first, Theme().accent()), 4) << "not drawn";
        const QImage later = spinnerframes::laterFrame(scene, areaOf(*spinner), first);
        EXPECT_NE(later, first) << "it stands still";
        EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
    }
}

} // namespace
} // namespace parlora::ui
