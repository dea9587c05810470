#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/model/Date.h"
#include "app/model/Uuid.h"

namespace parlora {

class AgentEnvironment;
class LanguageModel;
class MeetingAgentHost;

// The live agent: while a meeting is recorded it reads the last three minutes of the live transcript
// and asks the language model for a few short, open questions that would move the conversation
// forward, which it adds to the meeting. The first tick comes 60 seconds after the start, each later
// one 180 seconds after the previous one ended; a tick asks only when the window holds at least
// three segments, and adds at most three questions.
// Thread rule: lives on one thread (the UI thread); the model request runs in the background.
class MeetingAgent : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QDateTime lastTickAt READ lastTickAtValue NOTIFY lastTickAtChanged)
    Q_PROPERTY(QDateTime nextTickAt READ nextTickAtValue NOTIFY nextTickAtChanged)
    Q_PROPERTY(QString lastError READ lastErrorValue NOTIFY lastErrorChanged)

public:
    enum class Phase { idle, warmingUp, listening, waitingForSpeech, generating, errored };
    Q_ENUM(Phase)
    static QString toString(Phase phase);

    static constexpr double cycle = 180.0; // seconds: tick period and transcript window
    static constexpr std::chrono::seconds firstTickDelay{60};
    static constexpr size_t maxQuestionsPerTick = 3;

    MeetingAgent(LanguageModel& model, AgentEnvironment& environment, QObject* parent = nullptr);
    ~MeetingAgent() override;

    void startAgent(const Uuid& meetingID, std::weak_ptr<MeetingAgentHost> host);
    // Stops the loop; a model request already sent still applies its outcome when it arrives.
    void stopAgent();

    bool isRunning() const { return isRunning_; }
    Phase phase() const { return phase_; }
    QString phaseName() const { return toString(phase_); }
    std::optional<Date> lastTickAt() const { return lastTickAt_; }
    std::optional<Date> nextTickAt() const { return nextTickAt_; }
    std::optional<std::string> lastError() const { return lastError_; }

signals:
    void isRunningChanged();
    void phaseChanged();
    void lastTickAtChanged();
    void nextTickAtChanged();
    void lastErrorChanged();

private:
    QDateTime lastTickAtValue() const;
    QDateTime nextTickAtValue() const;
    QString lastErrorValue() const;
    void setRunning(bool running);
    void setPhase(Phase phase);
    void setLastTickAt(std::optional<Date> at);
    void setNextTickAt(std::optional<Date> at);
    void setLastError(std::optional<std::string> error);
    void loopStep(std::uint64_t run);
    void agentTick(std::function<void()> finished);

    LanguageModel& model_;
    AgentEnvironment& environment_;
    bool isRunning_ = false;
    Phase phase_ = Phase::idle;
    std::optional<Date> lastTickAt_;
    std::optional<Date> nextTickAt_;
    std::optional<std::string> lastError_;
    std::shared_ptr<void> timer_;
    std::weak_ptr<MeetingAgentHost> host_;
    std::optional<Uuid> meetingID_;
    std::uint64_t run_ = 0; // tells the loop that belongs to the current start from earlier ones
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace parlora
