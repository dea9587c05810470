/*
 * Drives the templates screen with simulated mouse and key input and checks both the items on show
 * and what reached the user defaults. Every test starts with a new fixture app whose root
 * properties feed a QML scene; the helpers then find items by object name, act on them and let the
 * scene settle before the next lookup. Items are looked up afresh after each step, because saving,
 * resetting and cancelling change which items exist and what they are called.
 */
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "app/model/PromptTemplate.h"
#include "app/shell/AppServices.h"
#include "platform/defaults/UserDefaults.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;

const QString templatesWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 1000; height: 900
    color: Theme.windowBackground
    TemplatesView { objectName: "templates"; anchors.fill: parent; services: window.services }
}
)");

// Any QML warning raised by the end of a test fails it in TearDown, even if all its own checks
// passed.
class TemplatesViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The app comes first because the scene's required properties are taken from it. A failed
        // load is fatal here, so the test body does not run against an empty scene.
        app = std::make_unique<FixtureApp>(screens::UiFixtures::meetings());
        ASSERT_TRUE(scene.load(templatesWindow, app->rootProperties())) << scene.warnings().join('\n').toStdString();
        scene.settle(30);
    }
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    // Gives null when the name is unknown and also when the object found is not a visual item.
    // Callers that dereference the result directly rely on the item being there.
    QQuickItem* item(const QString& name) const { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // A failed ASSERT returns from this helper only; the calling test records the failure and
    // carries on.
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        ASSERT_TRUE(target->isVisible()) << name.toStdString();
        // The click needs window coordinates, so the item's own centre is mapped first: a 100 by
        // 40 item placed at (20, 10) is clicked at (70, 30).
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(30);
    }
    // Selects all of a field's text and types over it.
    void replaceText(const QString& field, const QString& text)
    {
        // The click gives the field the keyboard focus. Deleting the selection explicitly means
        // that an empty `text` leaves the field empty instead of unchanged.
        click(field);
        QTest::keyClick(scene.window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(scene.window(), Qt::Key_Backspace);
        scene.type(text);
        scene.settle(20);
    }
    // Call this only while the editor sheet is open, since the button does not exist otherwise.
    bool saveEnabled() const { return item(QStringLiteral("templateSave"))->isEnabled(); }
    platform::UserDefaults& defaults() { return app->services().defaults(); }

    // Members are destroyed in reverse order, so the scene goes before the app whose properties it
    // was loaded with.
    std::unique_ptr<FixtureApp> app;
    QmlScene scene;
};

TEST_F(TemplatesViewTest, EditingABuiltInStoresAnOverrideAndTheCardFollows)
{
    click(QStringLiteral("edit-Daily Standup"));
    ASSERT_NE(item(QStringLiteral("templateSave")), nullptr);
    EXPECT_FALSE(item(QStringLiteral("templateRemove"))->isVisible()) << "no override yet, nothing to reset";

    replaceText(QStringLiteral("templateName"), QString());
    EXPECT_FALSE(saveEnabled());
    replaceText(QStringLiteral("templateName"), QStringLiteral("   "));
    EXPECT_TRUE(saveEnabled()) << "nothing is trimmed";
    replaceText(QStringLiteral("templateName"), QStringLiteral("Morgenrunde"));
    EXPECT_TRUE(saveEnabled());
    click(QStringLiteral("templateSave"));

    EXPECT_EQ(item(QStringLiteral("templateSave")), nullptr) << "the sheet stayed open";
    const auto overrides = PromptTemplate::loadOverrides(defaults());
    // Index 1 has to be the built-in whose card was edited above; reordering the built-ins breaks
    // this test.
    const PromptTemplate& standup = PromptTemplate::builtIns()[1];
    ASSERT_EQ(overrides.count(standup.id.uuidString()), 1u);
    EXPECT_EQ(overrides.at(standup.id.uuidString()).name, "Morgenrunde");
    // The override holds the unedited prompt too, not just the changed name.
    EXPECT_EQ(overrides.at(standup.id.uuidString()).systemPrompt, standup.systemPrompt);
    ASSERT_NE(item(QStringLiteral("templateCard-Morgenrunde")), nullptr);

    // Reset brings the factory template back.
    click(QStringLiteral("edit-Morgenrunde"));
    EXPECT_TRUE(item(QStringLiteral("templateRemove"))->isVisible());
    click(QStringLiteral("templateRemove"));
    EXPECT_TRUE(PromptTemplate::loadOverrides(defaults()).empty());
    EXPECT_NE(item(QStringLiteral("templateCard-Daily Standup")), nullptr);
}

TEST_F(TemplatesViewTest, ANewTemplateNeedsAPromptAndCancelStoresNothing)
{
    EXPECT_TRUE(item(QStringLiteral("emptyTemplates"))->isVisible());
    click(QStringLiteral("newTemplate"));
    EXPECT_FALSE(saveEnabled());
    // A new template is titled as one and has nothing to delete yet.
    EXPECT_EQ(item(QStringLiteral("templateEditorTitle"))->property("text").toString(), "Neue Vorlage");
    EXPECT_FALSE(item(QStringLiteral("templateRemove"))->isVisible());
    click(QStringLiteral("templateCancel"));
    EXPECT_TRUE(PromptTemplate::loadCustomTemplates(defaults()).empty());

    click(QStringLiteral("newTemplate"));
    // Only the prompt is typed. The name checked below is the one the editor supplies by itself.
    replaceText(QStringLiteral("templatePrompt"), QStringLiteral("Nur Entscheidungen."));
    EXPECT_TRUE(saveEnabled());
    click(QStringLiteral("templateSave"));
    const auto customs = PromptTemplate::loadCustomTemplates(defaults());
    ASSERT_EQ(customs.size(), 1u);
    EXPECT_EQ(customs[0].name, "Neue Vorlage");
    EXPECT_EQ(customs[0].systemPrompt, "Nur Entscheidungen.");
    EXPECT_FALSE(item(QStringLiteral("emptyTemplates"))->isVisible());

    click(QStringLiteral("activate-Neue Vorlage"));
    EXPECT_EQ(defaults().string(PromptTemplate::activeKey), customs[0].id.uuidString());
    EXPECT_EQ(PromptTemplate::active(defaults()).id, customs[0].id);
}

} // namespace
} // namespace parlora::ui
