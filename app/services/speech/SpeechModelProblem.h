#pragma once

#include <filesystem>
#include <string>

#include "app/services/speech/WhisperModelInstaller.h"

namespace parlora {

// What a screen says when a speech model could not be made ready, in German: which model (by the
// name the settings show), why, and what the user can do next (retry, free space, or convert a
// checkpoint they fetched themselves straight into the folder the service reads).
struct SpeechModelProblem {
    // The install's kinds, and one for a model folder that exists but does not load.
    enum class Cause {
        noConnection,
        unavailable,
        accessDenied,
        noSpace,
        damagedDownload,
        cancelled,
        failed,
        unreadable,
        serverBusy,
        serverError,
        interrupted,
        installedElsewhere,
        tooSlow,
        outOfMemory, // the engine could not get the memory to load the model
    };

    Cause cause = Cause::failed;
    std::string modelName;   // "openai_whisper-base"
    std::string displayName; // "Base"
    std::string summary;     // "Sprachmodell „Base“ konnte nicht geladen werden: keine Verbindung zum Modell-Server."
    std::string remedy;      // what to do, ending in ":" when the command follows
    std::string command;     // the one-line convert-whisper call into the model's folder; empty when cancelled
    std::string detail;      // the technical cause, kept for damaged or failed installs; else empty

    // The lines above joined by line breaks (empty ones left out): the text every screen shows.
    std::string text() const;

    static Cause causeOf(ModelInstallError::Kind kind);
    // `detail`: the installer's or engine's own message, shown only where it helps (a damaged
    // download names the tensor at fault).
    static SpeechModelProblem make(const std::string& modelName, Cause cause, const std::filesystem::path& modelFolder,
                                   const std::string& detail = {});
    // The settings' name of a model ("Base"); the raw name when it is none of the five.
    static std::string displayNameOf(const std::string& modelName);
    // convert-whisper ~/whisper-base <folder>; the folder quoted for a shell when it needs it.
    static std::string convertCommand(const std::string& modelName, const std::filesystem::path& modelFolder);
};

} // namespace parlora
