#include <QCoreApplication>
#include <QEventLoop>
#include <QQuickWindow>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/speech/StreamingTranscriber.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/AppServices.h"
#include "testing/ModelFolders.h"
#include "testing/TempDir.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using namespace std::chrono_literals;
using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// Qt's global pool as on a machine with two cores, given back as it was at the end.
class TwoCorePool {
public:
    TwoCorePool() : before_(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(2);
    }
    ~TwoCorePool() { QThreadPool::globalInstance()->setMaxThreadCount(before_); }

private:
    int before_;
};

// The frames the window has drawn, for a model load that lasts until the window drew one more.
class FrameCount {
public:
    void drawn()
    {
        std::lock_guard lock(mutex_);
        ++frames_;
        changed_.notify_all();
    }
    // Waits until a frame is drawn after the call began, or until close().
    void waitForNextFrame()
    {
        std::unique_lock lock(mutex_);
        const int from = frames_;
        changed_.wait(lock, [&] { return frames_ > from || closed_; });
    }
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int frames_ = 0;
    bool closed_ = false;
};

// Watches the steps of the test's loop on the UI thread (a frame drawn, a round of events). A step
// still going after `limit` waits for something that cannot come: the watchdog then gives Qt's
// global pool more threads, which frees a paint that waits for it, and records that it had to.
class UiWatchdog {
public:
    explicit UiWatchdog(std::chrono::seconds limit)
        : thread_([this, limit](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              while (!stop.stop_requested()) {
                  changed_.wait_for(lock, stop, 50ms, [] { return false; });
                  if (stepBegan_ && std::chrono::steady_clock::now() - *stepBegan_ > limit && !rescued_) {
                      rescued_ = true;
                      QThreadPool::globalInstance()->setMaxThreadCount(16);
                  }
              }
          })
    {
    }
    ~UiWatchdog()
    {
        thread_.request_stop();
        thread_.join();
    }
    void stepBegins()
    {
        std::lock_guard lock(mutex_);
        stepBegan_ = std::chrono::steady_clock::now();
    }
    void stepEnds()
    {
        std::lock_guard lock(mutex_);
        stepBegan_.reset();
    }
    bool rescued()
    {
        std::lock_guard lock(mutex_);
        return rescued_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::chrono::steady_clock::time_point> stepBegan_;
    bool rescued_ = false;
    std::jthread thread_;
};

// The scripted engine decoder reads a window's opening tone: 300 Hz says " Hello world. ...",
// 1200 Hz " Good bye. ...".
std::vector<float> tone(double hz, double seconds)
{
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / 16000));
    return samples;
}

bool hasSegment(const std::vector<TranscriptSegment>& segments, const std::string& text, AudioSource source)
{
    for (const TranscriptSegment& s : segments)
        if (s.text == text && s.source == source)
            return true;
    return false;
}

// The software renderer hands large fills to Qt's global pool and waits for them; with two threads
// in it, live chunks that held both while the model loaded (one loading and reporting to the UI
// thread, the other waiting for the load) froze the window, and the load with it. The window goes on
// drawing while both tracks' chunks load the speech model, and the chunks come back transcribed.
TEST(LiveTranscriptionWhilePaintingTest, TheWindowKeepsDrawingWhileBothTracksLoadTheSpeechModel)
{
    TwoCorePool twoCores;
    testsupport::TempDir models;
    testsupport::assembleScriptedModelFolder(models / "openai_whisper-base");
    FrameCount frames;
    FixtureApp app(UiFixtures::meetings(), std::string(), false, [&](AppServices::Options& options) {
        options.transcription.bundledModelsFolder = models.path();
        options.transcription.engineFactory = [&frames](const auralex::AuralexConfig& config) {
            frames.waitForNextFrame(); // the load goes on until the window has drawn
            return makeAuralexEngine(config);
        };
    });
    QmlScene scene;
    ASSERT_TRUE(scene.load(QStringLiteral(R"(
import QtQuick
Window {
    width: 1200; height: 760
    color: "white"
    Rectangle {
        anchors.fill: parent; anchors.margins: 24; radius: 16
        gradient: Gradient {
            GradientStop { position: 0; color: "#803366cc" }
            GradientStop { position: 1; color: "#80cc6633" }
        }
    }
    Rectangle {
        x: 200; y: 150; width: 800; height: 460; color: "#6000a060"
        NumberAnimation on rotation { from: 0; to: 360; duration: 3000; loops: Animation.Infinite }
    }
}
)")))
        << scene.warnings().join('\n').toStdString();

    auto live = std::make_unique<StreamingTranscriber>(std::string("en"), app.services().speechBackend());
    live->startStreaming();
    // Five seconds on each track: one chunk each, both at once.
    live->appendSamples(tone(300, 5), AudioSource::microphone);
    live->appendSamples(tone(1200, 5), AudioSource::system);

    UiWatchdog watchdog(10s);
    const auto done = [&] {
        return hasSegment(live->partialSegments(), "Hello world", AudioSource::microphone) &&
               hasSegment(live->partialSegments(), "Good bye", AudioSource::system);
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s; // a guard against a hang, no speed check
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        watchdog.stepBegins();
        scene.grab();
        frames.drawn();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        watchdog.stepEnds();
    }
    frames.close();
    EXPECT_FALSE(watchdog.rescued()) << "the UI thread was stuck for 10 s drawing a frame or serving events: it "
                                        "waited for Qt's global pool while the live chunks held it";
    EXPECT_TRUE(done()) << live->partialSegments().size() << " live segments; " << live->lastError();
    EXPECT_EQ(app.services().loadStatus().lastFinished(), "openai_whisper-base");
    live.reset();
}

} // namespace
} // namespace parlora::ui
