#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/kit/WindowFit.h"
#include "tools/screens/QmlScene.h"

namespace parlora::ui {
namespace {

// The room of a screen as Qt gives it (logical pixels: a screen of 1920 × 1080 at a scale of 2 is
// one of 960 × 540), the frame of an openbox-like window manager around a window, and what fits.
TEST(WindowFitTest, AWindowGetsTheSizeItAsksForWhereItFitsAndTheRoomLessItsFrameWhereNot)
{
    const QMargins frame(1, 24, 1, 6);
    struct Case {
        const char* name;
        QSize wanted;
        QRect available;
        QMargins frame;
        QSize fitted;
    };
    const Case cases[] = {
        {"main window on 1920 × 1080", QSize(1200, 760), QRect(0, 0, 1920, 1080), frame, QSize(1200, 760)},
        {"main window on 1024 × 600", QSize(1200, 760), QRect(0, 0, 1024, 600), frame, QSize(1022, 570)},
        {"its minimum on 1024 × 600", QSize(980, 660), QRect(0, 0, 1024, 600), frame, QSize(980, 570)},
        {"main window at 2× on 1920 × 1080", QSize(1200, 760), QRect(0, 0, 960, 540), QMargins(1, 12, 1, 3),
         QSize(958, 525)},
        {"a bottom panel of 32 on 1024 × 600", QSize(1200, 760), QRect(0, 0, 1024, 568), frame, QSize(1022, 538)},
        {"a top panel of 28 and a left dock of 48", QSize(1200, 760), QRect(48, 28, 976, 572), frame, QSize(974, 542)},
        {"the voice sheet on 1920 × 1080", QSize(640, 560), QRect(0, 0, 1920, 1080), frame, QSize(640, 560)},
        // The sheet's frame and the panel are the difference to its own size.
        {"the voice sheet on 1024 × 600 with a panel", QSize(640, 560), QRect(0, 0, 1024, 568), frame, QSize(640, 538)},
        {"the voice sheet at 2× on 1024 × 600", QSize(640, 560), QRect(0, 0, 512, 300), QMargins(1, 12, 1, 3),
         QSize(510, 285)},
        {"a frameless panel fits the room itself", QSize(340, 380), QRect(0, 0, 512, 284), QMargins(), QSize(340, 284)},
        {"no minimum stays none", QSize(0, 0), QRect(0, 0, 1024, 600), frame, QSize(0, 0)},
        {"a frame larger than the room leaves a pixel", QSize(640, 560), QRect(0, 0, 20, 20), QMargins(15, 15, 15, 15),
         QSize(1, 1)},
        {"a second screen to the left", QSize(1200, 760), QRect(-1280, 0, 1280, 1024), frame, QSize(1200, 760)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QSize fitted = WindowFit::fitted(c.wanted, c.available, c.frame);
        EXPECT_EQ(fitted, c.fitted) << fitted.width() << " × " << fitted.height();
        if (!fitted.isEmpty() && c.available.width() > c.frame.left() + c.frame.right()) {
            EXPECT_TRUE(c.available.contains(QRect(c.available.topLeft() + QPoint(c.frame.left(), c.frame.top()), fitted)
                                                 .marginsAdded(c.frame)));
        }
    }
}

// A window the window manager placed partly outside the room (under a panel, past the screen's
// edge) is moved in as little as it takes, frame and all; one larger than the room keeps its title
// bar in sight.
TEST(WindowFitTest, AWindowOutsideTheRoomIsMovedInFrameAndAll)
{
    const QMargins frame(1, 24, 1, 6);
    const QRect room(0, 0, 1024, 568);
    struct Case {
        const char* name;
        QRect geometry;
        QPoint kept;
    };
    const Case cases[] = {
        {"inside stays", QRect(100, 50, 640, 480), QPoint(100, 50)},
        {"its foot under the bottom panel", QRect(192, 40, 640, 538), QPoint(192, 24)},
        {"its title bar above the screen", QRect(100, 10, 640, 480), QPoint(100, 24)},
        {"past the right edge", QRect(600, 50, 640, 480), QPoint(1024 - 641, 50)},
        {"past the left edge", QRect(-30, 50, 640, 480), QPoint(1, 50)},
        {"larger than the room keeps its top left", QRect(50, 60, 1200, 760), QPoint(1, 24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint kept = WindowFit::keptInside(c.geometry, room, frame);
        EXPECT_EQ(kept, c.kept) << kept.x() << "," << kept.y();
    }
    // Beside a left dock and under a top panel.
    EXPECT_EQ(WindowFit::keptInside(QRect(10, 5, 400, 300), QRect(48, 28, 976, 572), frame), QPoint(49, 52));
}

// Offscreen (no window manager), a window's own size stays where the screen has room for it, and
// the screen's room bounds it, frame included, where not; its minimum too.
TEST(WindowFitTest, AWindowInQmlComesUpFittedToItsScreen)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        QSize wanted;
        QSize minimum;
    };
    const Case cases[] = {
        {"smaller than the screen", QSize(320, 240), QSize(200, 100)},
        {"larger than the screen", available.size() + QSize(400, 160), available.size() + QSize(180, 60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screens::QmlScene scene;
        const QString source = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    WindowFit { window: window; width: %1; height: %2; minimumWidth: %3; minimumHeight: %4 }
})").arg(c.wanted.width()).arg(c.wanted.height()).arg(c.minimum.width()).arg(c.minimum.height());
        ASSERT_TRUE(scene.load(source, {})) << scene.warnings().join('\n').toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.window()));
        // The offscreen platform draws a frame of its own around the window.
        const QMargins frame = scene.window()->frameMargins();
        const QSize room = available.marginsRemoved(frame).size();
        EXPECT_EQ(scene.window()->size(), c.wanted.boundedTo(room));
        EXPECT_EQ(scene.window()->minimumSize(), c.minimum.boundedTo(room));
        EXPECT_TRUE(available.contains(scene.window()->frameGeometry()));
        EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
    }
}

} // namespace
} // namespace parlora::ui
