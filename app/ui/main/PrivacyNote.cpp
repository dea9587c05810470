/*
 * Builds the German texts about where data goes from three settings: the back end, the remote
 * Ollama address and the Azure endpoint. textsFor() is a pure function of these values, and
 * refresh() runs it over the stored settings and signals only when the outcome differs. The
 * constructor fills the texts once and then observes the settings; each relevant write posts
 * another refresh() to this object's thread.
 */
#include "app/ui/main/PrivacyNote.h"

#include <QUrl>

#include "platform/defaults/UserDefaults.h"

namespace parlora::ui {
namespace {

QString stored(const platform::UserDefaults& defaults, const char* key, const char* fallback = "")
{
    return QString::fromStdString(LLMSettings::text(defaults, key, fallback));
}

// "host:port" of an address, or the address as written when it names no host.
QString hostOf(const QString& address)
{
    // QUrl finds a host only behind a scheme and "//". Text such as "server:11434" parses with
    // "server" as the scheme, has no host and is returned trimmed but otherwise unchanged.
    const QUrl url(address.trimmed());
    if (url.host().isEmpty())
        return address.trimmed();
    // QUrl::port() is -1 when the address writes no port, even if its scheme has a usual one; then
    // the host stands alone.
    return url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

} // namespace

PrivacyNote::Texts PrivacyNote::textsFor(LLMBackend backend, const QString& remoteOllamaURL, const QString& azureEndpoint)
{
    Texts t;
    // Returns with isLocal and destination at their defaults, true and empty.
    if (backend == LLMBackend::localOllama) {
        t.symbol = QStringLiteral("lock.shield.fill");
        t.processingLine = QStringLiteral("100% lokal · keine Daten verlassen dein Gerät");
        t.footerLine = QStringLiteral("100% lokal · keine Cloud");
        t.recordingLine = QStringLiteral("Aufnahme läuft · 100% lokal");
        t.homeSubtitle = QStringLiteral("Aufnahme starten oder Audio-/Video-Dateien importieren — alles 100% lokal auf deinem Rechner.");
        t.privacyTitle = QStringLiteral("Volle Privatsphäre");
        t.privacyDetail = QStringLiteral("Keine Cloud, kein Account, kein Tracking. Daten bleiben auf deinem Rechner.");
        t.streamingMark = QStringLiteral("● lokal streaming");
        return t;
    }
    // From here on the text leaves the machine. Any back end other than the two Ollama ones takes
    // the Azure branch.
    t.isLocal = false;
    if (backend == LLMBackend::remoteOllama) {
        const QString host = hostOf(remoteOllamaURL);
        // Without an address a general name stands in, so the sentences built from it below still
        // read whole.
        t.destination = host.isEmpty() ? QStringLiteral("einen Ollama-Server") : QStringLiteral("Ollama auf ") + host;
        t.symbol = QStringLiteral("antenna.radiowaves.left.and.right");
        t.streamingMark = QStringLiteral("● streamt von ") + t.destination;
    } else {
        const QString host = hostOf(azureEndpoint);
        t.destination = host.isEmpty() ? QStringLiteral("Azure OpenAI") : QStringLiteral("Azure OpenAI (") + host + QLatin1Char(')');
        t.symbol = QStringLiteral("cloud.fill");
        t.streamingMark = QStringLiteral("● Antwort von ") + t.destination;
    }
    // These lines are shared by both remote kinds and need the destination set above.
    t.processingLine = QStringLiteral("Audio bleibt lokal · Text geht an ") + t.destination;
    t.footerLine = QStringLiteral("Audio lokal · Text an ") + t.destination;
    t.recordingLine = QStringLiteral("Aufnahme läuft · Text geht an ") + t.destination;
    t.homeSubtitle = QStringLiteral("Aufnahme starten oder Audio-/Video-Dateien importieren — Audio bleibt auf deinem "
                                    "Rechner, Text für die KI geht an ") + t.destination + QLatin1Char('.');
    t.privacyTitle = QStringLiteral("Deine Daten");
    t.privacyDetail = QStringLiteral("Aufnahme und Transkription bleiben auf deinem Rechner. Für Zusammenfassung, Chat "
                                     "und Agent geht der Text an ") + t.destination + QLatin1Char('.');
    return t;
}

PrivacyNote::PrivacyNote(platform::UserDefaults& defaults, QObject* parent) : QObject(parent), defaults_(defaults)
{
    refresh();
    // Settings may be written from any thread; the texts change on this object's own.
    observer_ = defaults_.addObserver([this, post = ui_.poster()](const std::string& key) {
        if (key != LLMSettings::kBackend && key != LLMSettings::kRemoteOllamaURL && key != LLMSettings::kAzureEndpoint)
            return;
        post([this] { refresh(); });
    });
}

PrivacyNote::~PrivacyNote()
{
    // Queued refreshes and the observer both capture this object, so both are ended here, before
    // its members are destroyed.
    ui_.invalidate();
    defaults_.removeObserver(observer_);
}

void PrivacyNote::refresh()
{
    const Texts now = textsFor(LLMSettings::backend(defaults_), stored(defaults_, LLMSettings::kRemoteOllamaURL,
                                                                      LLMSettings::kDefaultRemoteOllamaURL),
                               stored(defaults_, LLMSettings::kAzureEndpoint));
    // A new Azure endpoint while the local server is chosen yields equal texts, so no signal goes
    // out.
    if (now == texts_)
        return;
    texts_ = now;
    emit changed();
}

} // namespace parlora::ui
