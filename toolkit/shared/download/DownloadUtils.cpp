/*
 * Provides the common ground for downloads from the Hugging Face hub: requests, folder listings,
 * single-file transfers, typed errors and checks of the local copy. makeRequest adds proxy and
 * token, the one shared client sends the request, and the answer is sorted by status and content
 * into a result or an error. Rate limits are tested before other failures so that callers can tell
 * them apart by kind. Client and proxy dictionary are made together on first use and then kept,
 * while the token is read from the environment for every request.
 */
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/DownloadSupport.h"

#include "platform/foundation/BoundedJson.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/dispatch/Cancellation.h"
#include "platform/ml/MLError.h"
#include "platform/net/NetError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/shared/download/ParsedURL.h"
#include "toolkit/shared/text/SystemInfo.h"
#include "platform/foundation/Utf8.h"

namespace fs = std::filesystem;

namespace sonexa {

namespace download_detail {

namespace {

struct Session {
    platform::HttpClient client;
    std::optional<ModelRegistry::ProxyDictionary> proxies;
};

// A function-local static is initialised once even when several threads arrive together. Proxy
// settings changed after the first call therefore have no effect.
const Session& session() {
    static const Session instance{platform::HttpClient(), ModelRegistry::proxyConfiguration()};
    return instance;
}

} // namespace

// The proxy for one address, from the dictionary the session was made with; none without an entry.
std::string proxyFor(const std::string& url) {
    const auto& proxies = session().proxies;
    if (!proxies) return "";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not scan the whole address.
    const bool secure = url.rfind("https:", 0) == 0;
    const char* hostKey = secure ? ModelRegistry::kHTTPSProxy : ModelRegistry::kHTTPProxy;
    const char* portKey = secure ? ModelRegistry::kHTTPSPort : ModelRegistry::kHTTPPort;
    const auto host = proxies->find(hostKey);
    const auto port = proxies->find(portKey);
    // Host and port are useful only as a pair; with either missing the address gets no proxy.
    if (host == proxies->end() || port == proxies->end()) return "";
    return "http://" + std::get<std::string>(host->second) + ":" + std::to_string(std::get<std::int64_t>(port->second));
}

// 503 counts along with 429, so an overloaded server is reported as rateLimited rather than as a
// failed download.
bool isRateLimit(int status) { return status == 429 || status == 503; }

// The length test comes first because the subtraction would wrap around for a text shorter than
// the suffix.
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// An empty path means the repository root, which takes no trailing slash; other paths are
// percent-encoded first.
std::string treeAddress(Repo repo, const std::string& path) {
    return ModelRegistry::apiModels(repo.remotePath(), path.empty() ? "tree/main" : "tree/main/" + percentEncodePath(path));
}

// The listing answer of one folder as (path, type, size) objects; throws the listing errors.
nlohmann::json fetchListing(Repo repo, const std::string& path, const std::string& rateLimitMessage) {
    const platform::HttpResponse response = DownloadUtils::sharedSession().send(DownloadUtils::makeRequest(treeAddress(repo, path)));
    if (isRateLimit(response.status)) throw Error::rateLimited(response.status, rateLimitMessage);
    // Runs before the parse, so that a web page gets its own error with a snippet instead of a
    // plain invalidResponse.
    DownloadUtils::checkForHTMLResponse(response.body, path);
    nlohmann::json listing = platform::boundedjson::parseOrDiscarded(response.body);
    // Only an array is a listing. A JSON error object ends here, whatever its status, because no
    // other status is tested in this function.
    if (!listing.is_array()) throw Error::invalidResponse();
    for (const auto& entry : listing)
        if (!entry.is_object()) throw Error::invalidResponse();
    return listing;
}

// A key holding something other than text is treated as absent, so callers need no type check of
// their own.
std::optional<std::string> textField(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// -1 stands for an unknown size, which keeps it apart from a real size of 0; a fractional number
// or text also gives -1.
std::int64_t sizeField(const nlohmann::json& object) {
    const auto found = object.find("size");
    if (found == object.end() || !found->is_number_integer()) return -1;
    return found->get<std::int64_t>();
}

// Looks at the entry itself without following links, so a dangling link counts as something. A
// failed lookup counts as nothing, as the error code is dropped.
bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Downloads one file into place; throws the hub's errors. `onBytes` may be empty.
void fetchFile(Repo repo, const std::string& path, const fs::path& destination,
               const platform::HttpClient::ProgressHandler& onBytes) {
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), percentEncodePath(path));
    const platform::HttpResponse response = DownloadUtils::sharedSession().download(DownloadUtils::makeRequest(url), destination, onBytes);
    // Must precede the general test, which would also catch 429 and 503 and report them as
    // downloadFailed.
    if (isRateLimit(response.status)) throw Error::rateLimited(response.status, "Rate limited while downloading " + path);
    if (!response.isSuccess())
        throw Error::downloadFailed(path, response.status,
                                    "The operation couldn't be completed. (HTTP error " + std::to_string(response.status) + ".)");
}

// Empties a file that already exists. The parent folder must be there, since opening a stream does
// not create it.
void writeEmptyFile(const fs::path& destination) {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("Cannot create file", destination, std::make_error_code(std::errc::io_error));
}

// Whether the repository's local copy holds every required name, and every compiled model among
// the required and the requested names that exists is a folder with its description.
bool localCopyIsIntact(const fs::path& local, const ModelNames::NameSet& required,
                       const std::vector<std::string>& requested) {
    // A folder without coremldata.bin, such as one left by an interrupted download, is not intact.
    // File system errors also give false instead of throwing.
    auto compiledModelIntact = [&](const std::string& name) {
        const fs::path folder = local / name;
        std::error_code ec;
        return fs::is_directory(folder, ec) && fs::is_regular_file(folder / "coremldata.bin", ec);
    };
    for (const std::string& name : required) {
        if (!somethingAt(local / name)) return false;
        if (endsWith(name, ".mlmodelc") && !compiledModelIntact(name)) return false;
    }
    // Unlike a required name, a requested one may be absent without failing the check.
    for (const std::string& name : requested)
        if (somethingAt(local / name) && !compiledModelIntact(name)) return false;
    return true;
}

// Rethrowing is the way to learn the type inside an exception_ptr. The pointer must not be null,
// and the error does not leave this function.
bool isRemoteError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::NetError&) {
        return true;
    } catch (const Error&) {
        return true;
    } catch (const ModelRegistry::Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isModelLoadError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::MLError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace download_detail

using namespace download_detail;

// MARK: errors

DownloadUtils::HuggingFaceDownloadError::HuggingFaceDownloadError(Kind kind, std::string description, int statusCode,
                                                                  std::string path, std::string detail)
    : std::runtime_error(std::move(description)), kind_(kind), statusCode_(statusCode), path_(std::move(path)),
      detail_(std::move(detail)) {}

// These factories put a full sentence in what() and keep the raw parts for the accessors; errors
// without an HTTP status carry 0.
Error Error::rateLimited(int statusCode, std::string message) {
    return Error(Kind::rateLimited, "Hugging Face rate limit encountered: " + message, statusCode, {}, message);
}
Error Error::downloadFailed(std::string path, int statusCode, std::string underlying) {
    return Error(Kind::downloadFailed, "Failed to download " + path + ": " + underlying, statusCode, path, underlying);
}
Error Error::modelNotFound(std::string path) {
    return Error(Kind::modelNotFound, "Model file not found: " + path, 0, path, {});
}
Error Error::htmlErrorResponse(std::string path, std::string snippet) {
    return Error(Kind::htmlErrorResponse,
                 "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet, 0,
                 path, snippet);
}
Error Error::invalidResponse() {
    return Error(Kind::invalidResponse, "Received an invalid response from Hugging Face.", 0, {}, {});
}

// MARK: shared pieces

const AppLogger& DownloadUtils::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

const platform::HttpClient& DownloadUtils::sharedSession() { return session().client; }

// The variables are tried in this order and the first one that is set wins, even when its value is
// empty; makeRequest then sends no Authorization header.
std::optional<std::string> DownloadUtils::huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

platform::HttpRequest DownloadUtils::makeRequest(const std::string& url) {
    platform::HttpRequest request = platform::HttpRequest::get(url);
    request.idleTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(kRequestTimeoutSeconds * 1000));
    // Chosen per address, because http and https have separate proxy entries.
    request.proxy = proxyFor(url);
    // An empty token would send a bare "Bearer "; such a token is no token.
    if (const auto token = huggingFaceToken(); token && !token->empty())
        request.headers.set("Authorization", "Bearer " + *token);
    return request;
}

// Throws when the body looks like a web page, and otherwise returns without judging whether it is
// valid JSON.
void DownloadUtils::checkForHTMLResponse(std::string_view body, const std::string& path) {
    if (platform::utf8::decodeLossy(body) != body) return; // not UTF-8: not an HTML page either
    // Working on scalars instead of bytes lets the trim see spaces beyond ASCII and keeps the
    // snippet from cutting a character in half.
    const std::u32string scalars = platform::utf8::toScalars(body);
    auto isSpace = [](char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0xA0 || c == 0x2028 || c == 0x2029; };
    size_t first = 0, last = scalars.size();
    while (first < last && isSpace(scalars[first])) ++first;
    while (last > first && isSpace(scalars[last - 1])) --last;
    // An empty or blank body is not HTML; the caller's own parsing has to deal with it.
    if (first == last) return;
    std::string trimmed;
    for (size_t i = first; i < last; ++i) platform::utf8::appendScalar(trimmed, scalars[i]);
    std::string lower = trimmed;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // A JSON listing starts with a bracket, so a leading '<' is enough; the doctype search also
    // finds pages with other text in front.
    if (scalars[first] == '<' || lower.find("<!doctype html") != std::string::npos) {
        std::string snippet;
        // Stops at 100 scalars, or earlier if the trimmed text ends, to keep the error message
        // short.
        for (size_t i = first; i < last && i < first + 100; ++i) platform::utf8::appendScalar(snippet, scalars[i]);
        throw Error::htmlErrorResponse(path, snippet);
    }
}

// Walks down from the root, so the folder must be absolute. With a plain file at /a/b, asking for
// /a/b/c keeps /a, replaces b by a directory, then finds c missing and creates it.
void DownloadUtils::ensureDirectory(const fs::path& folder) {
    fs::path built = "/";
    std::vector<fs::path> components;
    for (const auto& part : folder.relative_path()) components.push_back(part);
    if (components.empty()) return;
    for (const fs::path& component : components) {
        built /= component;
        std::error_code ec;
        const auto status = fs::symlink_status(built, ec);
        // Nothing can exist below a missing component, so the rest is made in one call and the
        // walk ends. A dangling link does not count as missing here.
        if (!fs::exists(status)) {
            fs::create_directories(folder);
            return;
        }
        // This test follows links, so a link to a directory is kept. What remains is a file or a
        // link that leads to no directory, and it is deleted.
        if (fs::is_directory(fs::status(built, ec))) continue;
        logger().warning("Removing file blocking directory creation: " + built.string());
        fs::remove(built);
        fs::create_directory(built);
    }
}

} // namespace sonexa
