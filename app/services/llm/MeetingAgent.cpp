/*
 * Runs a self-renewing loop: a timer calls loopStep(), which starts agentTick(), and the tick's
 * finished callback schedules the next timer. A tick reads the host's segments, builds a prompt,
 * sends it in the background and applies the outcome back on the agent's thread. As each tick
 * reports finished before another is scheduled, the ticks of one run never overlap. The run number
 * ends outdated loops, and the alive flag guards completions that arrive after destruction.
 */
#include "app/services/llm/MeetingAgent.h"

#include "app/services/llm/AgentEnvironment.h"
#include "app/services/llm/LanguageModel.h"
#include "app/services/llm/MeetingAgentHost.h"
#include "app/services/llm/MeetingAgentPrompt.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

QDateTime toQt(const std::optional<Date>& date) {
    // An absent date becomes an invalid QDateTime, which is how the properties show "none".
    if (!date) return {};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Converts to whole milliseconds, dropping any smaller part: 180.0 gives 180000 ms.
std::chrono::milliseconds seconds(double s) { return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000)); }

} // namespace

QString MeetingAgent::toString(Phase phase) {
    switch (phase) {
    case Phase::idle: return QStringLiteral("idle");
    case Phase::warmingUp: return QStringLiteral("warmingUp");
    case Phase::listening: return QStringLiteral("listening");
    case Phase::waitingForSpeech: return QStringLiteral("waitingForSpeech");
    case Phase::generating: return QStringLiteral("generating");
    case Phase::errored: return QStringLiteral("errored");
    }
    return {};
}

MeetingAgent::MeetingAgent(LanguageModel& model, AgentEnvironment& environment, QObject* parent)
    : QObject(parent), model_(model), environment_(environment) {}

// Background completions hold their own reference to this flag, so they can still read it once the
// agent is gone.
MeetingAgent::~MeetingAgent() { *alive_ = false; }

void MeetingAgent::startAgent(const Uuid& meetingID, std::weak_ptr<MeetingAgentHost> host) {
    stopAgent();
    meetingID_ = meetingID;
    host_ = std::move(host);
    setRunning(true);
    setPhase(Phase::warmingUp);
    setNextTickAt(environment_.now() + firstTickDelay);
    // Both start and stop raise the number. A first start gives run 2 (1 from stopAgent(), then 2
    // here); a later stop makes it 3, so a callback still holding 2 does nothing.
    auto run = ++run_;
    timer_ = environment_.schedule(firstTickDelay, [this, run] { loopStep(run); });
}

void MeetingAgent::stopAgent() {
    ++run_;
    // Dropping the handle cancels the pending step. The meeting and host stay set, because a
    // request in flight may still deliver its questions.
    timer_.reset();
    setRunning(false);
    setPhase(Phase::idle);
    setNextTickAt(std::nullopt);
}

void MeetingAgent::loopStep(std::uint64_t run) {
    if (run != run_ || !isRunning_) return;
    agentTick([this, run] {
        // Checked again because the agent may have been stopped or restarted while the model was
        // working; without it an old tick would start a second loop beside the new one.
        if (run != run_ || !isRunning_) return;
        setNextTickAt(environment_.now() + seconds(cycle));
        timer_ = environment_.schedule(seconds(cycle), [this, run] { loopStep(run); });
    });
}

void MeetingAgent::agentTick(std::function<void()> finished) {
    auto host = host_.lock();
    // With no meeting or no living host the tick ends without changing the phase, but still calls
    // finished, so the loop tries again one cycle later.
    if (!meetingID_ || !host) return finished();
    const Uuid meetingID = *meetingID_;

    auto segments = host->liveSegments();
    double windowStart = MeetingAgentPrompt::windowStart(segments, cycle);
    auto window = MeetingAgentPrompt::window(segments, windowStart);
    // Too little speech skips the model request; lastTickAt_ and lastError_ keep their values.
    if (window.size() < 3) {
        setPhase(Phase::waitingForSpeech);
        return finished();
    }
    setPhase(Phase::generating);

    GenerationRequest request;
    // A meeting the host does not know is treated as one without earlier questions.
    request.prompt = MeetingAgentPrompt::buildUserPrompt(host->agentQuestions(meetingID).value_or(
                                                             std::vector<AgentQuestion>{}),
                                                         window);
    request.system = MeetingAgentPrompt::systemPrompt();
    request.json = true;
    request.temperature = 0.5f;
    std::weak_ptr<MeetingAgentHost> weakHost = host;
    // Gives up the strong reference before the request, so a long model call does not keep the
    // host alive.
    host.reset();

    struct Outcome {
        std::optional<std::string> answer;
        std::string error;
    };
    // Shared by both callbacks: the background one fills it, and the other reads it after that has
    // finished, so it needs no lock.
    auto outcome = std::make_shared<Outcome>();
    // The background work captures the model and not the agent, so the agent may be destroyed
    // during a request; the model must outlive it.
    LanguageModel& model = model_;
    environment_.runInBackground(
        [&model, request, outcome] {
            try {
                outcome->answer = model.routeGeneration(request);
            } catch (const std::exception& e) {
                outcome->error = e.what();
            }
        },
        [this, alive = alive_, outcome, weakHost, meetingID, windowStart, finished] {
            // Must come before any use of this. It works without a lock because the completion and
            // the destructor run on the same thread.
            if (!*alive) return;
            // A missing answer marks failure; an empty answer counts as success and simply yields
            // no questions.
            if (!outcome->answer) {
                platform::Log::parlora("MeetingAgent tick failed: " + outcome->error, platform::LogLevel::error);
                setLastError(outcome->error);
                setPhase(Phase::errored);
                return finished();
            }
            auto questions = MeetingAgentPrompt::extractQuestions(*outcome->answer, maxQuestionsPerTick);
            setLastTickAt(environment_.now());
            setLastError(std::nullopt);
            setPhase(Phase::listening);
            // The host may have gone during the request; the questions are then discarded, while
            // the tick still counts as successful.
            if (auto host = weakHost.lock(); host && !questions.empty())
                host->appendAgentQuestions(meetingID, questions, windowStart);
            // Comes last because it sets the next tick's time, so the 180 seconds are counted from
            // here and not from the tick's start.
            finished();
        });
}

QDateTime MeetingAgent::lastTickAtValue() const { return toQt(lastTickAt_); }
QDateTime MeetingAgent::nextTickAtValue() const { return toQt(nextTickAt_); }
QString MeetingAgent::lastErrorValue() const {
    return lastError_ ? QString::fromStdString(*lastError_) : QString();
}

void MeetingAgent::setRunning(bool running) {
    // Like the other setters, stores the value before emitting and stays silent when nothing
    // changed, so a slot reads the new value.
    if (isRunning_ == running) return;
    isRunning_ = running;
    emit isRunningChanged();
}

void MeetingAgent::setPhase(Phase phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    emit phaseChanged();
}

void MeetingAgent::setLastTickAt(std::optional<Date> at) {
    if (lastTickAt_ == at) return;
    lastTickAt_ = at;
    emit lastTickAtChanged();
}

void MeetingAgent::setNextTickAt(std::optional<Date> at) {
    if (nextTickAt_ == at) return;
    nextTickAt_ = at;
    emit nextTickAtChanged();
}

void MeetingAgent::setLastError(std::optional<std::string> error) {
    if (lastError_ == error) return;
    lastError_ = std::move(error);
    emit lastErrorChanged();
}

} // namespace parlora
