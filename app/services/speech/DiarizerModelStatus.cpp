/*
 * Holds the install state that is shown and emits changed() only when a call alters it, so
 * repeated reports cause no refresh. Progress counts only between beginInstall() and finish().
 */
#include "app/services/speech/DiarizerModelStatus.h"

#include <algorithm>

namespace parlora {

void DiarizerModelStatus::beginInstall() {
    if (installing_ && progress_ == 0 && !receivedBytes_) return;
    installing_ = true;
    progress_ = 0;
    receivedBytes_.reset();
    emit changed();
}

void DiarizerModelStatus::reportProgress(const InstallProgress& progress) {
    if (!installing_) return;
    const double capped = std::clamp(progress.fraction, 0.0, 0.99);
    // Compares the capped value: after 0.995, a report of 1 is 0.99 again and emits nothing.
    if (capped == progress_ && progress.receivedBytes == receivedBytes_) return;
    progress_ = capped;
    receivedBytes_ = progress.receivedBytes;
    emit changed();
}

void DiarizerModelStatus::finish(std::optional<std::string> problem) {
    // Also called without an install before it, so the problem is compared too.
    if (!installing_ && progress_ == 0 && !receivedBytes_ && problem_ == problem) return;
    installing_ = false;
    progress_ = 0;
    receivedBytes_.reset();
    problem_ = std::move(problem);
    emit changed();
}

} // namespace parlora
