/*
 * Turns the steps of a model load into property changes for the screens. The public calls pass
 * through private setters that return early when nothing changed and store the new value before
 * they signal, so a slot reads the new state. Progress and the end of a load carry the model's
 * name, which keeps a late report of one model from moving the display of another.
 */
#include "app/services/speech/LoadStatus.h"

#include <algorithm>

namespace parlora {

LoadStatus::LoadStatus(QObject* parent) : QObject(parent) {}

void LoadStatus::beginLoading(const std::string& modelName) {
    setLoadingModel(modelName);
    setProgress(0);
    setLastError(std::nullopt, std::nullopt);
    setRepairing(false);
}

// The progress shown stays where it was until the next report.
void LoadStatus::beginRepair(const std::string& modelName) {
    setLoadingModel(modelName);
    setRepairing(true);
}

void LoadStatus::reportProgress(const std::string& modelName, const InstallProgress& progress) {
    // A finished install reporting 1.0 shows as 0.99, as the load itself has yet to end.
    if (loadingModel_ == modelName) setProgress(std::min(progress.fraction, 0.99), progress.receivedBytes);
}

void LoadStatus::finishLoading(const std::string& modelName, bool succeeded, const std::optional<std::string>& error) {
    if (loadingModel_ == modelName) {
        setLoadingModel(std::nullopt);
        setProgress(0);
    }
    setRepairing(false);
    if (succeeded) {
        setLastError(std::nullopt, std::nullopt);
        setLastFinished(modelName);
    } else {
        // A failure without a text stores an empty string, so lastError() still holds a value.
        setLastError(error.value_or(""), modelName);
    }
}

void LoadStatus::setLoadingModel(std::optional<std::string> value) {
    if (loadingModel_ == value) return;
    loadingModel_ = std::move(value);
    emit loadingModelChanged();
}

void LoadStatus::setProgress(double value, std::optional<std::int64_t> receivedBytes) {
    // Both are compared because the bytes can grow while the fraction stands still.
    if (progress_ == value && receivedBytes_ == receivedBytes) return;
    progress_ = value;
    receivedBytes_ = receivedBytes;
    emit progressChanged();
}

void LoadStatus::setLastError(std::optional<std::string> value, std::optional<std::string> failedModel) {
    // The same text for a different model still counts as a change.
    if (lastError_ == value && lastFailedModel_ == failedModel) return;
    lastError_ = std::move(value);
    lastFailedModel_ = std::move(failedModel);
    emit lastErrorChanged();
}

void LoadStatus::setLastFinished(std::optional<std::string> value) {
    if (lastFinished_ == value) return;
    lastFinished_ = std::move(value);
    emit lastFinishedChanged();
}

void LoadStatus::setRepairing(bool value) {
    if (isRepairing_ == value) return;
    isRepairing_ = value;
    emit isRepairingChanged();
}

} // namespace parlora
