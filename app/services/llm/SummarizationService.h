#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "app/model/Summary.h"
#include "app/model/Transcript.h"

namespace platform {
class UserDefaults;
}

namespace parlora {

class LanguageModel;
class OllamaService;

// The two fields of the active prompt template that the summary uses.
struct SummaryTemplate {
    std::string systemPrompt;
    std::string userPromptHint; // empty when the template has none
};

// A summary that cannot run; domain "Parlora.Summary", code 1: no local model installed.
class SummaryError : public std::runtime_error {
public:
    static SummaryError noLocalModel() {
        return SummaryError(1, "Kein Ollama-Modell installiert. Lade z.B. 'llama3.2:3b' in den Einstellungen.");
    }
    static constexpr const char* domain = "Parlora.Summary";
    int code() const { return code_; }

private:
    SummaryError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
    int code_;
};

// Turns a meeting's transcript into a Summary and a handful of tags through the language model.
// For the local server it first makes sure a usable model is configured and frees the server's
// memory of other models. Blocks the caller; never call it on the UI thread.
// Thread rule: stateless apart from the injected services; calls may run at once.
class SummarizationService {
public:
    // The accumulated answer so far and the number of pieces received (from 1). Called on the thread
    // that runs the model request.
    using ProgressHandler = std::function<void(const std::string& accumulated, int pieces)>;
    using TemplateSource = std::function<SummaryTemplate()>;
    using Now = std::function<Date()>;

    SummarizationService(platform::UserDefaults& defaults, LanguageModel& model, OllamaService& ollama,
                         TemplateSource activeTemplate, Now now = {});

    // Throws SummaryError, or whatever the model request throws. A stop request ends the streamed
    // answer early and throws platform::CancellationError instead of reading a partial answer.
    Summary summarizeTranscript(const Transcript& transcript, const std::string& title,
                                const ProgressHandler& onProgress = {}, std::stop_token stop = {});
    // Never throws: every failure gives the empty list.
    std::vector<std::string> extractMeetingTags(const std::vector<TranscriptSegment>& segments, const std::string& title);
    // For the local back end: keeps a configured model that is installed (also by name prefix) and
    // returns the installed name it stands for; otherwise stores the first installed model under
    // "ollamaModel" and returns it. Throws SummaryError when none is installed, and the local server's
    // address fault (OllamaError::addressUnusable) when its address cannot be used. Other back ends: nothing.
    std::optional<std::string> resolveLocalModel();

    static Summary parseSummaryAnswer(const std::string& answer, const std::string& modelName, Date now);

private:
    platform::UserDefaults& defaults_;
    LanguageModel& model_;
    OllamaService& ollama_;
    TemplateSource activeTemplate_;
    Now now_;
};

} // namespace parlora
