#pragma once

#include <string>

#include "conversion/fetch/ModelInstallError.h"

namespace parlora {

// What the settings and the diarization status say when the speaker models could not be made ready,
// in German: why, and what the user can do (accept the gated model's conditions and set a token, retry
// online, free space). Meetings meanwhile complete without speaker names, which the text says too.
struct DiarizerModelProblem {
    // The install's kinds; a refused access is told apart by whether a token was sent at all.
    enum class Cause {
        noConnection,
        unavailable,
        noToken,
        tokenRefused,
        noSpace,
        damagedDownload,
        cancelled,
        failed,
        serverBusy,
        serverError,
        interrupted,
        installedElsewhere,
        tooSlow,
    };

    Cause cause = Cause::failed;
    std::string summary; // "Sprecher-Modell konnte nicht geladen werden: keine Verbindung zum Modell-Server."
    std::string remedy;  // what to do
    std::string detail;  // the technical cause, kept for damaged or failed installs; else empty

    // The lines above joined by line breaks (empty ones left out).
    std::string text() const;

    static Cause causeOf(ModelInstallError::Kind kind, bool tokenSent);
    // `hubPage`: the page of the refused repository, where its conditions are accepted.
    static DiarizerModelProblem make(Cause cause, const std::string& hubPage, const std::string& detail = {});
};

} // namespace parlora
