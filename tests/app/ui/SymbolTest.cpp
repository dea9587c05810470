/*
 * Keeps the symbol names used by the screens and the shipped icons in step. One test validates the
 * SVG files, another scans the QML and C++ sources for names and asks Symbol for an icon for each,
 * and the rest render a symbol and check its implicit size. The scan reads the source tree at run
 * time, so that tree must be present where the tests run.
 */
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSvgRenderer>

#include <gtest/gtest.h>

#include "app/ui/kit/Symbol.h"
#include "testing/TestPaths.h"
#include "tools/screens/QmlScene.h"

namespace parlora::ui {
namespace {

using screens::QmlScene;

// Every symbol name our screens write down: the values given to symbol-like properties in QML,
// and every dotted lower-case literal ("house.fill") anywhere in the screens' QML and C++.
QSet<QString> symbolNamesInSources()
{
    // Catches a literal that directly follows the colon, dotted or not. A name inside an
    // expression, such as a conditional, is found only by the second pattern, and only if it has a
    // dot.
    static const QRegularExpression property(
        QStringLiteral(R"re(\b(?:name|icon|symbol|symbolName|systemImage)\s*:\s*"([^"]+)")re"));
    // Needs at least one dot and no capitals, so "Parlora.Ui" is left out. Any other quoted text
    // of this shape, such as "main.qml" or "1.5", counts as a symbol name and will be asked for an
    // icon.
    static const QRegularExpression dotted(QStringLiteral(R"re("([a-z0-9]+(?:\.[a-z0-9]+)+)")re"));
    QSet<QString> names;
    QDirIterator it(QString::fromStdString((testsupport::sourceDir() / "app/ui").string()), {QStringLiteral("*.qml"), QStringLiteral("*.cpp")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(file.readAll());
        if (path.endsWith(QStringLiteral(".qml"))) {
            for (auto m = property.globalMatch(text); m.hasNext();)
                names.insert(m.next().captured(1));
        }
        for (auto m = dotted.globalMatch(text); m.hasNext();)
            names.insert(m.next().captured(1));
    }
    return names;
}

TEST(SymbolTest, EveryShippedIconIsAValidSquareSvg)
{
    const QStringList shipped = Symbol::shippedNames();
    // Without a minimum, an empty list would let the loop below pass without checking anything.
    ASSERT_GE(shipped.size(), 20);
    for (const QString& name : shipped) {
        QSvgRenderer renderer(Symbol::iconPath(name));
        EXPECT_TRUE(renderer.isValid()) << name.toStdString();
        EXPECT_EQ(renderer.viewBoxF(), QRectF(0, 0, 24, 24)) << name.toStdString();
    }
}

TEST(SymbolTest, EverySymbolNameOfTheScreensHasAnIcon)
{
    const QSet<QString> names = symbolNamesInSources();
    // Unreadable files are skipped silently and a wrong path yields no files, so one known name
    // proves that the scan really read the sources.
    ASSERT_TRUE(names.contains(QStringLiteral("house.fill"))) << "the scan found no symbol names";
    for (const QString& name : names)
        EXPECT_TRUE(Symbol::hasIcon(name)) << "no icon for the symbol \"" << name.toStdString() << "\"";
}

TEST(SymbolTest, DrawsTheIconInItsColourAndWarnsAboutAMissingOne)
{
    QmlScene scene;
    ASSERT_TRUE(scene.load(QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    width: 60; height: 60; color: "black"
    Symbol { x: 0; y: 0; width: 48; height: 48; name: "stop.fill"; color: "#ff0000" }
}
)")));
    const QImage image = scene.grab();
    EXPECT_EQ(QColor(image.pixel(24, 24)), QColor(255, 0, 0)); // inside the square
    EXPECT_EQ(QColor(image.pixel(2, 2)), QColor(0, 0, 0));     // outside it
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();

    // A second scene keeps its warnings apart from the first. A missing icon is only a warning:
    // the window still has to load.
    QmlScene missing;
    ASSERT_TRUE(missing.load(QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window { Symbol { name: "no.such.symbol" } }
)")));
    // Must stop the test on a mismatch, because first() below needs a list that is not empty.
    ASSERT_EQ(missing.warnings().size(), 1);
    EXPECT_TRUE(missing.warnings().first().contains(QStringLiteral("no icon for the symbol \"no.such.symbol\"")))
        << missing.warnings().first().toStdString();
}

TEST(SymbolTest, SizeFollowsThePointSizeOfItsText)
{
    Symbol symbol;
    symbol.setSize(20);
    EXPECT_EQ(symbol.implicitWidth(), 24);
    EXPECT_EQ(symbol.implicitHeight(), 24);
}

} // namespace
} // namespace parlora::ui
