#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/tts/pocket/PocketTtsLanguage.h"
#include "toolkit/tts/pocket/PocketTtsVoiceData.h"

namespace sonexa {

// Fetches what the PocketTTS repository holds into <base>/Models/pocket-tts on first need: a language
// pack below v2/<language>, the shared Mimi encoder at the top, single voice files. What is present
// is never fetched again.
// Thread rule: stateless functions; two calls may fetch the same files, voice files are written atomically.
namespace PocketTtsResourceDownloader {

// The base folder: `directory`, or the text-to-speech cache folder (created when missing).
std::filesystem::path baseDirectory(const std::optional<std::filesystem::path>& directory);
std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory);
std::filesystem::path downloadLanguagePack(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                           const DownloadUtils::ProgressHandler& progress = {});
std::filesystem::path downloadMimiEncoder(const std::optional<std::filesystem::path>& directory);
PocketTtsVoiceData downloadVoice(const std::string& voice, const std::filesystem::path& languageFolder,
                                 PocketTtsLanguage language);

} // namespace PocketTtsResourceDownloader

} // namespace sonexa
