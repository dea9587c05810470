// Writes one PNG per screen and state, drawn from the fixtures at a fixed clock, locale and time
// zone:  parlora_screens <output folder> [name filter]
#include <QDir>
#include <QGuiApplication>

#include <cstdio>

#include "tools/screens/QmlScene.h"
#include "tools/screens/ScreenCatalog.h"
#include "tools/screens/UiFixtures.h"

using namespace parlora::screens;

// Exits with 2 on missing arguments, and with 1 if the folder cannot be made or anything failed. A
// failing state is counted and the run goes on.
int main(int argc, char** argv)
{
    UiFixtures::setUpProcess();
    QGuiApplication app(argc, argv);
    // Checked after the application exists, because QGuiApplication removes the options it
    // recognises from argc and argv.
    if (argc < 2) {
        std::fprintf(stderr, "usage: parlora_screens <output folder> [name filter]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    int failures = 0;
    for (const ScreenState& state : screenCatalog()) {
        // A case-sensitive substring match; an empty filter lets every state through.
        if (!filter.isEmpty() && !state.name.contains(filter))
            continue;
        // Declared before the scene and so destroyed after it: what prepare() stores here outlives
        // the scene using it.
        KeepAlive keepAlive;
        QmlScene scene;
        const QVariantMap properties = state.prepare ? state.prepare(keepAlive) : QVariantMap{};
        if (!scene.load(state.qml, properties)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(state.name), qPrintable(scene.warnings().join('\n')));
            ++failures;
            continue;
        }
        if (state.act)
            state.act(scene, keepAlive);
        // Settling comes after act(), so its effects can reach the image.
        scene.settle(150);
        const QString file = QDir(folder).filePath(state.name + QStringLiteral(".png"));
        if (!scene.grab().save(file)) {
            std::fprintf(stderr, "%s: cannot write %s\n", qPrintable(state.name), qPrintable(file));
            ++failures;
        }
        // Each warning counts as a failure even when the image was saved.
        for (const QString& warning : scene.warnings()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(state.name), qPrintable(warning));
            ++failures;
        }
        std::printf("%s\n", qPrintable(file));
    }
    return failures == 0 ? 0 : 1;
}
