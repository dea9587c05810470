/*
 * Checks the gate that model installs pass through: how long a model's automatic loads pause after
 * failures, which failures count, and how installs take turns. The fixture's gate reads its time
 * from a member the tests move by hand, so pauses of minutes pass without sleeping. What
 * recordFailure stores comes back through refusal, for a load that is only due, or through
 * failedSince, for one that noted the failure count earlier. The last test uses real threads and
 * holds the gate through the Turn that enter returns.
 */
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>

#include <gtest/gtest.h>

#include "app/services/speech/ModelInstallGate.h"
#include "tests/support/Polling.h"

using namespace parlora;
using namespace std::chrono_literals;
using Attempt = ModelInstallGate::Attempt;
using Kind = ModelInstallError::Kind;

namespace {

class ModelInstallGateTest : public ::testing::Test {
protected:
    ModelInstallGate::Options options() {
        ModelInstallGate::Options o;
        o.firstPause = 30s;
        o.longestPause = 10min;
        // Reads the member at each call, so adding to now moves the gate's time as well.
        o.clock = [this] { return now; };
        return o;
    }

    // Declared before gate: members are initialised in this order, and the clock handed to gate
    // reads this one.
    std::chrono::steady_clock::time_point now{};
    ModelInstallGate gate{options()};
    const ModelInstallError damaged{Kind::damagedDownload, "Sprachmodell „Base“ konnte nicht geladen werden"};
};

TEST_F(ModelInstallGateTest, PausesDoubleWithEveryFailureInARowUpToTheLongest) {
    // The pause is 30 s times two for each earlier failure: the fifth gives 30 * 16 = 480 s, the
    // sixth would give 960 s and is held at 600 s. The huge count checks that the doubling does
    // not overflow.
    const std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> cases{
        {1, 30s}, {2, 60s}, {3, 120s}, {5, 480s}, {6, 600s}, {40, 600s}, {std::uint64_t(1) << 62, 600s}};
    for (const auto& [failures, pause] : cases) EXPECT_EQ(gate.pauseAfter(failures), pause) << failures;
}

TEST_F(ModelInstallGateTest, AfterAFailureOnlyLoadsNobodyAskedForWaitAndOnlyForTheirModel) {
    EXPECT_FALSE(gate.refusal("openai_whisper-base", Attempt::whenDue));
    gate.recordFailure("openai_whisper-base", damaged);

    const auto refused = gate.refusal("openai_whisper-base", Attempt::whenDue);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), Kind::damagedDownload);
    EXPECT_STREQ(refused->what(), damaged.what());
    EXPECT_FALSE(gate.refusal("openai_whisper-base", Attempt::now)) << "a retry someone asked for goes ahead";
    EXPECT_FALSE(gate.refusal("openai_whisper-small", Attempt::whenDue)) << "another model has its own record";

    // The pause ends exactly at its length: still refused at 29 s, let through at 30 s.
    now += 29s;
    EXPECT_TRUE(gate.refusal("openai_whisper-base", Attempt::whenDue));
    now += 1s;
    EXPECT_FALSE(gate.refusal("openai_whisper-base", Attempt::whenDue)) << "the pause is over";

    // The second failure in a row waits twice as long; a success forgets them all.
    gate.recordFailure("openai_whisper-base", damaged);
    now += 59s;
    EXPECT_TRUE(gate.refusal("openai_whisper-base", Attempt::whenDue));
    now += 1s;
    EXPECT_FALSE(gate.refusal("openai_whisper-base", Attempt::whenDue));
    // Without this success the next failure would be the third in a row and pause 120 s, so the
    // check after 30 s would fail.
    gate.recordSuccess("openai_whisper-base");
    gate.recordFailure("openai_whisper-base", damaged);
    now += 30s;
    EXPECT_FALSE(gate.refusal("openai_whisper-base", Attempt::whenDue)) << "the first pause again";
}

TEST_F(ModelInstallGateTest, ACancellationIsNoFailure) {
    gate.recordFailure("diarizer", ModelInstallError(Kind::cancelled, "cancelled"));
    EXPECT_FALSE(gate.refusal("diarizer", Attempt::whenDue));
    EXPECT_EQ(gate.failureCount(), 0u);
}

TEST_F(ModelInstallGateTest, ALoadThatWaitedThroughAFailureOfItsModelTakesIt) {
    // The count covers all models, so the model's name must be compared too: the failure of small
    // raises it without concerning base.
    const std::uint64_t before = gate.failureCount();
    EXPECT_FALSE(gate.failedSince("openai_whisper-base", before));
    gate.recordFailure("openai_whisper-small", damaged);
    EXPECT_FALSE(gate.failedSince("openai_whisper-base", before)) << "another model's failure";
    gate.recordFailure("openai_whisper-base", damaged);
    const auto failure = gate.failedSince("openai_whisper-base", before);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::damagedDownload);
    EXPECT_FALSE(gate.failedSince("openai_whisper-base", gate.failureCount())) << "a load that came afterwards tries";
}

TEST_F(ModelInstallGateTest, OneInstallAtATimeAndAWaitingOneCanBeStopped) {
    // Held in an optional so that reset can give the turn back in the middle of the test.
    std::optional<ModelInstallGate::Turn> first(gate.enter("Whisper openai_whisper-base", {}));
    EXPECT_TRUE(gate.busy());

    std::future<void> second = std::async(std::launch::async, [&] { const auto turn = gate.enter("the speaker models", {}); });
    std::stop_source stop;
    std::future<void> stopped = std::async(std::launch::async, [&] { const auto turn = gate.enter("Whisper small", stop.get_token()); });
    // Both threads must be queued first; otherwise the checks below could pass merely because a
    // thread had not started.
    ASSERT_TRUE(testsupport::waitFor([&] { return gate.waiting() == 2; }));
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

    stop.request_stop();
    try {
        stopped.get();
        ADD_FAILURE() << "a stopped wait went on";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), Kind::cancelled);
    }
    EXPECT_EQ(gate.waiting(), 1u);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

    first.reset();
    // Returns once the second install has had its turn and dropped it, as the turn is a local of
    // that thread's lambda.
    second.get();
    EXPECT_FALSE(gate.busy());
    EXPECT_EQ(gate.waiting(), 0u);
}

} // namespace
