#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include "tools/screens/QmlScene.h"
#include "tools/screens/ScreenCatalog.h"

namespace parlora::ui {
namespace {

using screens::QmlScene;

// Each QML type of the module, placed alone in a window with the data it needs. A type that is
// added without an entry here fails EveryQmlFileIsCovered.
struct TypeCase {
    QString type;
    QString qml; // the window's content
};

const std::vector<TypeCase>& typeCases()
{
    static const std::vector<TypeCase> cases = {
        {QStringLiteral("SectionLabel"), QStringLiteral(R"(SectionLabel { text: "Zuletzt" })")},
        {QStringLiteral("GlassCard"), QStringLiteral(R"(GlassCard { Text { text: "Inhalt" } })")},
        {QStringLiteral("MaterialPanel"), QStringLiteral(R"(MaterialPanel { width: 100; height: 40 })")},
    };
    return cases;
}

TEST(QmlWarningsTest, EveryQmlFileIsCovered)
{
    QSet<QString> covered;
    for (const TypeCase& c : typeCases())
        covered.insert(c.type);
    QDirIterator it(QStringLiteral(PARLORA_SOURCE_DIR "/app/ui"), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        const QString type = QFileInfo(it.next()).completeBaseName();
        ++files;
        EXPECT_TRUE(covered.contains(type)) << type.toStdString() << ".qml is loaded by no case";
    }
    EXPECT_GT(files, 0);
}

TEST(QmlWarningsTest, EachTypeLoadsWithoutWarnings)
{
    for (const TypeCase& c : typeCases()) {
        QmlScene scene;
        const QString qml = QStringLiteral("import QtQuick\nimport Parlora.Ui\nWindow { width: 400; height: 300\n") + c.qml +
                            QStringLiteral("\n}\n");
        EXPECT_TRUE(scene.load(qml)) << c.type.toStdString();
        scene.grab();
        EXPECT_TRUE(scene.warnings().isEmpty()) << c.type.toStdString() << ": " << scene.warnings().join('\n').toStdString();
    }
}

TEST(QmlWarningsTest, EveryScreenStateLoadsAndDrawsWithoutWarnings)
{
    for (const screens::ScreenState& state : screens::screenCatalog()) {
        std::vector<std::unique_ptr<QObject>> keepAlive;
        QmlScene scene;
        const QVariantMap properties = state.prepare ? state.prepare(keepAlive) : QVariantMap{};
        ASSERT_TRUE(scene.load(state.qml, properties)) << state.name.toStdString() << ": "
                                                       << scene.warnings().join('\n').toStdString();
        if (state.act)
            state.act(scene);
        scene.settle(30);
        EXPECT_FALSE(scene.grab().isNull());
        EXPECT_TRUE(scene.warnings().isEmpty()) << state.name.toStdString() << ": "
                                                << scene.warnings().join('\n').toStdString();
    }
}

} // namespace
} // namespace parlora::ui
