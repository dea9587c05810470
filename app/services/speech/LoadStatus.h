#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "app/services/speech/InstallProgress.h"

namespace parlora {

// The speech model's load as the settings screen and the status monitor show it: which model is
// loading (and whether a broken download is being repaired), the download progress, and how the
// last load ended. Every change is signalled.
// Thread rule: lives on the UI thread; read and change it there only.
class LoadStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString loadingModel READ loadingModelText NOTIFY loadingModelChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
    Q_PROPERTY(QString lastFinished READ lastFinishedText NOTIFY lastFinishedChanged)
    Q_PROPERTY(bool isRepairing READ isRepairing NOTIFY isRepairingChanged)
    // The model whose load ended with `lastError`; empty while there is no error.
    Q_PROPERTY(QString lastFailedModel READ lastFailedModelText NOTIFY lastErrorChanged)

public:
    explicit LoadStatus(QObject* parent = nullptr);

    const std::optional<std::string>& loadingModel() const { return loadingModel_; }
    double progress() const { return progress_; }
    // While the download of a checkpoint listed without a size runs: the bytes it received so far.
    const std::optional<std::int64_t>& receivedBytes() const { return receivedBytes_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::optional<std::string>& lastFinished() const { return lastFinished_; }
    bool isRepairing() const { return isRepairing_; }
    const std::optional<std::string>& lastFailedModel() const { return lastFailedModel_; }

    QString loadingModelText() const { return QString::fromStdString(loadingModel_.value_or("")); }
    QString lastErrorText() const { return QString::fromStdString(lastError_.value_or("")); }
    QString lastFinishedText() const { return QString::fromStdString(lastFinished_.value_or("")); }
    QString lastFailedModelText() const { return QString::fromStdString(lastFailedModel_.value_or("")); }

    // A load of `modelName` starts: loading it, progress 0, no error, not repairing.
    void beginLoading(const std::string& modelName);
    // An incomplete download of `modelName` is wiped and fetched again.
    void beginRepair(const std::string& modelName);
    // Install progress of `modelName`, its fraction capped at 0.99; ignored unless that model is loading.
    void reportProgress(const std::string& modelName, const InstallProgress& progress);
    // The load ended. Clears the loading entries only when they are this model's. A failure names
    // its model in lastFailedModel, so a screen can show it on that model even when another is chosen.
    void finishLoading(const std::string& modelName, bool succeeded, const std::optional<std::string>& error);

signals:
    void loadingModelChanged();
    void progressChanged();
    void lastErrorChanged();
    void lastFinishedChanged();
    void isRepairingChanged();

private:
    void setLoadingModel(std::optional<std::string> value);
    void setProgress(double value, std::optional<std::int64_t> receivedBytes = std::nullopt);
    void setLastError(std::optional<std::string> value, std::optional<std::string> failedModel);
    void setLastFinished(std::optional<std::string> value);
    void setRepairing(bool value);

    std::optional<std::string> loadingModel_;
    double progress_ = 0;
    std::optional<std::int64_t> receivedBytes_;
    std::optional<std::string> lastError_;
    std::optional<std::string> lastFailedModel_;
    std::optional<std::string> lastFinished_;
    bool isRepairing_ = false;
};

} // namespace parlora
