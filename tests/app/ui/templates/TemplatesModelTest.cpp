/*
 * Checks how the template list is read from and written to a settings store, and how a template's
 * name picks its icon. Each fixture test drives a model over a store in its own temporary
 * directory, then compares what the model lists with what the store holds when read directly.
 * Built-in templates are changed through overrides laid over a fixed factory list, while own
 * templates are stored as entries of their own; the leading bool of the save and remove calls
 * chooses between the two. The id ties an edited map to its stored entry, so it has to stay the
 * same from creation to deletion.
 */
#include <gtest/gtest.h>

#include "app/model/PromptTemplate.h"
#include "app/ui/templates/TemplatesModel.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"

namespace parlora::ui {
namespace {

// Packs a template into the string-keyed map that saveTemplate takes, with the id as its UUID
// text.
QVariantMap edited(const PromptTemplate& t)
{
    return {{QStringLiteral("id"), QString::fromStdString(t.id.uuidString())},
            {QStringLiteral("name"), QString::fromStdString(t.name)},
            {QStringLiteral("systemPrompt"), QString::fromStdString(t.systemPrompt)},
            {QStringLiteral("userPromptHint"), QString::fromStdString(t.userPromptHint)}};
}

class TemplatesModelTest : public ::testing::Test {
protected:
    // Declared before the store whose path lies in it: members are built in this order and
    // destroyed in reverse, so the directory outlives the store.
    testsupport::TempDir dir;
    platform::UserDefaults defaults{dir.path() / "defaults.json"};
    const std::vector<PromptTemplate>& factory = PromptTemplate::builtIns();
};

TEST(TemplateIcons, FirstMatchingRuleOnTheCurrentName)
{
    // Matching ignores case, and the order of the rules decides, not the order of words: "SALES
    // nach dem STANDUP" names sales first but gets the standup icon. A name that no rule matches,
    // the empty one included, falls back to "doc.text".
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("Standard"), QStringLiteral("sparkles")},
        {QStringLiteral("Daily Standup"), QStringLiteral("calendar.badge.clock")},
        {QStringLiteral("Sales Call"), QStringLiteral("chart.line.uptrend.xyaxis")},
        {QStringLiteral("1:1 Mitarbeitergespräch"), QStringLiteral("person.2")},
        {QStringLiteral("Brainstorm"), QStringLiteral("lightbulb.fill")},
        {QStringLiteral("SALES nach dem STANDUP"), QStringLiteral("calendar.badge.clock")},
        {QStringLiteral("Morgenrunde"), QStringLiteral("doc.text")},
        {QStringLiteral(""), QStringLiteral("doc.text")},
    };
    for (const auto& [name, icon] : cases)
        EXPECT_EQ(TemplatesModel::iconName(name), icon) << name.toStdString();
}

TEST_F(TemplatesModelTest, SavingABuiltInUnchangedStoresAnOverrideThatResetRemoves)
{
    TemplatesModel model(defaults);
    const PromptTemplate standup = factory[1];
    EXPECT_FALSE(model.isOverridden(QString::fromStdString(standup.id.uuidString())));

    // Saving counts as overriding even when the content equals the factory's, so isOverridden
    // tells whether an entry is stored, not whether the texts differ.
    model.saveTemplate(true, edited(standup));
    EXPECT_TRUE(model.isOverridden(QString::fromStdString(standup.id.uuidString())));
    EXPECT_TRUE(model.builtInsList()[1].toMap().value(QStringLiteral("isOverridden")).toBool());
    EXPECT_EQ(PromptTemplate::loadOverrides(defaults).at(standup.id.uuidString()), standup);

    PromptTemplate renamed = standup;
    renamed.name = "Morgenrunde";
    model.saveTemplate(true, edited(renamed));
    // The override takes the place of its built-in: still five entries, with the renamed one at
    // index 1. Its icon follows the new name, which matches no rule.
    ASSERT_EQ(model.builtIns().size(), 5u);
    EXPECT_EQ(model.builtIns()[1], renamed);
    EXPECT_EQ(model.builtInsList()[1].toMap().value(QStringLiteral("iconName")).toString(), QStringLiteral("doc.text"));

    // For a built-in, removing drops only the override, and the factory text shows again at the
    // same index.
    model.removeTemplate(true, QString::fromStdString(standup.id.uuidString()));
    EXPECT_EQ(model.builtIns()[1], standup);
    EXPECT_FALSE(model.isOverridden(QString::fromStdString(standup.id.uuidString())));
}

TEST_F(TemplatesModelTest, OwnTemplatesAreAddedEditedAndDeletedInTheStore)
{
    TemplatesModel model(defaults);
    EXPECT_TRUE(model.customs().empty());
    // newTemplate only hands out a filled map; nothing is stored until addTemplate, hence exactly
    // two entries after two adds.
    const QVariantMap fresh = model.newTemplate();
    EXPECT_EQ(fresh.value(QStringLiteral("name")).toString(), QStringLiteral("Neue Vorlage"));
    EXPECT_EQ(fresh.value(QStringLiteral("systemPrompt")).toString(), QString());

    QVariantMap first = fresh;
    first[QStringLiteral("systemPrompt")] = QStringLiteral("Fasse zusammen.");
    model.addTemplate(first);
    QVariantMap second = model.newTemplate();
    second[QStringLiteral("name")] = QStringLiteral("Retro");
    second[QStringLiteral("systemPrompt")] = QStringLiteral("Was lief gut?");
    model.addTemplate(second);
    ASSERT_EQ(PromptTemplate::loadCustomTemplates(defaults).size(), 2u);
    EXPECT_EQ(PromptTemplate::loadCustomTemplates(defaults)[1].name, "Retro");
    EXPECT_EQ(model.customsList()[0].toMap().value(QStringLiteral("userPromptHint")).toString(), QString());

    // The map still carries the id from newTemplate, so saving replaces entry 0 in place instead
    // of adding a third.
    first[QStringLiteral("name")] = QStringLiteral("Sales Retro");
    model.saveTemplate(false, first);
    EXPECT_EQ(PromptTemplate::loadCustomTemplates(defaults)[0].name, "Sales Retro");
    EXPECT_EQ(PromptTemplate::loadCustomTemplates(defaults).size(), 2u);

    model.removeTemplate(false, first.value(QStringLiteral("id")).toString());
    ASSERT_EQ(PromptTemplate::loadCustomTemplates(defaults).size(), 1u);
    EXPECT_EQ(PromptTemplate::loadCustomTemplates(defaults)[0].name, "Retro");
}

TEST_F(TemplatesModelTest, DeletingTheActiveOwnTemplateLeavesNoneMarkedUntilTheScreenIsMadeAnew)
{
    TemplatesModel model(defaults);
    // With nothing stored as active, the first built-in counts as the active one.
    EXPECT_EQ(model.activeID().toStdString(), factory[0].id.uuidString());
    QVariantMap own = model.newTemplate();
    own[QStringLiteral("systemPrompt")] = QStringLiteral("P");
    model.addTemplate(own);
    model.activate(own.value(QStringLiteral("id")).toString());
    EXPECT_EQ(defaults.string(PromptTemplate::activeKey), own.value(QStringLiteral("id")).toString().toStdString());
    EXPECT_TRUE(model.customsList()[0].toMap().value(QStringLiteral("isActive")).toBool());

    model.removeTemplate(false, own.value(QStringLiteral("id")).toString());
    for (const QVariant& t : model.builtInsList())
        EXPECT_FALSE(t.toMap().value(QStringLiteral("isActive")).toBool());
    // Removal leaves the deleted id under the active key, which is why no built-in is marked in
    // this model.
    EXPECT_EQ(defaults.string(PromptTemplate::activeKey), own.value(QStringLiteral("id")).toString().toStdString());

    // A model built over the same store finds no template for that id and marks the first
    // built-in.
    TemplatesModel again(defaults);
    EXPECT_TRUE(again.builtInsList()[0].toMap().value(QStringLiteral("isActive")).toBool());
}

TEST_F(TemplatesModelTest, AnOverrideUnderAForeignIdChangesNothing)
{
    // A random id belongs to no built-in, so the stored override must neither replace an entry nor
    // add a sixth.
    PromptTemplate stranger{Uuid::random(), "Fremd", "x", "y"};
    PromptTemplate::saveOverride(stranger, defaults);
    TemplatesModel model(defaults);
    EXPECT_EQ(model.builtIns(), factory);
}

} // namespace
} // namespace parlora::ui
