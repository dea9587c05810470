/*
 * Turns meetings, engine states and installer phases into the German texts and small maps a home
 * screen shows. Property getters compute their value at each read from the view model and the
 * services, and statsChanged tells the screen to read them again. The status texts and the banner
 * are instead functions of the arguments passed in, some of them also reading the stored settings.
 * Both collaborators are held weakly and may be absent, in which case the getters give zeros,
 * empty lists or defaults.
 */
#include "app/ui/main/HomeModel.h"

#include "app/model/AppSettings.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingSearch.h"
#include "app/shell/RecordingRegistry.h"
#include "app/shell/ShownText.h"
#include "app/ui/detail/DetailLogic.h"
#include "app/ui/kit/Format.h"
#include "app/ui/main/ScreenServices.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora::ui {
namespace {

// Goes through milliseconds since the epoch, the finest step QDateTime holds; finer parts of a
// Date are cut off.
QDateTime toQDateTime(Date date)
{
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

Date fromQDateTime(const QDateTime& date)
{
    return Date(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

// The display name of a speech model's identifier; the identifier itself when it names no choice.
QString whisperDisplayName(const QString& identifier)
{
    const auto model = enumFromString<AppSettings::WhisperModel>(identifier.toStdString());
    if (!model)
        return identifier;
    // The label is passed on with its explicit length, so it need not end in a null character.
    const auto name = AppSettings::shortLabel(*model);
    return QString::fromUtf8(name.data(), int(name.size()));
}

} // namespace

HomeModel::HomeModel(QObject* parent) : QObject(parent) {}

HomeModel::Stats HomeModel::stats(const std::vector<Meeting>& meetings, Date now)
{
    Stats s;
    s.count = int(meetings.size());
    for (const Meeting& m : meetings) {
        s.totalSeconds += m.duration;
        // The total takes in each meeting whatever its age. A meeting of 3600 s two days ago and
        // one of 1800 s ten days ago give 3600 for the week and 5400 in total.
        if (MeetingSearch::wholeDays(m.date, now) < 7)
            s.weekSeconds += m.duration;
    }
    return s;
}

// Starts from an invisible banner and fills it only for the phases with something to show; phases
// 0 and 3 leave it as it is. The braces set the fields in their declared order, so a field added
// or moved in Banner has to be carried through here.
HomeModel::Banner HomeModel::banner(int phaseKind, double progress, const QString& reason, const QString& detail,
                                    bool serverAnswers, qint64 receivedBytes)
{
    Banner b;
    switch (phaseKind) {
    case 1: // downloading
        // Zero bytes already count as a download of unknown size; only a negative number selects
        // the percentage and the bar with a known end.
        if (receivedBytes >= 0)
            b = {true, QStringLiteral("arrow.down.circle.fill"), QStringLiteral("Lade Sprachmodell-Engine (Ollama)…"),
                 Format::downloadRunning(receivedBytes), false, true, {}, {}};
        else
            b = {true, QStringLiteral("arrow.down.circle.fill"), QStringLiteral("Lade Sprachmodell-Engine (Ollama)…"),
                 Format::percent(progress), true, false, {}, {}};
        break;
    case 2: // extracting
        b = {true, QStringLiteral("arrow.down.circle.fill"), QStringLiteral("Entpacke Ollama …"), {}, false, true, {}, {}};
        break;
    case 4: // failed
        // Leaves the banner invisible, since the failure no longer matters.
        if (serverAnswers)
            break;
        // The detail is dropped when it differs from the reason only in outer white space, so the
        // same sentence is not offered twice.
        b = {true, QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("Ollama-Installation fehlgeschlagen"), {},
             false, false, reason, detail.trimmed() == reason.trimmed() ? QString() : detail.trimmed()};
        break;
    default: // idle, finished: nothing to show
        break;
    }
    return b;
}

// Of two events that meet at 10:30, only the later one runs at 10:30. An event whose end equals
// its start does not run at any time.
bool HomeModel::isRunning(Date start, Date end, Date now)
{
    return now >= start && now < end;
}

// The services' clock goes first, so the week's hours and the running events are judged by the
// same time.
Date HomeModel::now() const
{
    return services_ ? services_->now() : std::chrono::system_clock::now();
}

QString HomeModel::meetingCountText() const
{
    return QString::number(viewModel_ ? viewModel_->meetingCount() : 0);
}

QString HomeModel::weekHoursText() const
{
    return Format::hours(viewModel_ ? stats(viewModel_->meetings(), now()).weekSeconds : 0);
}

QString HomeModel::totalHoursText() const
{
    return Format::hours(viewModel_ ? stats(viewModel_->meetings(), now()).totalSeconds : 0);
}

QVariantList HomeModel::recentMeetings() const
{
    QVariantList list;
    if (!viewModel_)
        return list;
    const auto& meetings = viewModel_->meetings();
    // Takes the first four as the view model orders them, without sorting; "most recent" therefore
    // rests on that list's order.
    for (std::size_t i = 0; i < meetings.size() && i < 4; ++i) {
        const Meeting& m = meetings[i];
        // The stored status alone does not tell that a recording was cut off, so the registry is
        // asked, and its answer goes into both the tone and the words.
        const bool interrupted = viewModel_->recordings()->isInterrupted(m);
        list.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(m.id.uuidString())},
                                {QStringLiteral("title"), ShownText::line(m.title)},
                                {QStringLiteral("dateText"), Format::dateTime(toQDateTime(m.date))},
                                {QStringLiteral("durationText"), Format::minutesSeconds(m.duration)},
                                {QStringLiteral("tone"), detail::statusTone(m.status, interrupted)},
                                {QStringLiteral("statusText"), detail::statusText(m.status, interrupted)}});
    }
    return list;
}

// Names the configured model except while a load with measurable progress runs: then it names the
// model being loaded, which may be another one. Without services the configured model counts as
// base.
QString HomeModel::transcriptionSubtitle(const QString& state, const QString& loadingModel, double progress,
                                         const QString& error, qint64 receivedBytes) const
{
    const auto configured = services_ ? AppSettings::whisperModel(services_->defaults()) : AppSettings::WhisperModel::base;
    const auto label = AppSettings::shortLabel(configured);
    const QString name = QString::fromUtf8(label.data(), int(label.size()));
    if (state == QLatin1String("ok"))
        return name + QStringLiteral(" · im RAM");
    if (state == QLatin1String("busy")) {
        // A download without a size told: the fraction cannot move, the megabytes can.
        if (!loadingModel.isEmpty() && receivedBytes >= 0)
            return whisperDisplayName(loadingModel) + QStringLiteral(" · lädt… ") + Format::megabytes(receivedBytes);
        // At a fraction of 0 no percentage is shown and the plain loading text below applies.
        // Otherwise the figure is capped at 100 and cut, not rounded: 0.427 gives 42 %.
        if (!loadingModel.isEmpty() && progress > 0)
            return whisperDisplayName(loadingModel) + QStringLiteral(" · ") +
                   QString::number(qint64(std::min(progress, 1.0) * 100)) + QStringLiteral(" %");
        return name + QStringLiteral(" · lädt…");
    }
    // An error means that a load was tried and failed, so the line invites another click; without
    // one the model file is reported missing.
    if (state == QLatin1String("off"))
        return error.isEmpty() ? QStringLiteral("Modell-Datei fehlt") : name + QStringLiteral(" nicht geladen · klicke erneut");
    return name + QStringLiteral(" · klicke zum Laden");
}

// "ok" covers two cases: the server answers with a model in memory, or it answers with none
// loaded, where the line offers preloading. A state not named here reads like "off".
QString HomeModel::languageModelSubtitle(const QString& state, int modelsLoaded, const QString& activeTag)
{
    if (state == QLatin1String("ok"))
        return modelsLoaded >= 1 ? activeTag + QStringLiteral(" · im VRAM") : QStringLiteral("Verbunden · klicke zum Vorladen");
    if (state == QLatin1String("busy"))
        return QStringLiteral("Verbinde…");
    if (state == QLatin1String("standby"))
        return QStringLiteral("Bereit");
    return QStringLiteral("Daemon nicht erreichbar");
}

QString HomeModel::languageModelTitle(const QString& backend)
{
    if (backend == QLatin1String("remoteOllama"))
        return QStringLiteral("Ollama remote (LLM)");
    if (backend == QLatin1String("azureOpenAI"))
        return QStringLiteral("Azure OpenAI (LLM)");
    return QStringLiteral("Ollama (LLM)");
}

QString HomeModel::languageModelLine(const QString& backend, const QString& state, int modelsLoaded,
                                     const QString& activeTag, const QString& error) const
{
    // Only "off" is worded differently for a remote server, because the shared text speaks of a
    // daemon; the other states use the shared wording.
    if (backend == QLatin1String("remoteOllama")) {
        if (state == QLatin1String("off"))
            return QStringLiteral("Server nicht erreichbar");
        return languageModelSubtitle(state, modelsLoaded, activeTag);
    }
    if (backend == QLatin1String("azureOpenAI")) {
        if (state == QLatin1String("ok")) {
            // Read from the settings at each call, so a changed deployment name appears the next
            // time the line is asked for.
            const QString deployment =
                services_ ? QString::fromStdString(services_->defaults().string(AppSettings::Key::azureDeployment).value_or(""))
                          : QString();
            return deployment.isEmpty() ? QStringLiteral("Eingerichtet") : deployment + QStringLiteral(" · eingerichtet");
        }
        if (state == QLatin1String("busy"))
            return QStringLiteral("Prüfe…");
        // Both "off" and "standby" end up here.
        return QStringLiteral("Nicht eingerichtet · klicke für Einstellungen");
    }
    // No daemon to reach: the address it would be reached at is at fault, and the detail says why.
    if (state == QLatin1String("off") && !error.isEmpty())
        return QStringLiteral("Adresse nicht nutzbar");
    return languageModelSubtitle(state, modelsLoaded, activeTag);
}

// A state outside the three tested, "standby" among them, invites a click to load.
QString HomeModel::speakerSubtitle(const QString& state)
{
    if (state == QLatin1String("ok"))
        return QStringLiteral("Sonexa aktiv");
    if (state == QLatin1String("busy"))
        return QStringLiteral("Lädt Sonexa…");
    if (state == QLatin1String("off"))
        return QStringLiteral("Nicht verfügbar");
    return QStringLiteral("Klicke zum Laden");
}

// Hands the banner to QML as a map, since Banner is not a type QML can read. The keys are what QML
// looks up, so renaming one here breaks its reader without a build error.
QVariantMap HomeModel::installBanner(int phaseKind, double progress, const QString& reason, const QString& detail,
                                     bool serverAnswers, qint64 receivedBytes) const
{
    const Banner b = banner(phaseKind, progress, reason, detail, serverAnswers, receivedBytes);
    return {{QStringLiteral("visible"), b.visible},          {QStringLiteral("icon"), b.icon},
            {QStringLiteral("title"), b.title},              {QStringLiteral("percent"), b.percent},
            {QStringLiteral("determinate"), b.determinate},  {QStringLiteral("indeterminate"), b.indeterminate},
            {QStringLiteral("message"), b.message},          {QStringLiteral("detail"), b.detail}};
}

bool HomeModel::eventRunning(const QDateTime& start, const QDateTime& end) const
{
    return isRunning(fromQDateTime(start), fromQDateTime(end), now());
}

QString HomeModel::attendeesLine(const QStringList& attendees)
{
    // mid copes with shorter lists, so one or two names are joined as they are. Names beyond the
    // third are left out without a hint that there are more.
    return attendees.mid(0, 3).join(QStringLiteral(" · "));
}

QString HomeModel::eventCountText(int count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" Termin") : QStringLiteral(" Termine"));
}

bool HomeModel::storedFlag(const QString& key, bool fallback) const
{
    if (!services_)
        return fallback;
    // The fallback applies only when no Boolean is found under the key: a stored false wins over a
    // fallback of true.
    return services_->defaults().boolean(key.toStdString()).value_or(fallback);
}

void HomeModel::storeFlag(const QString& key, bool value)
{
    // Without services the value is dropped, and storedFlag keeps answering with its fallback.
    if (services_)
        services_->defaults().set(key.toStdString(), value);
}

QObject* HomeModel::viewModelObject() const
{
    return viewModel_;
}

void HomeModel::setViewModelObject(QObject* viewModel)
{
    // Null or an object of another type clears the view model, and the texts fall back to zero.
    auto* vm = qobject_cast<MeetingListViewModel*>(viewModel);
    if (vm == viewModel_)
        return;
    disconnect(connection_);
    // This connection's sender is the recording registry, not the view model, so it needs its own
    // disconnect; otherwise the previous registry could go on refreshing the screen.
    disconnect(recordingConnection_);
    viewModel_ = vm;
    if (viewModel_) {
        connection_ = connect(viewModel_, &MeetingListViewModel::meetingsChanged, this, &HomeModel::statsChanged);
        // Starting or ending a recording can change a meeting's tone and words although the list
        // stays the same.
        recordingConnection_ = connect(viewModel_->recordings(), &RecordingRegistry::recordingChanged, this, &HomeModel::statsChanged);
    }
    emit viewModelChanged();
    emit statsChanged();
}

QObject* HomeModel::servicesObject() const
{
    return services_;
}

void HomeModel::setServicesObject(QObject* services)
{
    auto* s = qobject_cast<ScreenServices*>(services);
    if (s == services_)
        return;
    services_ = s;
    emit servicesChanged();
    // The services bring the clock, so the week's hours may differ once they are set or replaced.
    emit statsChanged();
}

} // namespace parlora::ui
