#pragma once

#include <optional>
#include <string>

namespace parlora {

// A meeting keeps one message (its stored `errorMessage`), and two kinds of things are said in it:
// what the recording says of itself, true for as long as the meeting exists (why its start failed,
// a track that cannot be read), and the failure of the last processing step, which a retry repeats
// ("Transkription: …", "Zusammenfassung: …"). Both stand in the one text: the notes first, then the
// step's failure on a line of its own. A later step's failure replaces only the earlier step's, and
// a file of an older version, which holds one of them, reads as it did.
// Thread rule: pure functions, any thread.
struct MeetingMessage {
    // The notes of `message` followed by `failure`.
    static std::string withFailure(const std::optional<std::string>& message, const std::string& failure);
    // `message` without its step's failure; none when nothing else is said.
    static std::optional<std::string> notes(const std::optional<std::string>& message);
    // The step's failure `message` ends with; none when it holds only notes.
    static std::optional<std::string> failure(const std::optional<std::string>& message);
    // The step that failed last is the summary, so a retry summarises again instead of transcribing.
    static bool isSummaryFailure(const std::optional<std::string>& message);
};

} // namespace parlora
