/*
 * Drives one model request for a summary and one for tags, and for the local server settles
 * beforehand which model is used. A summary runs in a fixed order: resolve the model, unload the
 * others, build the prompt, stream the answer, check for a stop, parse. A fallback model travels
 * through the defaults as well as the return value, because the setting is read again when the
 * summary is stamped. Tag extraction takes none of these preparing steps and turns a failed
 * request into an empty list.
 */
#include "app/services/llm/SummarizationService.h"

#include "app/services/llm/AnswerJson.h"
#include "app/services/llm/LLMSettings.h"
#include "app/services/llm/LanguageModel.h"
#include "app/services/llm/MemoryPressureWatcher.h"
#include "app/services/llm/OllamaService.h"
#include "app/services/llm/SummaryAnswerParser.h"
#include "app/services/llm/SummaryPrompt.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/log/Log.h"

namespace parlora {

// An empty `now` falls back to the system clock; a given one decides the time stamped on each
// summary.
SummarizationService::SummarizationService(platform::UserDefaults& defaults, LanguageModel& model,
                                           OllamaService& ollama, TemplateSource activeTemplate, Now now)
    : defaults_(defaults), model_(model), ollama_(ollama), activeTemplate_(std::move(activeTemplate)),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {}

std::optional<std::string> SummarizationService::resolveLocalModel() {
    if (LLMSettings::backend(defaults_) != LLMBackend::localOllama) return std::nullopt;
    // No model list can come from a server whose address cannot be used: that is the cause, not a
    // missing model.
    if (const auto& fault = ollama_.options().addressFault) throw *fault;
    std::string configured = LLMSettings::ollamaModel(defaults_);
    // A failed listing reads as an empty list, so an unreachable server and one without models
    // both end in noLocalModel below.
    auto installed = [&]() -> std::vector<std::string> {
        try {
            return ollama_.installedModels();
        } catch (const std::exception&) {
            return {};
        }
    };
    if (auto match = OllamaService::matchInstalledModel(installed(), configured)) return match;
    auto second = installed();
    if (second.empty()) throw SummaryError::noLocalModel();
    platform::Log::parlora("Configured model " + configured + " not installed — falling back to " + second.front());
    // Stored as well as returned: summarizeTranscript reads this setting again for the name it
    // stamps on the summary.
    defaults_.set(LLMSettings::kOllamaModel, second.front());
    return second.front();
}

Summary SummarizationService::summarizeTranscript(const Transcript& transcript, const std::string& title,
                                                  const ProgressHandler& onProgress, std::stop_token stop) {
    // Comes first because it may rewrite the model setting, and because its errors must surface
    // before anything is unloaded or generated.
    auto installedName = resolveLocalModel();
    if (LLMSettings::backend(defaults_) == LLMBackend::localOllama) {
        // Keep the model the request will run on: its installed full name, which the client sends.
        MemoryPressureWatcher::unloadOtherOllamaModels(ollama_,
                                                       installedName.value_or(LLMSettings::ollamaModel(defaults_)));
    }
    // Without a template source both fields stay empty, which also leaves the focus line out of
    // the prompt.
    SummaryTemplate active = activeTemplate_ ? activeTemplate_() : SummaryTemplate{};
    GenerationRequest request;
    request.prompt = SummaryPrompt::buildSummaryPrompt(transcript.segments, title,
                                                       SummaryPrompt::isGerman(transcript.language),
                                                       active.userPromptHint);
    request.system = active.systemPrompt;
    request.json = true;
    request.temperature = 0.2f;
    int pieces = 0;
    std::string accumulated;
    // Refers to locals of this call, so it must not run after the method returns. The pieces "Hal"
    // and "lo" reach onProgress as "Hal" with 1, then "Hallo" with 2.
    request.onToken = [&](const std::string& piece) {
        ++pieces;
        accumulated += piece;
        if (onProgress) onProgress(accumulated, pieces);
    };
    request.stop = stop;
    std::string answer = model_.routeGeneration(request);
    // Must precede the parsing: the parser accepts broken text, so a cut-off answer would
    // otherwise come back as an ordinary summary.
    platform::throwIfCancelled(stop);
    return parseSummaryAnswer(answer, LLMSettings::ollamaModel(defaults_), now_());
}

std::vector<std::string> SummarizationService::extractMeetingTags(const std::vector<TranscriptSegment>& segments,
                                                                  const std::string& title) {
    GenerationRequest request;
    request.prompt = SummaryPrompt::buildTagPrompt(segments, title);
    request.system = SummaryPrompt::tagSystemPrompt();
    request.json = true;
    request.temperature = 0.1f;
    std::string answer;
    try {
        answer = model_.routeGeneration(request);
    } catch (const std::exception&) {
        return {};
    }
    return decodeStringListAnswer(answer, "tags");
}

// The texts are moved out of the parsed answer. Ids are made here, so parsing the same answer
// twice gives action items with different ids.
Summary SummarizationService::parseSummaryAnswer(const std::string& answer, const std::string& modelName, Date now) {
    auto parsed = SummaryAnswerParser::parseSummaryAnswer(answer);
    Summary summary;
    summary.tldr = std::move(parsed.tldr);
    summary.keyPoints = std::move(parsed.keyPoints);
    summary.decisions = std::move(parsed.decisions);
    for (auto& item : parsed.actionItems) {
        ActionItem a;
        a.id = Uuid::random();
        a.description = std::move(item.description);
        a.assignee = std::move(item.assignee);
        summary.actionItems.push_back(std::move(a));
    }
    summary.generatedAt = now;
    summary.modelUsed = modelName;
    return summary;
}

} // namespace parlora
