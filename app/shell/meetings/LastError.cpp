#include "app/shell/meetings/LastError.h"

#include <algorithm>

#include <QString>

#include "app/shell/ShownText.h"

namespace parlora {

namespace {

constexpr const char* saveFailurePrefix = "Speichern fehlgeschlagen: ";
constexpr const char* duplicateFilesPrefix = "Doppelte Meeting-Datei";
// File names named in the report; the rest are counted, so a folder full of copies stays one line.
constexpr std::size_t duplicateFilesNamed = 3;

} // namespace

void LastError::set(std::string text) {
    if (text_ == text) return;
    text_ = std::move(text);
    if (text_ != refusal_) refusal_.clear();
    emit changed();
}

std::string LastError::title() const {
    return !refusal_.empty() ? "Aufnahme nicht gestartet" : "Etwas hat nicht funktioniert";
}

void LastError::showRefusal(std::string message) {
    refusal_ = message;
    if (text_ == message) return;
    text_ = std::move(message);
    emit changed();
}

void LastError::clearRefusal() {
    if (refusal_.empty()) return;
    set({});
}

void LastError::showCaptureMessage(const std::string& message) {
    if (!message.empty()) {
        captureError_ = message;
        set(message);
    } else if (!captureError_.empty() && text_.starts_with(captureError_)) {
        set(text_.substr(captureError_.size()));
        while (text_.starts_with("\n")) set(text_.substr(1));
        captureError_.clear();
    }
}

void LastError::showSaveFailure(const std::string& title, const std::string& reason) {
    std::string message = saveFailurePrefix + ("„" + QString::fromStdString(title).left(80).toStdString() + "“ ("
                                               + reason + "). Parlora versucht es erneut, sobald wieder Platz ist.");
    // The recording that a full disk ended stays said next to the save that failed with it.
    if (!captureError_.empty() && text_.starts_with(captureError_)) message = captureError_ + "\n" + message;
    set(std::move(message));
}

void LastError::clearSaveFailure() {
    const std::size_t at = text_.find(saveFailurePrefix);
    if (at == std::string::npos) return;
    std::string rest = text_.substr(0, at);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    set(std::move(rest));
}

void LastError::reportDuplicateFiles(const std::vector<std::filesystem::path>& files) {
    std::string rest = text_;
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
