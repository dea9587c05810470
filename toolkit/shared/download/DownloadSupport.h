#pragma once

// What the download, loading and cache halves of DownloadUtils share; not for other callers.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/net/HttpClient.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/ModelNames.h"

namespace sonexa::download_detail {

using Error = DownloadUtils::HuggingFaceDownloadError;

// The proxy for one address, from the dictionary the session was made with; none without an entry.
std::string proxyFor(const std::string& url);
bool isRateLimit(int status);
bool endsWith(const std::string& text, std::string_view suffix);
bool startsWith(const std::string& text, std::string_view prefix);
// The listing answer of one folder as (path, type, size) objects; throws the listing errors.
nlohmann::json fetchListing(Repo repo, const std::string& path, const std::string& rateLimitMessage);
std::optional<std::string> textField(const nlohmann::json& object, const char* key);
std::int64_t sizeField(const nlohmann::json& object);
bool somethingAt(const std::filesystem::path& path);
// Downloads one file into place; throws the hub's errors. `onBytes` may be empty.
void fetchFile(Repo repo, const std::string& path, const std::filesystem::path& destination,
               const platform::HttpClient::ProgressHandler& onBytes);
void writeEmptyFile(const std::filesystem::path& destination);
// Whether the repository's local copy holds every required name, and every compiled model among
// the required and the requested names that exists is a folder with its description.
bool localCopyIsIntact(const std::filesystem::path& local, const ModelNames::NameSet& required,
                       const std::vector<std::string>& requested);
bool isRemoteError(const std::exception_ptr& error);
bool isModelLoadError(const std::exception_ptr& error);

} // namespace sonexa::download_detail
