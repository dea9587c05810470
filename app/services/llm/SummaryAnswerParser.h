#pragma once

#include <optional>
#include <string>
#include <vector>

namespace parlora {

struct ParsedActionItem {
    std::string description;
    std::optional<std::string> assignee; // may be present and empty
    bool operator==(const ParsedActionItem&) const = default;
};

// The content of a summary as the model answered it; the caller stamps ids, time and model name.
struct ParsedSummary {
    std::string tldr;
    std::vector<std::string> keyPoints;
    std::vector<ParsedActionItem> actionItems;
    std::vector<std::string> decisions;
    bool operator==(const ParsedSummary&) const = default;
};

// Turns a model's answer to the summary request into its parts. Local models wrap the JSON object
// in prose, cut it short or break it, and fill empty lists with phrases like "keine Aufgaben", so the
// object is cut out, decoded when possible, otherwise read member by member; it never fails.
// Thread rule: pure functions, safe from any thread.
class SummaryAnswerParser {
public:
    static ParsedSummary parseSummaryAnswer(const std::string& answer);

    // True when the text, lower-cased and trimmed, is a placeholder phrase such as "keine aufgaben" or
    // starts with one that is followed by something other than a letter ("none.", "keine aufgaben heute").
    static bool isPlaceholderItem(const std::string& text);

    static std::optional<std::string> extractStringField(const std::string& name, const std::string& text);
    static std::vector<std::string> extractStringArrayField(const std::string& name, const std::string& text);
    static std::vector<ParsedActionItem> extractActionItems(const std::string& text);

    // From the first "{" through the last "}" when both exist in that order; otherwise the whole text.
    static std::string jsonCandidate(const std::string& answer);
};

} // namespace parlora
