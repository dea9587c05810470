#pragma once

#include <string>
#include <vector>

#include "app/model/Transcript.h"

namespace parlora {

// The texts of the summary and tag requests. Thread rule: pure functions.
class SummaryPrompt {
public:
    // "[mm:ss] Speaker: text" lines, the meeting title, the optional focus line and the
    // German or English instructions that ask for the JSON members the parser reads.
    static std::string buildSummaryPrompt(const std::vector<TranscriptSegment>& segments, const std::string& title,
                                          bool german, const std::string& focusHint);
    // The German tag request over the first 80 segments, whatever the transcript's language.
    static std::string buildTagPrompt(const std::vector<TranscriptSegment>& segments, const std::string& title);
    static const std::string& tagSystemPrompt();
    // True for language codes that start with "de" in any letter case.
    static bool isGerman(const std::string& languageCode);
};

} // namespace parlora
