#include "app/services/speech/DiarizerModelStatus.h"

#include <algorithm>

namespace parlora {

void DiarizerModelStatus::beginInstall() {
    if (installing_ && progress_ == 0) return;
    installing_ = true;
    progress_ = 0;
    emit changed();
}

void DiarizerModelStatus::reportProgress(double fraction) {
    if (!installing_) return;
    const double capped = std::clamp(fraction, 0.0, 0.99);
    if (capped == progress_) return;
    progress_ = capped;
    emit changed();
}

void DiarizerModelStatus::finish(std::optional<std::string> problem) {
    if (!installing_ && progress_ == 0 && problem_ == problem) return;
    installing_ = false;
    progress_ = 0;
    problem_ = std::move(problem);
    emit changed();
}

} // namespace parlora
