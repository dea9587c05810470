#include "app/shell/meetings/LastError.h"

#include <algorithm>
#include <cerrno>

#include <QString>

#include "app/shell/ShownText.h"

namespace parlora {

namespace {

constexpr const char* saveFailurePrefix = "Speichern fehlgeschlagen: ";
constexpr const char* deleteFailurePrefix = "Löschen fehlgeschlagen: ";
constexpr const char* retried = "Parlora versucht es alle paar Sekunden erneut.";

// `text` without its line that begins with `prefix`.
std::string withoutLine(std::string text, const std::string& prefix) {
    std::size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix);
    if (at == std::string::npos) return text;
    if (text[at] == '\n') ++at;
    const std::size_t end = text.find('\n', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}
constexpr const char* duplicateFilesPrefix = "Doppelte Meeting-Datei";
// File names named in the report; the rest are counted, so a folder full of copies stays one line.
constexpr std::size_t duplicateFilesNamed = 3;

// Why a file of the meetings could not be written or removed, where the disk itself says it: full or
// read-only. Empty for every other cause, which the caller words for what it did.
std::string diskReason(std::error_code cause) {
    if (cause == std::errc::no_space_on_device || cause == std::error_condition(EDQUOT, std::generic_category()))
        return "Speicher voll). Schaffe Platz auf dem Datenträger: Parlora versucht es erneut, sobald wieder Platz ist.";
    if (cause == std::errc::read_only_file_system)
        return std::string("Der Datenträger mit dem Ordner für Meetings ist schreibgeschützt). Hebe den Schreibschutz auf: ")
               + retried;
    return {};
}

} // namespace

void LastError::set(std::string text) {
    if (body_ == text) return;
    body_ = std::move(text);
    if (body_ != refusal_) refusal_.clear();
    compose();
}

void LastError::compose() {
    std::string text = body_;
    if (!hotKeysHeld_.empty()) text = text.empty() ? hotKeysHeld_ : text + "\n" + hotKeysHeld_;
    if (text == text_) return;
    text_ = std::move(text);
    emit changed();
}

void LastError::dismiss() {
    hotKeysHeld_.clear();
    set({});
    compose();
}

std::string LastError::title() const {
    if (!refusal_.empty()) return "Aufnahme nicht gestartet";
    if (!hotKeysHeld_.empty() && body_.empty()) return "Tastenkürzel nicht verfügbar";
    return "Etwas hat nicht funktioniert";
}

void LastError::showRefusal(std::string message) {
    refusal_ = message;
    if (body_ == message) return;
    body_ = std::move(message);
    compose();
}

void LastError::clearRefusal() {
    if (refusal_.empty()) return;
    set({});
}

void LastError::showCaptureMessage(const std::string& message) {
    if (!message.empty()) {
        captureError_ = message;
        set(message);
    } else if (!captureError_.empty() && body_.starts_with(captureError_)) {
        set(body_.substr(captureError_.size()));
        while (body_.starts_with("\n")) set(body_.substr(1));
        captureError_.clear();
    }
}

std::string LastError::saveFailureMessage(const std::string& title, std::error_code cause) {
    const std::string why = [cause]() -> std::string {
        if (std::string disk = diskReason(cause); !disk.empty()) return disk;
        if (cause == std::errc::permission_denied || cause == std::errc::operation_not_permitted)
            return std::string("Parlora darf in den Ordner für Meetings nicht schreiben). Prüfe seine Rechte: ") + retried;
        if (cause == std::errc::io_error)
            return std::string("Der Datenträger meldet einen Schreibfehler). Prüfe den Datenträger: ") + retried;
        return std::string("Die Meeting-Datei lässt sich nicht schreiben). ") + retried;
    }();
    return saveFailurePrefix + ("„" + ShownText::line(title).left(80).toStdString() + "“ (" + why);
}

void LastError::showSaveFailure(const std::string& title, std::error_code cause) {
    std::string message = saveFailureMessage(title, cause);
    // The recording that a full disk ended stays said next to the save that failed with it.
    if (!captureError_.empty() && body_.starts_with(captureError_)) message = captureError_ + "\n" + message;
    set(std::move(message));
}

void LastError::clearSaveFailure() { set(withoutLine(body_, saveFailurePrefix)); }

void LastError::withdrawSaveFailure(const std::string& title, std::error_code cause,
                                    const std::optional<std::pair<std::string, std::error_code>>& next) {
    const std::string line = saveFailureMessage(title, cause);
    std::size_t at = body_.starts_with(line) ? 0 : body_.find("\n" + line);
    if (at == std::string::npos) return;
    if (body_[at] == '\n') ++at;
    const std::size_t end = at + line.size();
    if (end != body_.size() && body_[end] != '\n') return;
    if (!next) {
        set(withoutLine(body_, saveFailurePrefix));
        return;
    }
    std::string text = body_;
    text.replace(at, line.size(), saveFailureMessage(next->first, next->second));
    set(std::move(text));
}

std::string LastError::deleteFailureMessage(const std::vector<std::string>& titles, std::error_code cause) {
    const std::string why = [cause]() -> std::string {
        if (std::string disk = diskReason(cause); !disk.empty()) return disk;
        if (cause == std::errc::permission_denied || cause == std::errc::operation_not_permitted)
            return std::string("Parlora darf im Ordner für Meetings nichts entfernen). Prüfe seine Rechte: ") + retried;
        if (cause == std::errc::io_error)
            return std::string("Der Datenträger meldet einen Fehler). Prüfe den Datenträger: ") + retried;
        if (cause == std::errc::directory_not_empty || cause == std::errc::device_or_resource_busy)
            return std::string("Seine Aufnahme ist noch in Gebrauch). ") + retried;
        return std::string("Die Dateien des Meetings lassen sich nicht entfernen). ") + retried;
    }();
    const std::string first = titles.empty() || titles.front().empty()
                                  ? std::string("ein Meeting")
                                  : "„" + ShownText::line(titles.front()).left(80).toStdString() + "“";
    const std::string others = titles.size() > 1 ? " und " + std::to_string(titles.size() - 1) + " weitere" : std::string();
    return deleteFailurePrefix + first + others + " (" + why;
}

void LastError::showDeleteFailure(const std::vector<std::string>& titles, std::error_code cause) {
    const std::string rest = withoutLine(body_, deleteFailurePrefix);
    const std::string line = deleteFailureMessage(titles, cause);
    set(rest.empty() ? line : rest + "\n" + line);
}

void LastError::clearDeleteFailure() { set(withoutLine(body_, deleteFailurePrefix)); }

void LastError::showHotKeysHeld(const std::string& message) {
    hotKeysHeld_ = message;
    compose();
}

void LastError::updateHotKeysHeld(const std::string& message) {
    if (hotKeysHeld_.empty()) return;
    hotKeysHeld_ = message;
    compose();
}

void LastError::reportDuplicateFiles(const std::vector<std::filesystem::path>& files) {
    std::string rest = body_;
    if (const std::size_t at = rest.find(duplicateFilesPrefix); at != std::string::npos) {
        const std::size_t end = rest.find('\n', at);
        rest.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
        while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    }
    if (!files.empty()) {
        // By name, so the same folder reads the same however the system lists it.
        std::vector<std::string> sorted;
        for (const std::filesystem::path& file : files) sorted.push_back(file.filename().string());
        std::sort(sorted.begin(), sorted.end());
        std::string names;
        for (std::size_t i = 0; i < sorted.size() && i < duplicateFilesNamed; ++i) {
            if (i > 0) names += ", ";
            names += "„" + ShownText::line(sorted[i]).toStdString() + "“";
        }
        if (files.size() > duplicateFilesNamed) names += " und " + std::to_string(files.size() - duplicateFilesNamed) + " weitere";
        const std::string line = files.size() == 1
            ? std::string(duplicateFilesPrefix) + ": " + names + " trägt die ID eines anderen Meetings und wurde nicht geladen. "
                  "Die Datei bleibt unverändert im Ordner „Meetings“."
            : std::string(duplicateFilesPrefix) + "en: " + names + " tragen die IDs anderer Meetings und wurden nicht "
                  "geladen. Die Dateien bleiben unverändert im Ordner „Meetings“.";
        rest = rest.empty() ? line : rest + "\n" + line;
    }
    set(std::move(rest));
}

} // namespace parlora
