/*
 * Turns the kind of a failed install into German text for the user. causeOf() maps the kind to a
 * Cause, make() builds summary, remedy and sometimes detail from that Cause, and text() joins
 * whatever is filled. No state is kept between calls. A new cause needs an entry in both the
 * reason and the remedy switch, or it gets the general failure wording.
 */
#include "app/services/speech/DiarizerModelProblem.h"

namespace parlora {

namespace {

// A full sentence appended to the remedies, so the text in front of it has to end with a space.
// Only the remedy for a cancelled download goes without it.
constexpr const char* meetingsWithoutSpeakers = "Bis dahin werden Meetings ohne Sprecher-Erkennung abgeschlossen.";

// Returns the end of a sentence that make() begins and closes with a colon, so each text brings
// its own full stop. The pointers refer to string literals and stay valid.
const char* diarizerReason(DiarizerModelProblem::Cause cause) {
    using Cause = DiarizerModelProblem::Cause;
    // There is no default label, so a compiler that checks enum switches can point out a cause
    // without a text.
    switch (cause) {
    case Cause::noConnection: return "keine Verbindung zum Modell-Server.";
    case Cause::unavailable: return "der Modell-Server bietet es nicht an.";
    case Cause::noToken: return "der Modell-Server gibt es nur mit Zugriffstoken heraus, und keiner ist gesetzt.";
    case Cause::tokenRefused: return "der Modell-Server lehnt den Zugriffstoken ab.";
    case Cause::noSpace: return "Speicher voll.";
    case Cause::damagedDownload: return "der Download ist beschädigt.";
    case Cause::cancelled: return "der Download wurde abgebrochen.";
    case Cause::failed: return "die Einrichtung ist fehlgeschlagen.";
    case Cause::serverBusy: return "der Modell-Server ist ausgelastet.";
    case Cause::serverError: return "der Modell-Server antwortet fehlerhaft.";
    case Cause::interrupted: return "die Übertragung wurde unterbrochen.";
    case Cause::installedElsewhere: return "ein anderes Programm richtet es gerade ein.";
    case Cause::tooSlow: return "die Übertragung ist zu langsam.";
    }
    // Reached only by a value outside the listed causes; it reads like a failed install.
    return "die Einrichtung ist fehlgeschlagen.";
}

// The page address goes into the two token remedies only; for the other causes it has no effect
// and may be empty.
std::string diarizerRemedy(DiarizerModelProblem::Cause cause, const std::string& hubPage) {
    using Cause = DiarizerModelProblem::Cause;
    switch (cause) {
    // The std::string around the first literal is needed, because two C strings cannot be joined
    // with +.
    case Cause::noConnection: return std::string("Erneut versuchen, sobald du online bist. ") + meetingsWithoutSpeakers;
    case Cause::noToken:
        return "Die Nutzungsbedingungen auf " + hubPage +
               " annehmen, dort einen Zugriffstoken anlegen, ihn als Umgebungsvariable HF_TOKEN setzen und Parlora neu "
               "starten. " + meetingsWithoutSpeakers;
    case Cause::tokenRefused:
        return "Mit dem Konto des Tokens die Nutzungsbedingungen auf " + hubPage +
               " annehmen und den Token in HF_TOKEN prüfen, dann erneut versuchen. " + meetingsWithoutSpeakers;
    case Cause::noSpace: return std::string("Speicherplatz freigeben und erneut versuchen. ") + meetingsWithoutSpeakers;
    case Cause::damagedDownload: return std::string("Der Download wurde verworfen. Erneut versuchen. ") + meetingsWithoutSpeakers;
    case Cause::cancelled: return "Erneut versuchen startet den Download von vorn.";
    case Cause::serverBusy: return std::string("In einigen Minuten erneut versuchen. ") + meetingsWithoutSpeakers;
    case Cause::serverError: return std::string("Später erneut versuchen. ") + meetingsWithoutSpeakers;
    case Cause::installedElsewhere:
        return std::string("Warten, bis es fertig ist, dann erneut versuchen. ") + meetingsWithoutSpeakers;
    case Cause::tooSlow:
        return std::string("Später oder über eine schnellere Verbindung erneut versuchen. ") + meetingsWithoutSpeakers;
    // These three have no better advice than to retry, and share the wording of the fallback
    // below.
    case Cause::unavailable:
    case Cause::interrupted:
    case Cause::failed: return std::string("Erneut versuchen. ") + meetingsWithoutSpeakers;
    }
    return std::string("Erneut versuchen. ") + meetingsWithoutSpeakers;
}

} // namespace

// Whether a token was sent matters for accessDenied alone. Without one the result is noToken,
// whose remedy explains how to create and set it; with one it is tokenRefused, whose remedy has
// the existing token checked.
DiarizerModelProblem::Cause DiarizerModelProblem::causeOf(ModelInstallError::Kind kind, bool tokenSent) {
    using Kind = ModelInstallError::Kind;
    switch (kind) {
    case Kind::noConnection: return Cause::noConnection;
    case Kind::unavailable: return Cause::unavailable;
    case Kind::accessDenied: return tokenSent ? Cause::tokenRefused : Cause::noToken;
    case Kind::noSpace: return Cause::noSpace;
    case Kind::damagedDownload: return Cause::damagedDownload;
    case Kind::cancelled: return Cause::cancelled;
    case Kind::failed: return Cause::failed;
    case Kind::serverBusy: return Cause::serverBusy;
    case Kind::serverError: return Cause::serverError;
    case Kind::interrupted: return Cause::interrupted;
    case Kind::installedElsewhere: return Cause::installedElsewhere;
    case Kind::tooSlow: return Cause::tooSlow;
    }
    // Covers a value outside the listed kinds, so the caller still gets a cause that has a text.
    return Cause::failed;
}

DiarizerModelProblem DiarizerModelProblem::make(Cause cause, const std::string& hubPage, const std::string& detail) {
    DiarizerModelProblem problem;
    problem.cause = cause;
    // A cancelled download "was not loaded", while the other causes read "could not be loaded".
    problem.summary = cause == Cause::cancelled ? std::string("Sprecher-Modell wurde nicht geladen: ") + diarizerReason(cause)
                                                : std::string("Sprecher-Modell konnte nicht geladen werden: ") + diarizerReason(cause);
    problem.remedy = diarizerRemedy(cause, hubPage);
    // Where the words above say all there is, the library's English would only confuse.
    if (!detail.empty() && (cause == Cause::damagedDownload || cause == Cause::failed || cause == Cause::unavailable ||
                            cause == Cause::serverError))
        problem.detail = "Details: " + detail;
    return problem;
}

// With a summary and a remedy but no detail, the result is two lines with one break between them.
std::string DiarizerModelProblem::text() const {
    std::string joined;
    for (const std::string* line : {&summary, &remedy, &detail}) {
        if (line->empty()) continue;
        // The break goes in front of each line after the first one written, so skipped lines leave
        // no blank line and the text does not end in a break.
        if (!joined.empty()) joined += '\n';
        joined += *line;
    }
    return joined;
}

} // namespace parlora
