#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "app/model/Date.h"
#include "app/model/Meeting.h"

namespace parlora {
class MeetingListViewModel;
}

namespace parlora::ui {

class ScreenServices;

// What the home screen computes: the three statistics, the four most recent meetings, the texts of
// the engine status bubbles, the install banner's phase and the running rule of calendar events.
// Thread rule: the UI thread.
class HomeModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* viewModel READ viewModelObject WRITE setViewModelObject NOTIFY viewModelChanged)
    Q_PROPERTY(QObject* services READ servicesObject WRITE setServicesObject NOTIFY servicesChanged)
    Q_PROPERTY(QString meetingCountText READ meetingCountText NOTIFY statsChanged)
    Q_PROPERTY(QString weekHoursText READ weekHoursText NOTIFY statsChanged)
    Q_PROPERTY(QString totalHoursText READ totalHoursText NOTIFY statsChanged)
    // Up to four maps {id, title, dateText, durationText, tone, statusText}, newest first; `tone` and
    // `statusText` are the detail's status pill's colour ("recording", "busy", "done", "failed",
    // "interrupted" for a recording cut off) and words. They follow the program's recording.
    Q_PROPERTY(QVariantList recentMeetings READ recentMeetings NOTIFY statsChanged)

public:
    struct Stats {
        int count = 0;
        double weekSeconds = 0;
        double totalSeconds = 0;
    };
    // The install banner by the installer's phase (idle, downloading, extracting, finished, failed).
    struct Banner {
        bool visible = false;
        QString icon;
        QString title;
        QString percent; // downloading only: "42 %", or without a size told "Download läuft · 12,3 MB empfangen"
        bool determinate = false;
        bool indeterminate = false;
        QString message; // failed only: why, in German
        QString detail;  // failed only: the failing step's own words, shown on demand; empty when the same
    };

    explicit HomeModel(QObject* parent = nullptr);

    // A meeting counts for the week while fewer than seven whole days have passed since it began.
    static Stats stats(const std::vector<Meeting>& meetings, Date now);
    // `reason`: the German cause of a failure, `detail` the technical one. A failure is no longer
    // shown once a local server answers (`serverAnswers`): the program has what the install was for.
    // `receivedBytes` (>= 0): a download runs whose size the server did not tell; its megabytes
    // show instead of a percentage, and the bar runs.
    static Banner banner(int phaseKind, double progress, const QString& reason, const QString& detail = QString(),
                         bool serverAnswers = false, qint64 receivedBytes = -1);
    // Start inclusive, end exclusive.
    static bool isRunning(Date start, Date end, Date now);

    QString meetingCountText() const;
    QString weekHoursText() const;
    QString totalHoursText() const;
    QVariantList recentMeetings() const;

    // The bubbles' second lines; states are "ok", "busy", "standby", "off".
    // `error`: why the chosen model is not loaded (the status's whisperError), for the state "off".
    // `receivedBytes` (>= 0): the load's download runs without a size told; its megabytes show.
    Q_INVOKABLE QString transcriptionSubtitle(const QString& state, const QString& loadingModel, double progress,
                                              const QString& error = QString(), qint64 receivedBytes = -1) const;
    Q_INVOKABLE static QString languageModelSubtitle(const QString& state, int modelsLoaded, const QString& activeTag);
    // The language-model bubble by the chosen back end ("localOllama", "remoteOllama", "azureOpenAI"):
    // the local server keeps the texts above; a remote server or Azure never reads as a daemon of ours.
    Q_INVOKABLE static QString languageModelTitle(const QString& backend);
    // `error`: why the local server cannot be asked at all (the status's ollamaError), for the state "off".
    Q_INVOKABLE QString languageModelLine(const QString& backend, const QString& state, int modelsLoaded,
                                          const QString& activeTag, const QString& error = QString()) const;
    Q_INVOKABLE static QString speakerSubtitle(const QString& state);
    Q_INVOKABLE QVariantMap installBanner(int phaseKind, double progress, const QString& reason,
                                          const QString& detail, bool serverAnswers, qint64 receivedBytes = -1) const;
    Q_INVOKABLE bool eventRunning(const QDateTime& start, const QDateTime& end) const;
    // The first three attendees joined by " · ".
    Q_INVOKABLE static QString attendeesLine(const QStringList& attendees);
    // A calendar section's count: "1 Termin", "3 Termine", "0 Termine".
    Q_INVOKABLE static QString eventCountText(int count);
    // A collapsible section's stored expansion: the Boolean under `key`, else `fallback`.
    Q_INVOKABLE bool storedFlag(const QString& key, bool fallback) const;
    Q_INVOKABLE void storeFlag(const QString& key, bool value);

    QObject* viewModelObject() const;
    void setViewModelObject(QObject* viewModel);
    QObject* servicesObject() const;
    void setServicesObject(QObject* services);

signals:
    void viewModelChanged();
    void servicesChanged();
    void statsChanged();

private:
    Date now() const;

    QPointer<MeetingListViewModel> viewModel_;
    QPointer<ScreenServices> services_;
    QMetaObject::Connection connection_;
    QMetaObject::Connection recordingConnection_;
};

} // namespace parlora::ui
