/*
 * Checks the built-in prompt templates, how the active one is chosen, and how overrides and custom
 * templates are kept in the user defaults. The fixture gives each test its own defaults file in a
 * temporary folder. Tests either go through the save and load functions of PromptTemplate or use
 * storeData() and storedText() to plant and read the raw bytes, which pins the stored JSON itself
 * and not just the round trip.
 */
#include <gtest/gtest.h>

#include "app/model/PromptTemplate.h"
#include "testing/TempDir.h"

using namespace parlora;
using platform::UserDefaults;

namespace {

// The order of the members matters: defaults takes its path from dir, so dir must be built first,
// and it is destroyed last, after the defaults that use its folder.
struct TemplateFixture : ::testing::Test {
    testsupport::TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};

    // Puts bytes under the key without the encoder of PromptTemplate, so a test can store what
    // saving would not produce.
    void storeData(const char* key, const std::string& text)
    {
        defaults.set(key, UserDefaults::Data(text.begin(), text.end()));
    }
    std::string storedText(const char* key)
    {
        const auto data = defaults.data(key);
        // The marker keeps a key without data apart from one that holds empty data.
        return data ? std::string(data->begin(), data->end()) : std::string("<none>");
    }
    static PromptTemplate custom(const char* id, const char* name)
    {
        // The system prompt is made from the name, so special characters in a name reach two
        // fields: "Eigenes" gives "System Eigenes".
        return PromptTemplate{*Uuid::fromString(id), name, "System " + std::string(name), "Hinweis"};
    }
};

} // namespace

TEST(PromptTemplateTextTest, BuiltInsAreTheFiveFactoryTemplates)
{
    const std::string standardPrompt =
        "Du bist ein präziser Meeting-Assistent. Antworte ausschließlich auf Deutsch und immer als gültiges JSON.\n"
        "\n"
        "Qualitätsregeln:\n"
        "- Fasse das gesamte Transkript zusammen — auch Aussagen, die erst spät im Gespräch fallen.\n"
        "- Gruppiere zusammengehörige Aussagen zu Themen statt sie wörtlich zu zitieren.\n"
        "- Erfinde NICHTS hinzu. Nur was wirklich gesagt wurde.\n"
        "- Schreibe in vollständigen, klaren Sätzen ohne Tippfehler.\n"
        "- \"tldr\": 1–3 Sätze, die die Essenz und das Ergebnis des Gesprächs treffen.\n"
        "- \"keyPoints\": konkrete inhaltliche Aussagen (3–7 Punkte). Keine Floskeln, keine Wiederholung der TL;DR.\n"
        "- \"actionItems\": NUR echte Aufgaben/Zusagen mit klarer Handlung. Wenn keine vorhanden → leeres Array []. "
        "Niemals Platzhalter wie \"Keine Aufgaben gefunden\" eintragen.\n"
        "- \"decisions\": NUR getroffene Entscheidungen. Wenn keine vorhanden → leeres Array [].\n"
        "- Wenn das Transkript kein klassisches Arbeits-Meeting ist (z.B. privates Gespräch, Test-Aufnahme), trotzdem "
        "inhaltlich sinnvoll zusammenfassen — keyPoints dürfen dann auch beobachtende Aussagen sein.";
    // The prompt the product ships, in UTF-8 bytes: its dashes, arrows and umlauts take two or three
    // bytes each, so a text cut short, re-encoded or with one of them flattened to ASCII changes the count.
    ASSERT_EQ(PromptTemplate::standard().systemPrompt.size(), 1068U);

    // Written out in full instead of taken from builtIns(), so a change to a shipped text, id or
    // position fails here.
    const std::vector<PromptTemplate> expected = {
        {*Uuid::fromString("00000000-0000-4000-8000-000000000001"), "Standard", standardPrompt,
         "Strukturierte TL;DR + Kernpunkte + Action Items + Entscheidungen."},
        {*Uuid::fromString("00000000-0000-4000-8000-000000000002"), "Daily Standup",
         "Du bist ein Scrum-Master. Fasse das Standup pro Person zusammen mit: was gestern geschafft, was heute "
         "geplant, Blocker.",
         "Pro Person: Done \u00B7 Today \u00B7 Blockers."},
        {*Uuid::fromString("00000000-0000-4000-8000-000000000003"), "Sales Call",
         "Du bist ein Sales-Coach. Extrahiere Pain-Points, Budget-Indikatoren, Decision-Maker, nächste Schritte.",
         "Pain Points \u00B7 Budget \u00B7 DM \u00B7 Next Steps."},
        {*Uuid::fromString("00000000-0000-4000-8000-000000000004"), "1:1 Mitarbeitergespräch",
         "Du fasst ein 1:1-Gespräch zwischen Manager und Mitarbeiter strukturiert zusammen.",
         "Themen \u00B7 Wünsche \u00B7 Vereinbarungen \u00B7 Follow-ups."},
        {*Uuid::fromString("00000000-0000-4000-8000-000000000005"), "Brainstorm",
         "Du fasst eine Brainstorming-Session zusammen und gruppierst die Ideen nach Themen.",
         "Ideen-Cluster \u00B7 Top 3 \u00B7 Open Questions."},
    };
    // The loop below indexes builtIns() by the expected size, so a different count has to stop the
    // test first.
    ASSERT_EQ(PromptTemplate::builtIns().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(PromptTemplate::builtIns()[i], expected[i]) << expected[i].name;
    // Compares addresses: standard() must refer to the first built-in itself, not to an equal
    // copy.
    EXPECT_EQ(&PromptTemplate::standard(), &PromptTemplate::builtIns().front());
}

TEST_F(TemplateFixture, ActiveTemplateFollowsChoiceOverridesAndCustomTemplates)
{
    const PromptTemplate own = custom("0A0B0C0D-0000-4000-8000-00000000ABCD", "Eigenes");
    // Has the id of the built-in "Daily Standup", to show which of the two is found.
    const PromptTemplate clash = custom("00000000-0000-4000-8000-000000000002", "Doppelt");
    PromptTemplate editedStandard = PromptTemplate::standard();
    editedStandard.systemPrompt = "Kurz und knapp.";

    struct Case {
        const char* what;
        std::optional<std::string> choice;
        bool overrideStandard;
        PromptTemplate expected;
    };
    // With no choice stored, the standard template is used with its override. A choice that
    // matches nothing gives the factory text even though an override of the standard is stored, as
    // the lower-case and the deleted id show. Ids are matched as exact text, and for the id ending
    // in 2 the built-in "Daily Standup" comes before "Doppelt".
    const Case cases[] = {
        {"fresh defaults", std::nullopt, false, PromptTemplate::standard()},
        {"no choice, edited standard", std::nullopt, true, editedStandard},
        {"own template chosen", "0A0B0C0D-0000-4000-8000-00000000ABCD", true, own},
        {"lower-case choice matches nothing", "0a0b0c0d-0000-4000-8000-00000000abcd", true, PromptTemplate::standard()},
        {"deleted own template: factory standard", "11111111-0000-4000-8000-000000000000", true,
         PromptTemplate::standard()},
        {"built-in wins over an own template with its id", "00000000-0000-4000-8000-000000000002", false,
         PromptTemplate::builtIns()[1]},
    };
    for (const Case& c : cases) {
        // The cases share one defaults file, so the choice and the override of the case before
        // must go first; otherwise "no choice" would still find an old id.
        defaults.remove(PromptTemplate::activeKey);
        defaults.remove(PromptTemplate::overridesKey);
        if (c.choice)
            defaults.set(PromptTemplate::activeKey, *c.choice);
        if (c.overrideStandard)
            PromptTemplate::saveOverride(editedStandard, defaults);
        // Stored in every case, even "fresh defaults", so custom templates that nobody chose are
        // shown to have no effect.
        PromptTemplate::saveCustomTemplates({own, clash}, defaults);
        EXPECT_EQ(PromptTemplate::active(defaults), c.expected) << c.what;
    }
}

TEST_F(TemplateFixture, OverridesReplaceInPlaceAndResetRewritesTheValue)
{
    // A copy, so the rename does not touch the built-in that the checks below compare with.
    PromptTemplate sales = PromptTemplate::builtIns()[2];
    sales.name = "Vertrieb";
    PromptTemplate::saveOverride(sales, defaults);
    auto shown = PromptTemplate::applyOverrides(PromptTemplate::builtIns(), PromptTemplate::loadOverrides(defaults));
    // Still five: the override takes the place of the template with its id and is not appended.
    ASSERT_EQ(shown.size(), 5U);
    EXPECT_EQ(shown[2].name, "Vertrieb");
    EXPECT_EQ(shown[2].id, PromptTemplate::builtIns()[2].id);
    EXPECT_EQ(shown[0], PromptTemplate::builtIns()[0]);
    // Pins the exact stored form: an object keyed by upper-case id, fields in this order, no
    // spaces, and non-ASCII characters left as they are. The prompt can be pasted in unescaped
    // because this one has no quotes, backslashes or control characters.
    EXPECT_EQ(storedText(PromptTemplate::overridesKey),
              R"({"00000000-0000-4000-8000-000000000003":{"id":"00000000-0000-4000-8000-000000000003",)"
              R"("name":"Vertrieb","systemPrompt":")" +
                  sales.systemPrompt + R"(","userPromptHint":"Pain Points · Budget · DM · Next Steps."}})");

    PromptTemplate::removeOverride(PromptTemplate::builtIns()[4].id, defaults); // none there: still rewritten
    EXPECT_EQ(PromptTemplate::loadOverrides(defaults).size(), 1U);
    PromptTemplate::removeOverride(sales.id, defaults);
    EXPECT_EQ(storedText(PromptTemplate::overridesKey), "{}");
}

TEST_F(TemplateFixture, UndecodableStoredValuesReadEmpty)
{
    struct Case {
        const char* key;
        std::string stored;
    };
    // One bad entry empties the whole list: in the first case the first template is complete, but
    // the second lacks userPromptHint, and neither is returned. The others are an id that does not
    // parse, text that is not JSON, a number as name, and an array where an object belongs.
    const Case cases[] = {
        {PromptTemplate::customTemplatesKey,
         R"([{"id":"00000000-0000-4000-8000-000000000009","name":"a","systemPrompt":"b","userPromptHint":"c"},)"
         R"({"id":"00000000-0000-4000-8000-00000000000A","name":"a","systemPrompt":"b"}])"},
        {PromptTemplate::customTemplatesKey, R"([{"id":"nope","name":"a","systemPrompt":"b","userPromptHint":"c"}])"},
        {PromptTemplate::customTemplatesKey, "not json"},
        {PromptTemplate::overridesKey, R"({"x":{"id":"00000000-0000-4000-8000-000000000001","name":1}})"},
        {PromptTemplate::overridesKey, "[]"},
    };
    for (const Case& c : cases) {
        storeData(c.key, c.stored);
        EXPECT_TRUE(PromptTemplate::loadCustomTemplates(defaults).empty() &&
                    PromptTemplate::loadOverrides(defaults).empty())
            << c.stored;
    }
    // Stored as a string, not as Data, so the value has the wrong type before any JSON is read.
    defaults.set(PromptTemplate::customTemplatesKey, std::string("text, not data"));
    EXPECT_TRUE(PromptTemplate::loadCustomTemplates(defaults).empty());

    // Saving one override over undecodable data keeps only the new entry.
    storeData(PromptTemplate::overridesKey, "{broken");
    // An override equal to its built-in is still stored and counted.
    PromptTemplate::saveOverride(PromptTemplate::builtIns()[1], defaults);
    EXPECT_EQ(PromptTemplate::loadOverrides(defaults).size(), 1U);
}

TEST_F(TemplateFixture, CustomTemplatesRoundTripInOrder)
{
    // The id ending in B2 stands before B1 and "Zwei" before "Eins", so a list sorted by id or
    // name would fail. The quotes and the line break must survive JSON escaping.
    const std::vector<PromptTemplate> own = {custom("00000000-0000-4000-8000-0000000000B2", "Zwei \"Zitat\""),
                                             custom("00000000-0000-4000-8000-0000000000B1", "Eins\nZeile")};
    PromptTemplate::saveCustomTemplates(own, defaults);
    EXPECT_EQ(PromptTemplate::loadCustomTemplates(defaults), own);
    // A second instance on the same file shows that the templates reached the disk, while the
    // first one is still open.
    UserDefaults reopened(dir / "defaults.json");
    EXPECT_EQ(PromptTemplate::loadCustomTemplates(reopened), own);
}
