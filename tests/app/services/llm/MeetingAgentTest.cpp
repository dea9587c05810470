/*
 * Drives a MeetingAgent through whole listening cycles without real time, threads or a language
 * model, and checks the prompt helpers on fixed input. The fixture gives the agent a clock moved
 * by hand, a scripted model and a fake host. A test starts the agent, advances the clock, then
 * reads the phase, the tick times, the recorded requests and the appended questions. Timer actions
 * run inside advance(), on the test's own thread and in order of their due times. To keep a tick
 * unfinished, a test sets holdWork before advancing and calls releaseWork() later.
 */
#include "app/services/llm/MeetingAgent.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <map>

#include "app/services/llm/AgentEnvironment.h"
#include "app/services/llm/LanguageModel.h"
#include "app/services/llm/MeetingAgentHost.h"
#include "app/services/llm/MeetingAgentPrompt.h"
#include "platform/log/LogCapture.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;
using Phase = MeetingAgent::Phase;

// A clock moved by hand; background work runs at once or when the test releases it.
class ManualEnvironment final : public AgentEnvironment {
public:
    Date now() const override { return now_; }
    // The returned token is what keeps the timer alive. The list holds only a weak_ptr to it, so a
    // caller that drops or replaces its handle cancels the timer. The due time counts from now_,
    // which during advance() is the due time of the action being run.
    std::shared_ptr<void> schedule(std::chrono::milliseconds delay, std::function<void()> action) override {
        auto token = std::make_shared<int>(0);
        timers_.push_back({now_ + delay, std::move(action), token});
        return token;
    }
    // Without holdWork both callbacks have finished when this returns, so a whole tick fits inside
    // one timer action. With it, both are parked and the agent stays in the middle of its tick.
    void runInBackground(std::function<void()> work, std::function<void()> done) override {
        if (holdWork) {
            held_.push_back({std::move(work), std::move(done)});
            return;
        }
        work();
        done();
    }
    // Goes from one due timer to the next instead of jumping to the target, so each action sees
    // its own due time as now. Timers set by an action can fire in the same call: advancing 240 s
    // from the start runs the 60 s timer, and the one it sets for 180 s later is then due at 240 s
    // and runs too.
    void advance(std::chrono::milliseconds by) {
        Date target = now_ + by;
        for (;;) {
            // Repeated on each round, because the action that just ran may have dropped the token
            // of a timer still in the list.
            std::erase_if(timers_, [](auto& t) { return t.token.expired(); });
            auto next = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return a.due < b.due; });
            // A timer due exactly at the target still runs, so advance(60s) is enough for a 60 s
            // timer.
            if (next == timers_.end() || next->due > target) break;
            now_ = next->due;
            // The action is moved out and its entry erased before the call: the action may
            // schedule again, and growing the vector would invalidate the iterator.
            auto action = std::move(next->action);
            timers_.erase(next);
            action();
        }
        now_ = target;
    }
    void releaseWork() {
        // The list is taken over first, so work parked by a done callback goes into held_ and not
        // into the list being walked.
        auto held = std::move(held_);
        for (auto& [work, done] : held) {
            work();
            done();
        }
    }
    bool holdWork = false;

private:
    struct Pending {
        Date due;
        std::function<void()> action;
        std::weak_ptr<int> token;
    };
    // A fixed start keeps the results independent of the machine's clock.
    Date now_ = std::chrono::system_clock::from_time_t(1'750'000'000);
    std::vector<Pending> timers_;
    std::vector<std::pair<std::function<void()>, std::function<void()>>> held_;
};

class ScriptedModel final : public LanguageModel {
public:
    std::string routeGeneration(const GenerationRequest& request) override {
        // Recorded before the possible throw, so failed attempts count in requests too.
        requests.push_back(request);
        if (failWith) throw std::runtime_error(*failWith);
        return answer;
    }
    std::string answer = R"({"questions": ["Wer entscheidet?"]})";
    std::optional<std::string> failWith;
    std::vector<GenerationRequest> requests;
};

class FakeHost final : public MeetingAgentHost {
public:
    std::vector<TranscriptSegment> liveSegments() const override { return segments; }
    // An unknown id gives nullopt, which differs from a known meeting with an empty list.
    std::optional<std::vector<AgentQuestion>> agentQuestions(const Uuid& id) const override {
        auto it = questions.find(id);
        return it == questions.end() ? std::nullopt : std::optional(it->second);
    }
    // Only records the call. The questions map stays as it was, so a later tick does not see these
    // questions as earlier ones.
    void appendAgentQuestions(const Uuid& id, const std::vector<std::string>& texts, double start) override {
        appended.push_back({id, texts, start});
    }
    struct Append {
        Uuid id;
        std::vector<std::string> texts;
        double start;
    };
    std::vector<TranscriptSegment> segments;
    std::map<Uuid, std::vector<AgentQuestion>> questions;
    std::vector<Append> appended;
};

// Makes a segment one second long that ends at the given second: seg(220, "c") runs from 219 to
// 220.
TranscriptSegment seg(double end, std::string text, std::optional<std::string> speaker = "Anna") {
    return TranscriptSegment{{}, std::move(text), end - 1, end, std::move(speaker), {}};
}

class MeetingAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Three segments are just enough for a tick to ask the model; with two in the window it
        // waits for speech.
        host_->segments = {seg(10, "a"), seg(20, "b"), seg(30, "c")};
        start_ = env_.now();
    }
    Date at(std::chrono::seconds s) const { return start_ + s; }

    ManualEnvironment env_;
    ScriptedModel model_;
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
    // Declared after the model and the environment it is given, so it is destroyed before them.
    MeetingAgent agent_{model_, env_};
    Uuid meeting_ = Uuid::random();
    Date start_;
};

// The period of 180 s runs from the end of a tick, not from its start. The first tick ends at once
// at 60 s, so the second is due at 240 s. That one is held until 265 s, which moves the third to
// 445 s.
TEST_F(MeetingAgentTest, FirstTickAfterSixtySecondsThenEveryCycleAfterTheTickEnded) {
    QSignalSpy phaseSpy(&agent_, &MeetingAgent::phaseChanged);
    agent_.startAgent(meeting_, host_);
    EXPECT_TRUE(agent_.isRunning());
    EXPECT_EQ(agent_.phase(), Phase::warmingUp);
    EXPECT_EQ(agent_.nextTickAt(), at(60s));

    env_.advance(59s);
    EXPECT_TRUE(model_.requests.empty());
    env_.advance(1s);
    ASSERT_EQ(model_.requests.size(), 1u);
    EXPECT_EQ(agent_.phase(), Phase::listening);
    EXPECT_EQ(agent_.lastTickAt(), at(60s));
    EXPECT_EQ(agent_.nextTickAt(), at(240s));
    ASSERT_EQ(host_->appended.size(), 1u);
    EXPECT_EQ(host_->appended[0].id, meeting_);
    EXPECT_EQ(host_->appended[0].texts, std::vector<std::string>{"Wer entscheidet?"});

    // The model call's time adds to the period.
    env_.holdWork = true;
    // Brings the clock from 60 s to exactly 240 s. The second tick starts, but its work is parked,
    // so the phase stays at generating.
    env_.advance(180s);
    EXPECT_EQ(agent_.phase(), Phase::generating);
    EXPECT_EQ(agent_.nextTickAt(), at(240s)) << "while a tick runs the passed due time stays";
    env_.advance(25s);
    env_.releaseWork();
    EXPECT_EQ(agent_.lastTickAt(), at(265s));
    EXPECT_EQ(agent_.nextTickAt(), at(445s));
    env_.holdWork = false;
    // 265 s + 179 s is 444 s, one second short of the due time, so the count must still be 2.
    env_.advance(179s);
    EXPECT_EQ(model_.requests.size(), 2u);
    env_.advance(1s);
    EXPECT_EQ(model_.requests.size(), 3u);

    const auto& request = model_.requests.front();
    EXPECT_EQ(request.system, MeetingAgentPrompt::systemPrompt());
    EXPECT_TRUE(request.json);
    EXPECT_FALSE(request.onToken);
    EXPECT_FLOAT_EQ(request.temperature, 0.5f);
    // A lower bound, so additional signals do not break the test.
    EXPECT_GE(phaseSpy.count(), 4);

    agent_.stopAgent();
    EXPECT_FALSE(agent_.isRunning());
    EXPECT_EQ(agent_.phase(), Phase::idle);
    // Stopping clears the next due time but keeps the time of the last tick.
    EXPECT_EQ(agent_.nextTickAt(), std::nullopt);
    EXPECT_TRUE(agent_.lastTickAt().has_value());
    env_.advance(1000s);
    EXPECT_EQ(model_.requests.size(), 3u);
}

TEST_F(MeetingAgentTest, TickOutcomes) {
    // The window starts 180 s before the end of the last segment, but not below 0, and a segment
    // belongs to it by its end. With a last end of 400 it starts at 220: the segment ending at
    // 219.5 is out, the one ending at 220 is in, which leaves three. In the trimming row the text
    // around the JSON is skipped, the empty entry does not use up one of the three places, and D
    // is cut off.
    struct Case {
        const char* name;
        std::vector<TranscriptSegment> segments;
        std::string answer;
        std::optional<std::string> failure;
        Phase phase;
        size_t requests;
        std::vector<std::string> appended;
        double windowStart;
    } cases[] = {
        {"no segments", {}, "", std::nullopt, Phase::waitingForSpeech, 0, {}, 0},
        {"two in the window", {seg(10, "a"), seg(300, "b"), seg(400, "c")}, "", std::nullopt, Phase::waitingForSpeech, 0, {}, 0},
        {"window edge belongs to it", {seg(100, "a"), seg(219.5, "b"), seg(220, "c"), seg(300, "d"), seg(400, "e")},
         R"({"questions":["Q"]})", std::nullopt, Phase::listening, 1, {"Q"}, 220},
        {"at most three, trimmed, empty dropped", {seg(10, "a"), seg(20, "b"), seg(30, "c")},
         "Klar! {\"questions\": [\" A \", \"\", \"B\\t\", \"C\", \"D\"]} Ende", std::nullopt, Phase::listening, 1,
         {"A", "B", "C"}, 0},
        {"no JSON is a success without questions", {seg(10, "a"), seg(20, "b"), seg(30, "c")}, "} keine {",
         std::nullopt, Phase::listening, 1, {}, 0},
        {"failing model", {seg(10, "a"), seg(20, "b"), seg(30, "c")}, "", "Ollama-Daemon nicht erreichbar.",
         Phase::errored, 1, {}, 0},
    };
    for (const auto& c : cases) {
        ScriptedModel model;
        model.answer = c.answer;
        model.failWith = c.failure;
        auto host = std::make_shared<FakeHost>();
        host->segments = c.segments;
        MeetingAgent agent(model, env_);
        platform::LogCapture log;
        agent.startAgent(meeting_, host);
        env_.advance(60s);
        EXPECT_EQ(agent.phase(), c.phase) << c.name;
        EXPECT_EQ(model.requests.size(), c.requests) << c.name;
        // A tick without questions must not call the host at all, not even with an empty list.
        if (c.appended.empty()) {
            EXPECT_TRUE(host->appended.empty()) << c.name;
        } else {
            ASSERT_EQ(host->appended.size(), 1u) << c.name;
            EXPECT_EQ(host->appended[0].texts, c.appended) << c.name;
            EXPECT_EQ(host->appended[0].start, c.windowStart) << c.name;
        }
        if (c.failure) {
            EXPECT_EQ(agent.lastError(), c.failure);
            // A failed tick sets no last tick time, although the loop goes on.
            EXPECT_FALSE(agent.lastTickAt().has_value());
            EXPECT_TRUE(log.contains("[Parlora] MeetingAgent tick failed: " + *c.failure));
            // The next attempt is an ordinary one a cycle later, and its success clears the error.
            model.failWith.reset();
            model.answer = R"({"questions":[]})";
            env_.advance(180s);
            EXPECT_EQ(model.requests.size(), 2u);
            EXPECT_EQ(agent.phase(), Phase::listening);
            EXPECT_EQ(agent.lastError(), std::nullopt);
        } else if (c.requests > 0) {
            EXPECT_TRUE(agent.lastTickAt().has_value()) << c.name;
        }
        // All rows share one environment, so this row's agent must not leave a timer for the next
        // row's advance().
        agent.stopAgent();
    }
}

TEST_F(MeetingAgentTest, StopDuringWarmUpAndRestart) {
    agent_.startAgent(meeting_, host_);
    env_.advance(30s);
    agent_.stopAgent();
    env_.advance(300s);
    EXPECT_TRUE(model_.requests.empty());
    EXPECT_EQ(agent_.phase(), Phase::idle);
    EXPECT_EQ(agent_.nextTickAt(), std::nullopt);

    Uuid second = Uuid::random();
    agent_.startAgent(meeting_, host_);
    env_.advance(10s);
    // Restarting replaces the first loop. Its tick would have come 50 s into the next advance; the
    // new one comes at 60 s, so exactly one request is made, for the second meeting.
    agent_.startAgent(second, host_);
    env_.advance(60s);
    ASSERT_EQ(model_.requests.size(), 1u) << "one loop only";
    ASSERT_EQ(host_->appended.size(), 1u);
    EXPECT_EQ(host_->appended[0].id, second);
}

TEST_F(MeetingAgentTest, ATickInFlightAppliesItsOutcomeAfterStop) {
    env_.holdWork = true;
    agent_.startAgent(meeting_, host_);
    env_.advance(60s);
    // The model work is already parked here. Stopping ends the loop but does not discard that
    // tick: its question still reaches the host, and the phase moves on to listening.
    agent_.stopAgent();
    env_.releaseWork();
    EXPECT_EQ(agent_.phase(), Phase::listening);
    EXPECT_EQ(host_->appended.size(), 1u);
    EXPECT_EQ(agent_.nextTickAt(), std::nullopt) << "no loop continues after stop";
    env_.holdWork = false;
    env_.advance(1000s);
    EXPECT_EQ(model_.requests.size(), 1u);
}

TEST_F(MeetingAgentTest, AVanishedHostEndsTicksQuietly) {
    agent_.startAgent(meeting_, host_);
    // Drops the test's reference; the agent must not keep the host alive. The tick then asks
    // nothing and leaves the phase alone, yet the loop continues with 60 s + 180 s = 240 s.
    host_.reset();
    env_.advance(60s);
    EXPECT_TRUE(model_.requests.empty());
    EXPECT_EQ(agent_.phase(), Phase::warmingUp);
    EXPECT_EQ(agent_.nextTickAt(), at(240s));
}

TEST(MeetingAgentPromptTest, UserPrompt) {
    auto question = [](std::string text, AgentQuestion::Source source) {
        AgentQuestion q;
        q.text = std::move(text);
        q.source = source;
        return q;
    };
    std::vector<TranscriptSegment> window = {seg(5, "Hallo"), seg(6, "Ja", std::nullopt)};
    // An empty question list is shown as a dash, and a segment without a speaker gets the label
    // Speaker.
    EXPECT_EQ(MeetingAgentPrompt::buildUserPrompt({}, window),
              "Bisherige offene Fragen:\n—\n\nLetzte 3 Minuten Gesprächsausschnitt:\nAnna: Hallo\nSpeaker: Ja\n\nJSON:");

    // Ten questions go in, but only the last eight appear, so F0 and F1 are dropped. Even numbers
    // are auto and odd ones user, which shows that the order and each source are kept.
    std::vector<AgentQuestion> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(question("F" + std::to_string(i), i % 2 ? AgentQuestion::Source::user : AgentQuestion::Source::auto_));
    EXPECT_EQ(MeetingAgentPrompt::buildUserPrompt(ten, {seg(1, "x")}),
              "Bisherige offene Fragen:\n- (auto) F2\n- (user) F3\n- (auto) F4\n- (user) F5\n- (auto) F6\n- (user) F7\n"
              "- (auto) F8\n- (user) F9\n\nLetzte 3 Minuten Gesprächsausschnitt:\nAnna: x\n\nJSON:");

    // Compared as a whole with the golden file, so a change to the wording has to be made in both
    // places.
    EXPECT_EQ(MeetingAgentPrompt::systemPrompt(),
              testsupport::readFile(testsupport::sourceDir() / "tests/app/services/llm/golden/agent_system_prompt.txt"));
    // The window starts from the last segment by position, not the latest end.
    EXPECT_EQ(MeetingAgentPrompt::windowStart({seg(500, "late"), seg(300, "last")}, 180), 120);
    // 100 - 180 would be -80; the start is held at 0.
    EXPECT_EQ(MeetingAgentPrompt::windowStart({seg(100, "a")}, 180), 0);
}

} // namespace
} // namespace parlora
