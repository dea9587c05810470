/*
 * Turns the stored Azure settings into a request address, posts one blocking chat completion and
 * checks the reply's shape before returning text. chatURL() decides whether the settings are
 * usable, and azureChat() starts with it, so nothing is sent when the configuration is incomplete.
 * A failure status is reported with a shortened body, and a success status with an unexpected body
 * becomes a DecodingError.
 */
#include "app/services/llm/AzureOpenAIClient.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "platform/foundation/Utf8.h"
#include "app/services/llm/DecodingError.h"
#include "app/services/llm/LLMRouterError.h"
#include "app/services/llm/LLMSettings.h"
#include "app/services/llm/LanguageModel.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/net/HttpClient.h"

namespace parlora {

namespace {

// The first `count` user-perceived characters (grapheme clusters: a CR LF line end, a letter with
// its combining marks, a flag) of a UTF-8 text; empty when the text is not valid UTF-8.
std::string firstCharacters(const std::string& text, size_t count) {
    for (size_t pos = 0; pos < text.size();) {
        size_t before = pos;
        // A replacement character counts as a decoding failure unless the text itself spells it
        // with its three bytes EF BF BD; a genuine one is therefore kept.
        if (platform::utf8::nextScalarPerByte(text, pos) == U'\uFFFD' && text.compare(before, pos - before, "\xEF\xBF\xBD") != 0) return {};
    }
    const QString unicode = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, unicode);
    qsizetype end = 0;
    for (size_t taken = 0; taken < count; ++taken) {
        const qsizetype next = graphemes.toNextBoundary();
        // No further boundary means the text has fewer than count characters, so it is returned
        // whole.
        if (next < 0) return text;
        end = next;
    }
    return end >= unicode.size() ? text : unicode.left(end).toStdString();
}

} // namespace

AzureOpenAIClient::AzureOpenAIClient(platform::UserDefaults& defaults, const platform::HttpClient* http)
    : defaults_(defaults), http_(http) {}

std::optional<std::string> AzureOpenAIClient::chatURL() const {
    std::string endpoint = LLMSettings::text(defaults_, LLMSettings::kAzureEndpoint);
    std::string deployment = LLMSettings::text(defaults_, LLMSettings::kAzureDeployment);
    std::string version = LLMSettings::text(defaults_, LLMSettings::kAzureAPIVersion, LLMSettings::kDefaultAzureAPIVersion);
    std::string key = LLMSettings::text(defaults_, LLMSettings::kAzureAPIKey);
    // The key is not part of the address but is required here, so that a missing key is reported
    // as missing configuration before any request. This check also guarantees that back() below
    // has a character to look at.
    if (endpoint.empty() || deployment.empty() || key.empty()) return std::nullopt;
    // Drops one trailing slash, since the path appended next begins with its own.
    if (endpoint.back() == '/') endpoint.pop_back();
    std::string url = endpoint + "/openai/deployments/" + deployment + "/chat/completions?api-version=" + version;
    // Strict mode rejects an address with illegal characters, such as a space in the deployment
    // name, where the default mode would try to repair it.
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // Only web addresses: a "file:" or "ftp:" endpoint would hand the key to something else.
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
        parsed.host().isEmpty())
        return std::nullopt;
    return url;
}

std::string AzureOpenAIClient::azureChat(const std::string& prompt, const std::optional<std::string>& system,
                                         float temperature) const {
    auto url = chatURL();
    if (!url) throw LLMRouterError::azureNotConfigured();

    nlohmann::json messages = nlohmann::json::array();
    // The system message is left out entirely when there is none, and otherwise stands before the
    // user's prompt.
    if (system) messages.push_back({{"role", "system"}, {"content", *system}});
    messages.push_back({{"role", "user"}, {"content", prompt}});
    nlohmann::json body = {{"messages", messages}, {"temperature", temperatureValue(temperature)}, {"max_tokens", 1500}};

    auto request = platform::HttpRequest::post(*url, body.dump());
    // Sent as a header, which keeps the key out of the address that the DecodingError messages
    // below quote.
    request.headers.set("api-key", LLMSettings::text(defaults_, LLMSettings::kAzureAPIKey));
    request.idleTimeout = std::chrono::seconds(120);
    const auto& http = http_ ? *http_ : platform::HttpClient::shared();
    auto response = http.send(request);

    // Checked before parsing, so an error document is shown as text whether or not it is JSON.
    if (!response.isSuccess())
        throw LLMRouterError::generationFailed("Azure HTTP " + std::to_string(response.status) + ": " +
                                               firstCharacters(response.body, 200));

    auto reply = platform::boundedjson::parseOrDiscarded(response.body);
    if (reply.is_discarded() || !reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array())
        throw DecodingError(*url + " (\"choices\" fehlt)");
    std::optional<std::string> first;
    // The loop checks every choice although only the first one's text is kept: a malformed second
    // choice fails the whole call.
    for (const auto& choice : reply["choices"]) {
        if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object() ||
            !choice["message"].contains("content") || !choice["message"]["content"].is_string())
            throw DecodingError(*url + " (\"message.content\" fehlt)");
        if (!first) first = choice["message"]["content"].get<std::string>();
    }
    // An empty "choices" list passes the checks above and gives an empty text, not an error.
    return first.value_or("");
}

} // namespace parlora
