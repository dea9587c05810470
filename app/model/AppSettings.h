#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/TextEnum.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora {

// The settings the recorder keeps in the user defaults under flat keys. Nothing registers
// defaults: every reader names its own, and a missing key or a value of another kind reads as
// that default. The store's file is private to the user (mode 0600): it holds the Azure key.
class AppSettings {
public:
    // The speech model; the raw value is the engine's model name.
    enum class WhisperModel { tiny, base, small, mediumDe, largeV3Turbo };
    // Where language-model requests go.
    enum class LLMBackend { localOllama, remoteOllama, azureOpenAI };

    struct Key {
        static constexpr const char* whisperModel = "whisperModel";
        static constexpr const char* whisperLanguage = "whisperLanguage";
        static constexpr const char* llmBackend = "llmBackend";
        static constexpr const char* ollamaModel = "ollamaModel";
        static constexpr const char* remoteOllamaURL = "remoteOllamaURL";
        static constexpr const char* azureEndpoint = "azureEndpoint";
        static constexpr const char* azureDeployment = "azureDeployment";
        static constexpr const char* azureAPIVersion = "azureAPIVersion";
        static constexpr const char* azureAPIKey = "azureAPIKey";
        static constexpr const char* detectMeetingApps = "detectMeetingApps";
        static constexpr const char* autoStartFromCalendar = "autoStartFromCalendar";
        static constexpr const char* autoDeleteDays = "autoDeleteDays";
        static constexpr const char* disableDisclosureReminder = "disableDisclosureReminder";
        static constexpr const char* lastDisclosureShown = "lastDisclosureShown";
        static constexpr const char* hasOnboarded = "hasOnboarded";
        static constexpr const char* meetingListExpandedGroups = "meetingListExpandedGroups";
        static constexpr const char* homeSectionToday = "homeSection.today";
        static constexpr const char* homeSectionTomorrow = "homeSection.tomorrow";
        static constexpr const char* recordSystemAudio = "recordSystemAudio";
        static constexpr const char* showMenuBarItem = "showMenuBarItem";
        // The folder the last file export went to; the save dialog opens there.
        static constexpr const char* lastExportFolder = "lastExportFolder";
    };

    // Defaults the readers share; the AI settings tab starts its model picker at
    // settingsTabOllamaModel while every service uses defaultOllamaModel.
    static constexpr std::string_view defaultWhisperLanguage = "de";
    static constexpr std::string_view defaultOllamaModel = "llama3.2:3b";
    static constexpr std::string_view settingsTabOllamaModel = "gemma3:4b";
    static constexpr std::string_view defaultRemoteOllamaURL = "http://localhost:11434";
    static constexpr std::string_view defaultAzureAPIVersion = "2024-08-01-preview";
    static constexpr std::string_view defaultExpandedGroups = "Heute,Gestern,Diese Woche,Diesen Monat,Älter";

    // "Tiny", "Base", "Small", "Medium", "Large v3 Turbo".
    static std::string_view shortLabel(WhisperModel model);

    // The stored model; missing or naming no case: base.
    static WhisperModel whisperModel(platform::UserDefaults& defaults);
    // The stored boolean; missing or of another kind: true.
    static bool detectMeetingApps(platform::UserDefaults& defaults);
    // The stored back end; missing or naming no case: localOllama.
    static LLMBackend llmBackend(platform::UserDefaults& defaults);

    // The language given to the engine: "de" when missing, nothing when stored empty.
    static std::optional<std::string> transcriptionLanguage(
        platform::UserDefaults& defaults);
    // Days after which meetings are deleted; 0 when missing. Below 1 means never.
    static std::int64_t autoDeleteDays(platform::UserDefaults& defaults);
};

template <>
struct TextEnumCases<AppSettings::WhisperModel> {
    using M = AppSettings::WhisperModel;
    static constexpr std::array cases{std::pair{M::tiny, std::string_view{"openai_whisper-tiny"}},
                                      std::pair{M::base, std::string_view{"openai_whisper-base"}},
                                      std::pair{M::small, std::string_view{"openai_whisper-small"}},
                                      std::pair{M::mediumDe, std::string_view{"openai_whisper-medium"}},
                                      std::pair{M::largeV3Turbo, std::string_view{"openai_whisper-large-v3-turbo"}}};
};

template <>
struct TextEnumCases<AppSettings::LLMBackend> {
    using B = AppSettings::LLMBackend;
    static constexpr std::array cases{std::pair{B::localOllama, std::string_view{"localOllama"}},
                                      std::pair{B::remoteOllama, std::string_view{"remoteOllama"}},
                                      std::pair{B::azureOpenAI, std::string_view{"azureOpenAI"}}};
};

} // namespace parlora
