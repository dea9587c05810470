#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "app/services/common/UiThread.h"
#include "app/services/llm/LLMSettings.h"

namespace parlora {

class AppServices;

// Whether the three engines are ready (speech model, language-model server, diarizer): warms all
// three up side by side, then polls their state once a second. Each screen that shows it makes its
// own monitor. The language model is the chosen back end's: the local server (started when it does
// not answer), a remote Ollama server (only asked, never started), or Azure OpenAI (its settings).
// Thread rule: UI thread only. Loads and server requests run on the root's workers and publish back
// on the UI thread; a monitor may be destroyed while they run.
class SystemStatus : public QObject {
    Q_OBJECT
    // "ok", "busy", "standby" or "off".
    Q_PROPERTY(QString whisper READ whisperText NOTIFY whisperChanged)
    Q_PROPERTY(QString ollama READ ollamaText NOTIFY ollamaChanged)
    Q_PROPERTY(QString diarizer READ diarizerText NOTIFY diarizerChanged)
    Q_PROPERTY(int ollamaModelsLoaded READ ollamaModelsLoaded NOTIFY ollamaChanged)
    Q_PROPERTY(QString ollamaActiveTag READ ollamaActiveTagText NOTIFY ollamaChanged)
    Q_PROPERTY(double whisperProgress READ whisperProgress NOTIFY whisperChanged)
    // The bytes received while a download of unknown size runs for the load; -1 otherwise.
    Q_PROPERTY(qint64 whisperReceivedBytes READ whisperReceivedBytesValue NOTIFY whisperChanged)
    // Empty while no load runs.
    Q_PROPERTY(QString whisperLoadingModel READ whisperLoadingModelText NOTIFY whisperChanged)
    // The chosen language-model back end ("localOllama", "remoteOllama", "azureOpenAI") that the
    // language-model state describes.
    Q_PROPERTY(QString backend READ backendText NOTIFY ollamaChanged)
    // Why the chosen speech model is not loaded and what to do, while `whisper` is "off"; else empty.
    Q_PROPERTY(QString whisperError READ whisperErrorText NOTIFY whisperChanged)
    // Why the local language-model server cannot be asked at all (its address cannot be used: the
    // address and what is wrong with it), while `ollama` is "off" for the local back end; else empty.
    Q_PROPERTY(QString ollamaError READ ollamaErrorText NOTIFY ollamaChanged)
    // Why the speaker models are not ready and what to do, while `diarizer` is "off"; else empty.
    Q_PROPERTY(QString diarizerError READ diarizerErrorText NOTIFY diarizerChanged)
    // How far the speaker models' first-use install is, while `diarizer` is "busy" with one; else 0.
    Q_PROPERTY(double diarizerProgress READ diarizerProgress NOTIFY diarizerChanged)

public:
    enum class State { ok, busy, standby, off };
    static const char* toString(State state);

    struct Options {
        std::chrono::milliseconds pollInterval{std::chrono::seconds(1)};
    };
    // What one poll found off the UI thread. For Azure OpenAI there is no server to ask: it counts as
    // reachable when its settings are complete.
    struct Poll {
        bool speechModelLoaded = false;
        bool diarizerLoaded = false;
        bool serverReachable = false;
        std::vector<std::string> loadedModels;
        LLMBackend backend = LLMBackend::localOllama;
        // The back end was changed, or a newer check published, while this one asked: its
        // language-model part describes what is no longer shown and is left out.
        bool languageSuperseded = false;
    };

    explicit SystemStatus(AppServices& services, QObject* parent = nullptr);
    SystemStatus(AppServices& services, Options options, QObject* parent = nullptr);
    ~SystemStatus() override;

    // Ends a running monitoring and starts afresh: the three warm-ups, then a poll every interval.
    Q_INVOKABLE void startMonitoring();
    // No poll follows; warm-ups already running still publish what they find.
    Q_INVOKABLE void stopMonitoring();
    bool isMonitoring() const { return monitoring_; }

    // One warm-up each (a bubble's tap); `done` runs on the UI thread when it has published.
    Q_INVOKABLE void warmTranscriptionModel() { warmTranscription({}); }
    Q_INVOKABLE void warmLanguageModel() { warmLanguage({}); }
    Q_INVOKABLE void warmDiarizer() { warmDiarization({}); }
    void warmTranscription(std::function<void()> done);
    void warmLanguage(std::function<void()> done);
    void warmDiarization(std::function<void()> done);
    // The three warm-ups side by side; `done` when all three have published. The speech model's is
    // left out while the chosen model's last load in this run ended without it: it waits for a tap.
    void warmUpEngines(std::function<void()> done = {});
    // One poll; `done` after it has been applied.
    void refreshStatus(std::function<void()> done = {});
    // Publishes a poll with the speech model's load status and the configured model.
    void applyStatus(const Poll& poll);
    // Polls applied since the monitor was made.
    int pollCount() const { return pollCount_; }

    State whisper() const { return whisper_; }
    State ollama() const { return ollama_; }
    State diarizer() const { return diarizer_; }
    int ollamaModelsLoaded() const { return ollamaModelsLoaded_; }
    const std::string& ollamaActiveTag() const { return ollamaActiveTag_; }
    double whisperProgress() const { return whisperProgress_; }
    const std::optional<std::int64_t>& whisperReceivedBytes() const { return whisperReceivedBytes_; }
    qint64 whisperReceivedBytesValue() const { return whisperReceivedBytes_.value_or(-1); }
    const std::optional<std::string>& whisperLoadingModel() const { return whisperLoadingModel_; }
    LLMBackend backend() const { return backend_; }
    const std::string& whisperError() const { return whisperError_; }
    std::string ollamaError() const;
    const std::string& diarizerError() const { return diarizerError_; }
    double diarizerProgress() const { return diarizerProgress_; }

signals:
    void whisperChanged();
    void ollamaChanged();
    void diarizerChanged();

private:
    QString whisperText() const { return QString::fromLatin1(toString(whisper_)); }
    QString ollamaText() const { return QString::fromLatin1(toString(ollama_)); }
    QString diarizerText() const { return QString::fromLatin1(toString(diarizer_)); }
    QString ollamaActiveTagText() const { return QString::fromStdString(ollamaActiveTag_); }
    QString whisperLoadingModelText() const { return QString::fromStdString(whisperLoadingModel_.value_or("")); }
    QString backendText() const;

    // The chosen back end as stored now, and the address of its Ollama server (none: the local one).
    struct Target {
        LLMBackend backend = LLMBackend::localOllama;
        std::optional<std::string> host;
        bool azureConfigured = false;
        bool operator==(const Target&) const = default;
    };
    Target languageTarget() const;
    // Numbers a language-model check as it starts.
    std::uint64_t beginLanguageCheck() { return ++languageChecks_; }
    enum class Verdict { publish, older, otherTarget };
    // Whether the result of check `check`, asked of `target`, may be published: not when the back end
    // has changed since (otherTarget), nor when a later check has published already (older); a
    // slow server's answer would otherwise overwrite a newer state. Marks it published when it may.
    Verdict judgeLanguageResult(std::uint64_t check, const Target& target);
    // After a result for a back end no longer chosen was dropped: the chosen one is shown as being
    // checked (Azure at once, by its settings), and a check of it is started.
    void showChosenBackEnd();
    QString whisperErrorText() const { return QString::fromStdString(whisperError_); }
    QString ollamaErrorText() const { return QString::fromStdString(ollamaError()); }
    QString diarizerErrorText() const { return QString::fromStdString(diarizerError_); }

    // Runs `work` on a worker and `then` on the UI thread, unless this monitor is gone by then.
    template <typename Result>
    void offThread(std::function<Result()> work, std::function<void(Result)> then);
    void pollLoop(std::uint64_t generation);
    std::string configuredModel() const;
    // Copies the speech model's load (the model and its progress) from the load status, busy while
    // one runs; returns whether one runs.
    bool followSpeechLoad();
    // The chosen speech model's last load in this run ended without it (cancelled or failed), and
    // none runs now.
    bool chosenSpeechModelEndedUnloaded() const;
    void setWhisper(State state);
    // The speech model's state when no load runs: ok when loaded, off when the chosen model's last
    // load failed (with its message), else standby.
    void settleWhisper(bool loaded);
    void setDiarizer(State state);
    // The diarizer's state when no warm-up runs: ok when loaded, busy while its models are installed,
    // off when their last install failed (with its message), else standby.
    void settleDiarizer(bool loaded);
    void setOllama(State state, int modelsLoaded, std::string activeTag, LLMBackend backend);

    AppServices& services_;
    Options options_;
    std::uint64_t generation_ = 0; // a new monitoring or a stop ends the polls of the one before
    std::uint64_t languageChecks_ = 0;    // language-model checks started (warm-ups and polls)
    std::uint64_t languagePublished_ = 0; // the latest of them whose result was published
    bool monitoring_ = false;
    int pollCount_ = 0;

    State whisper_ = State::standby;
    State ollama_ = State::off;
    State diarizer_ = State::standby;
    int ollamaModelsLoaded_ = 0;
    std::string ollamaActiveTag_;
    LLMBackend backend_ = LLMBackend::localOllama;
    double whisperProgress_ = 0;
    std::optional<std::int64_t> whisperReceivedBytes_;
    std::optional<std::string> whisperLoadingModel_;
    std::string whisperError_;
    std::string diarizerError_;
    int diarizerWarmUps_ = 0; // warm-ups of the diarizer still running
    double diarizerProgress_ = 0;
    UiThread ui_{this};
};

} // namespace parlora
