#pragma once

#include <cstdint>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/services/common/UiThread.h"
#include "app/services/llm/LLMSettings.h"

namespace platform {
class UserDefaults;
}

namespace parlora::ui {

// What the screens may say about where the user's data goes. Recording and transcription always
// stay on this machine; the transcript leaves it for summaries, chat and the live agent unless the
// language model is the local Ollama server. Only then do the screens claim "100% lokal"; with a
// remote Ollama server or Azure OpenAI they name the place the text goes, in the same short style.
// Follows the settings as they change.
// Thread rule: the UI thread.
class PrivacyNote : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen services")
    Q_PROPERTY(bool isLocal READ isLocal NOTIFY changed)
    // Where the text goes: "Ollama auf 10.0.0.5:11434", "Azure OpenAI (firma.openai.azure.com)";
    // empty for the local server.
    Q_PROPERTY(QString destination READ destination NOTIFY changed)
    Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
    Q_PROPERTY(QString processingLine READ processingLine NOTIFY changed)
    Q_PROPERTY(QString footerLine READ footerLine NOTIFY changed)
    Q_PROPERTY(QString recordingLine READ recordingLine NOTIFY changed)
    Q_PROPERTY(QString homeSubtitle READ homeSubtitle NOTIFY changed)
    Q_PROPERTY(QString privacyTitle READ privacyTitle NOTIFY changed)
    Q_PROPERTY(QString privacyDetail READ privacyDetail NOTIFY changed)
    Q_PROPERTY(QString streamingMark READ streamingMark NOTIFY changed)

public:
    struct Texts {
        bool isLocal = true;
        QString destination;
        QString symbol;
        QString processingLine; // the processing banner
        QString footerLine;     // the meeting list's footer
        QString recordingLine;  // below the running recording's time
        QString homeSubtitle;   // the home screen's hero
        QString privacyTitle;   // the home screen's privacy card
        QString privacyDetail;
        QString streamingMark; // on a chat answer while it forms
        bool operator==(const Texts&) const = default;
    };
    // The texts for a back end with the stored remote address and Azure endpoint.
    static Texts textsFor(LLMBackend backend, const QString& remoteOllamaURL, const QString& azureEndpoint);

    explicit PrivacyNote(platform::UserDefaults& defaults, QObject* parent = nullptr);
    ~PrivacyNote() override;

    bool isLocal() const { return texts_.isLocal; }
    QString destination() const { return texts_.destination; }
    QString symbol() const { return texts_.symbol; }
    QString processingLine() const { return texts_.processingLine; }
    QString footerLine() const { return texts_.footerLine; }
    QString recordingLine() const { return texts_.recordingLine; }
    QString homeSubtitle() const { return texts_.homeSubtitle; }
    QString privacyTitle() const { return texts_.privacyTitle; }
    QString privacyDetail() const { return texts_.privacyDetail; }
    QString streamingMark() const { return texts_.streamingMark; }

signals:
    void changed();

private:
    void refresh();

    platform::UserDefaults& defaults_;
    std::uint64_t observer_ = 0;
    UiThread ui_{this};
    Texts texts_;
};

} // namespace parlora::ui
