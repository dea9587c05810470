/*
 * Builds the German message for a speech model that could not be made ready. make() combines a
 * reason, a remedy and, for the causes where converting by hand can help, a shell command, and
 * text() joins the parts that are not empty. The wording of remedyOf() and the conditions in
 * make() depend on each other: a remedy that ends in a colon needs a command after it.
 */
#include "app/services/speech/SpeechModelProblem.h"

#include "app/model/AppSettings.h"

namespace parlora {

namespace {

constexpr std::string_view hubPrefix = "openai_whisper-";

// Plain words pass as they are; anything a shell would read differently is single-quoted.
std::string shellWord(const std::string& word) {
    // An empty word counts as not plain, since unquoted it would vanish from the command line; it
    // comes out as two single quotes. Spaces, a tilde and bytes outside ASCII lead to quoting as
    // well.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_./+-@%:,=") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

const char* reasonOf(SpeechModelProblem::Cause cause) {
    using Cause = SpeechModelProblem::Cause;
    // The texts finish the sentence that make() begins, hence the lower case and the full stop.
    // There is no default label, so a compiler that checks enum switches can report a cause
    // without a text; the return after the switch catches values outside the enum.
    switch (cause) {
    case Cause::noConnection: return "keine Verbindung zum Modell-Server.";
    case Cause::unavailable: return "der Modell-Server bietet es nicht an.";
    case Cause::accessDenied: return "der Modell-Server verweigert den Zugriff.";
    case Cause::noSpace: return "Speicher voll.";
    case Cause::damagedDownload: return "der Download ist beschädigt.";
    case Cause::cancelled: return "der Download wurde abgebrochen.";
    case Cause::failed: return "die Einrichtung ist fehlgeschlagen.";
    case Cause::unreadable: return "die Modelldateien lassen sich nicht laden.";
    case Cause::serverBusy: return "der Modell-Server ist ausgelastet.";
    case Cause::serverError: return "der Modell-Server antwortet fehlerhaft.";
    case Cause::interrupted: return "die Übertragung wurde unterbrochen.";
    case Cause::installedElsewhere: return "ein anderes Programm richtet es gerade ein.";
    case Cause::tooSlow: return "die Übertragung ist zu langsam.";
    case Cause::outOfMemory: return "zu wenig freier Arbeitsspeicher.";
    }
    return "die Einrichtung ist fehlgeschlagen.";
}

std::string remedyOf(SpeechModelProblem::Cause cause, const std::string& checkpoint) {
    using Cause = SpeechModelProblem::Cause;
    // Ends in a colon because the command is the next line on screen. The remedies for cancelled,
    // installedElsewhere and outOfMemory leave it out and end in a full stop, and make() gives
    // exactly these three no command. A new cause has to be settled in both places.
    const std::string convert = "den Checkpoint „" + checkpoint + "“ selbst laden und umwandeln:";
    switch (cause) {
    case Cause::noConnection: return "Erneut versuchen, sobald du online bist — oder " + convert;
    case Cause::unavailable: return "Du kannst " + convert;
    case Cause::accessDenied: return "Den Zugriffstoken in HF_TOKEN prüfen und erneut versuchen — oder " + convert;
    case Cause::noSpace: return "Speicherplatz freigeben und erneut versuchen — oder " + convert;
    case Cause::damagedDownload: return "Der Download wurde verworfen. Erneut versuchen — oder " + convert;
    case Cause::cancelled: return "Erneut versuchen startet den Download von vorn.";
    case Cause::failed: return "Erneut versuchen — oder " + convert;
    case Cause::unreadable: return "Den Checkpoint „" + checkpoint + "“ neu umwandeln:";
    case Cause::serverBusy: return "In einigen Minuten erneut versuchen — oder " + convert;
    case Cause::serverError: return "Später erneut versuchen — oder " + convert;
    case Cause::interrupted: return "Erneut versuchen — oder " + convert;
    case Cause::installedElsewhere: return "Warten, bis es fertig ist, dann erneut versuchen.";
    case Cause::tooSlow: return "Später oder über eine schnellere Verbindung erneut versuchen — oder " + convert;
    case Cause::outOfMemory: return "Andere Programme schließen oder ein kleineres Modell wählen, dann erneut versuchen.";
    }
    return "Erneut versuchen — oder " + convert;
}

} // namespace

SpeechModelProblem::Cause SpeechModelProblem::causeOf(ModelInstallError::Kind kind) {
    using Kind = ModelInstallError::Kind;
    // The causes unreadable and outOfMemory have no install kind, so they never come from here; a
    // caller that means them passes them to make() directly.
    switch (kind) {
    case Kind::noConnection: return Cause::noConnection;
    case Kind::unavailable: return Cause::unavailable;
    case Kind::accessDenied: return Cause::accessDenied;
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
    return Cause::failed;
}

std::string SpeechModelProblem::displayNameOf(const std::string& modelName) {
    const auto model = enumFromString<AppSettings::WhisperModel>(modelName);
    return model ? std::string(AppSettings::shortLabel(*model)) : modelName;
}

std::string SpeechModelProblem::convertCommand(const std::string& modelName, const std::filesystem::path& modelFolder) {
    // Both "openai_whisper-base" and a bare "base" give ~/whisper-base. The tilde stays outside
    // any quotes so that the shell expands it to the home folder, while the target folder is
    // quoted where needed.
    const std::string size = modelName.starts_with(hubPrefix) ? modelName.substr(hubPrefix.size()) : modelName;
    return "convert-whisper ~/whisper-" + size + " " + shellWord(modelFolder.string());
}

SpeechModelProblem SpeechModelProblem::make(const std::string& modelName, Cause cause,
                                            const std::filesystem::path& modelFolder, const std::string& detail) {
    SpeechModelProblem problem;
    problem.cause = cause;
    problem.modelName = modelName;
    problem.displayName = displayNameOf(modelName);
    // Where no hub repository is given for the name, the remedy shows the model name itself as the
    // checkpoint.
    const std::string checkpoint = WhisperModelInstaller::hubRepository(modelName).value_or(modelName);
    problem.summary = cause == Cause::cancelled
                          ? "Sprachmodell „" + problem.displayName + "“ wurde nicht geladen: " + reasonOf(cause)
                          : "Sprachmodell „" + problem.displayName + "“ konnte nicht geladen werden: " + reasonOf(cause);
    problem.remedy = remedyOf(cause, checkpoint);
    // Converting by hand into the folder another program is filling would only collide with it.
    // Nor does converting again help a model that is whole but did not fit into memory.
    if (cause != Cause::cancelled && cause != Cause::installedElsewhere && cause != Cause::outOfMemory)
        problem.command = convertCommand(modelName, modelFolder);
    // Where the words above say all there is, the library's English would only confuse.
    if (!detail.empty() && (cause == Cause::damagedDownload || cause == Cause::failed || cause == Cause::unreadable ||
                            cause == Cause::serverError))
        problem.detail = "Details: " + detail;
    return problem;
}

std::string SpeechModelProblem::text() const {
    std::string joined;
    // The order matters: the remedy comes directly before the command its colon announces. With
    // command and detail empty, the result is two lines without a trailing line break.
    for (const std::string* line : {&summary, &remedy, &command, &detail}) {
        if (line->empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += *line;
    }
    return joined;
}

} // namespace parlora
