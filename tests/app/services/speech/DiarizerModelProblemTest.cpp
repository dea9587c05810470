/*
 * Checks how a failed install of the speaker model becomes the German text shown to the user. An
 * install error's kind and whether a token was sent first pick a cause through causeOf. Then make
 * turns that cause, the model's page and a raw detail into a summary, a remedy and an optional
 * detail line, which text() joins with line breaks. Both steps are table-driven and tested
 * separately, so a wrong mapping and a wrong wording fail in different tests.
 */
#include <gtest/gtest.h>

#include "app/services/speech/DiarizerModelProblem.h"

using namespace parlora;

namespace {

using DiarizerCause = DiarizerModelProblem::Cause;

// The wording is compared in full, so any change to a message, even its punctuation, has to be
// made in this table too.
TEST(DiarizerModelProblemTest, EachCauseSaysWhyAndWhatToDo) {
    const std::string page = "https://huggingface.co/pyannote/segmentation-3.0";
    struct Case {
        DiarizerCause cause;
        const char* reason;
        const char* remedy;
        // True where the raw error text is shown to the user; false where reason and remedy
        // already say enough and the detail is dropped.
        bool withDetail;
    };
    const std::vector<Case> cases{
        {DiarizerCause::noConnection, "keine Verbindung zum Modell-Server.", "Erneut versuchen, sobald du online bist.", false},
        {DiarizerCause::unavailable, "der Modell-Server bietet es nicht an.", "Erneut versuchen.", true},
        {DiarizerCause::noToken, "der Modell-Server gibt es nur mit Zugriffstoken heraus, und keiner ist gesetzt.",
         "Die Nutzungsbedingungen auf https://huggingface.co/pyannote/segmentation-3.0 annehmen, dort einen "
         "Zugriffstoken anlegen, ihn als Umgebungsvariable HF_TOKEN setzen und Parlora neu starten.",
         false},
        {DiarizerCause::tokenRefused, "der Modell-Server lehnt den Zugriffstoken ab.",
         "Mit dem Konto des Tokens die Nutzungsbedingungen auf https://huggingface.co/pyannote/segmentation-3.0 "
         "annehmen und den Token in HF_TOKEN prüfen, dann erneut versuchen.",
         false},
        {DiarizerCause::noSpace, "Speicher voll.", "Speicherplatz freigeben und erneut versuchen.", false},
        {DiarizerCause::damagedDownload, "der Download ist beschädigt.", "Der Download wurde verworfen. Erneut versuchen.", true},
        {DiarizerCause::failed, "die Einrichtung ist fehlgeschlagen.", "Erneut versuchen.", true},
        {DiarizerCause::serverBusy, "der Modell-Server ist ausgelastet.", "In einigen Minuten erneut versuchen.", false},
        {DiarizerCause::serverError, "der Modell-Server antwortet fehlerhaft.", "Später erneut versuchen.", true},
        {DiarizerCause::interrupted, "die Übertragung wurde unterbrochen.", "Erneut versuchen.", false},
        {DiarizerCause::installedElsewhere, "ein anderes Programm richtet es gerade ein.",
         "Warten, bis es fertig ist, dann erneut versuchen.", false},
        {DiarizerCause::tooSlow, "die Übertragung ist zu langsam.",
         "Später oder über eine schnellere Verbindung erneut versuchen.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Every row gets the same non-empty detail, so a row without withDetail proves that make
        // discards it rather than that there was none.
        const DiarizerModelProblem problem = DiarizerModelProblem::make(c.cause, page, "tensor \"linear.0.weight\" is missing");
        EXPECT_EQ(problem.summary, std::string("Sprecher-Modell konnte nicht geladen werden: ") + c.reason);
        EXPECT_EQ(problem.remedy, std::string(c.remedy) + " Bis dahin werden Meetings ohne Sprecher-Erkennung abgeschlossen.");
        EXPECT_EQ(problem.detail, c.withDetail ? "Details: tensor \"linear.0.weight\" is missing" : "");
        // Without a detail the text ends after the remedy, with no trailing line break.
        EXPECT_EQ(problem.text(), problem.summary + "\n" + problem.remedy + (c.withDetail ? "\n" + problem.detail : ""));
    }
    // Cancelling stands outside the table because its summary opens differently and its remedy
    // lacks the closing sentence about meetings without speaker recognition.
    const DiarizerModelProblem cancelled = DiarizerModelProblem::make(DiarizerCause::cancelled, page, "cancelled");
    EXPECT_EQ(cancelled.text(), "Sprecher-Modell wurde nicht geladen: der Download wurde abgebrochen.\n"
                                "Erneut versuchen startet den Download von vorn.");
}

// Only accessDenied appears with both token values: without a token the user is told to set one,
// with a token that it was refused. The other kinds are each checked with one value and map to the
// cause of the same name.
TEST(DiarizerModelProblemTest, ARefusedAccessIsToldApartByWhetherATokenWasSent) {
    using Kind = ModelInstallError::Kind;
    struct Case {
        Kind kind;
        bool tokenSent;
        DiarizerCause cause;
    };
    const std::vector<Case> cases{
        {Kind::accessDenied, false, DiarizerCause::noToken},   {Kind::accessDenied, true, DiarizerCause::tokenRefused},
        {Kind::noConnection, false, DiarizerCause::noConnection}, {Kind::unavailable, true, DiarizerCause::unavailable},
        {Kind::noSpace, true, DiarizerCause::noSpace},         {Kind::damagedDownload, true, DiarizerCause::damagedDownload},
        {Kind::cancelled, false, DiarizerCause::cancelled},    {Kind::failed, true, DiarizerCause::failed},
        {Kind::serverBusy, true, DiarizerCause::serverBusy},   {Kind::serverError, false, DiarizerCause::serverError},
        {Kind::interrupted, true, DiarizerCause::interrupted},
        {Kind::installedElsewhere, false, DiarizerCause::installedElsewhere},
        {Kind::tooSlow, true, DiarizerCause::tooSlow},
    };
    // The kind is printed as a number beside the token flag, so a failure names its row.
    for (const Case& c : cases)
        EXPECT_EQ(DiarizerModelProblem::causeOf(c.kind, c.tokenSent), c.cause) << int(c.kind) << " " << c.tokenSent;
}

} // namespace
