#include "app/shell/meetings/MeetingMessage.h"

#include <string_view>

namespace parlora {

namespace {

constexpr std::string_view transcriptionPrefix = "Transkription: ";
constexpr std::string_view summaryPrefix = "Zusammenfassung: ";

// Where the step's failure begins: the first line that names a step. A failure's own description may
// run over several lines; the notes before it are one line each.
std::size_t failureStart(const std::string& message) {
    for (std::size_t line = 0; line < message.size();) {
        const std::string_view rest = std::string_view(message).substr(line);
        if (rest.starts_with(transcriptionPrefix) || rest.starts_with(summaryPrefix)) return line;
        const std::size_t end = message.find('\n', line);
        if (end == std::string::npos) break;
        line = end + 1;
    }
    return std::string::npos;
}

} // namespace

std::optional<std::string> MeetingMessage::notes(const std::optional<std::string>& message) {
    if (!message) return std::nullopt;
    const std::size_t at = failureStart(*message);
    if (at == std::string::npos) return message;
    std::string notes = message->substr(0, at);
    while (!notes.empty() && notes.back() == '\n') notes.pop_back();
    if (notes.empty()) return std::nullopt;
    return notes;
}

std::optional<std::string> MeetingMessage::failure(const std::optional<std::string>& message) {
    if (!message) return std::nullopt;
    const std::size_t at = failureStart(*message);
    if (at == std::string::npos) return std::nullopt;
    return message->substr(at);
}

std::string MeetingMessage::withFailure(const std::optional<std::string>& message, const std::string& failure) {
    const std::optional<std::string> kept = notes(message);
    return kept ? *kept + "\n" + failure : failure;
}

bool MeetingMessage::isSummaryFailure(const std::optional<std::string>& message) {
    // As a message of one step was always read: the word anywhere in the step's failure, so a note
    // (a folder's name) does not count. A text that names no step is read whole.
    const std::optional<std::string> step = failure(message);
    const std::optional<std::string>& read = step ? step : message;
    return read && read->find("Zusammenfassung") != std::string::npos;
}

} // namespace parlora
