#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "app/services/speech/InstallProgress.h"

namespace parlora {

// The speaker models' first-use install as the settings and the status monitor show it: whether one
// runs, how far it is, and why the last one failed (German, what to do included). Every change is
// signalled.
// Thread rule: lives on the UI thread; read and change it there only (the service posts its changes).
class DiarizerModelStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    // Empty while there is no problem.
    Q_PROPERTY(QString problem READ problemText NOTIFY changed)

public:
    explicit DiarizerModelStatus(QObject* parent = nullptr) : QObject(parent) {}

    bool installing() const { return installing_; }
    double progress() const { return progress_; }
    // While a download of a checkpoint listed without a size runs: the bytes it received so far.
    const std::optional<std::int64_t>& receivedBytes() const { return receivedBytes_; }
    const std::optional<std::string>& problem() const { return problem_; }
    QString problemText() const { return QString::fromStdString(problem_.value_or("")); }

    // An install starts: progress 0; the last problem stays until the install has ended.
    void beginInstall();
    // Ignored while no install runs; the fraction capped at 0.99 until the install has ended.
    void reportProgress(const InstallProgress& progress);
    // The install or load ended: with the problem's text, or none when the models are ready.
    void finish(std::optional<std::string> problem);

signals:
    void changed();

private:
    bool installing_ = false;
    double progress_ = 0;
    std::optional<std::int64_t> receivedBytes_;
    std::optional<std::string> problem_;
};

} // namespace parlora
