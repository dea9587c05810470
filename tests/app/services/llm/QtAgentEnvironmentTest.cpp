#include "app/services/llm/QtAgentEnvironment.h"

#include <QThread>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>

#include "testing/QtPolling.h"

namespace parlora {
namespace {

// The agent's requests run on the pool the environment was given (one its owner waits for), never
// on Qt's global pool, which the UI thread needs to paint; the answer comes back on this thread.
TEST(QtAgentEnvironmentTest, WorkRunsOnTheGivenPoolAndDoneOnTheCallingThread) {
    QThreadPool workers;
    QtAgentEnvironment environment(workers);
    std::atomic<QThread*> workThread{nullptr};
    QThread* doneThread = nullptr;
    bool done = false;
    environment.runInBackground([&] { workThread = QThread::currentThread(); },
                                [&] {
                                    doneThread = QThread::currentThread();
                                    done = true;
                                });
    ASSERT_TRUE(testsupport::waitForEvents([&] { return done; }));
    EXPECT_TRUE(workers.contains(workThread));
    EXPECT_EQ(doneThread, QThread::currentThread());
}

} // namespace
} // namespace parlora
