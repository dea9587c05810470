/*
 * Runs the model picker: refresh() asks the server on a worker and stores the answer on the UI
 * thread, and pull() downloads one model there and refreshes after a success. The stored answer,
 * the search and the chosen model together make up the rows, which are rebuilt at each
 * catalogChanged, so code that changes one of them has to see that this signal follows. A download
 * needs an earlier refresh that found the server reachable. Workers get copies of the host and the
 * name, and their results come back through ui_.
 */
#include "app/ui/settings/OllamaModelPickerModel.h"

#include <algorithm>
#include <cmath>

#include <QVariantMap>

#include "app/services/llm/OllamaService.h"
#include "app/shell/AppServices.h"
#include "app/ui/settings/ErrorText.h"
#include "platform/log/Log.h"

namespace parlora::ui {
namespace {

// Spaces and tabs only: a line break typed into the field stays part of the text.
QString trimmedHorizontally(const QString& text)
{
    // Both ends move inwards to the first character that is not blank. In " \tphi " begin stops at
    // 2 and end at 5, which gives "phi"; a text of blanks only ends with begin == end and gives an
    // empty one.
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

OllamaModelPickerModel::OllamaModelPickerModel(QObject* parent) : QObject(parent)
{
    // A change of the chosen model arrives here as catalogChanged, which is why select() only
    // writes the setting.
    connect(&settings_, &SettingsStore::ollamaModelChanged, this, &OllamaModelPickerModel::catalogChanged);
    // Connected in the constructor, so the rows are rebuilt before handlers connected later see
    // the signal.
    connect(this, &OllamaModelPickerModel::catalogChanged, this, &OllamaModelPickerModel::updateRows);
    updateRows();
}

void OllamaModelPickerModel::updateRows()
{
    rows_.setRows(catalog());
    serverRows_.setRows(serverModels());
}

OllamaModelPickerModel::~OllamaModelPickerModel()
{
    ui_.invalidate();
    // A download the screen can no longer show is not left running behind it.
    if (pullStop_)
        pullStop_->request_stop();
}

void OllamaModelPickerModel::setServices(ScreenServices* services)
{
    if (services_ == services)
        return;
    services_ = services;
    // The settings must have the new services before the signals go out, as rebuilding the rows
    // reads the chosen model from them.
    settings_.setServices(services);
    emit servicesChanged();
    emit serverChanged();
    emit catalogChanged();
}

void OllamaModelPickerModel::setIsRemote(bool remote)
{
    if (isRemote_ == remote)
        return;
    isRemote_ = remote;
    // What the other server holds says nothing about this one: until this one answers, nothing is
    // shown as installed and the chosen model is not called missing.
    reachable_ = false;
    installed_.clear();
    listed_ = false;
    emit isRemoteChanged();
    emit serverChanged();
    emit catalogChanged();
    // Refreshed here rather than by the screen's own handler of the change, which may run before
    // this setter and would ask the server of the variant just left.
    if (refreshSerial_ > 0)
        refresh();
}

void OllamaModelPickerModel::setSearchQuery(const QString& query)
{
    if (searchQuery_ == query)
        return;
    searchQuery_ = query;
    emit searchQueryChanged();
    emit catalogChanged();
}

QString OllamaModelPickerModel::serverProblem() const
{
    if (isRemote_ || !services_)
        return {};
    const auto& fault = services_->services().ollama().options().addressFault;
    return fault ? qt(fault->what()) : QString();
}

QStringList OllamaModelPickerModel::installed() const
{
    QStringList names;
    for (const auto& name : installed_)
        names << qt(name);
    return names;
}

std::vector<std::string> OllamaModelPickerModel::filteredTags(const QString& searchQuery)
{
    // Both sides are lower-cased for the comparison; an empty search keeps the whole catalogue.
    const QString q = trimmedHorizontally(searchQuery).toLower();
    std::vector<std::string> tags;
    for (const auto& row : OllamaService::modelCatalog())
        if (q.isEmpty() || qt(row.tag).toLower().contains(q) || qt(row.displayName).toLower().contains(q))
            tags.push_back(row.tag);
    return tags;
}

QString OllamaModelPickerModel::customTagCandidate(const QString& searchQuery)
{
    const QString t = trimmedHorizontally(searchQuery);
    if (t.isEmpty())
        return {};
    // A tag the catalogue already has, whatever its case, is not offered a second time.
    for (const auto& row : OllamaService::modelCatalog())
        if (qt(row.tag).toLower() == t.toLower())
            return {};
    // A colon marks the text as a full tag and skips the character check. Without one, a single
    // character outside lower-case letters, numbers, '-', '_' and '.' refuses it: "my-model"
    // passes, "My-Model" and "my model" do not, "My:Tag" does.
    if (t.contains(u':'))
        return t;
    for (const QChar c : t)
        if (!(c.isLower() || c.isNumber() || c == u'-' || c == u'_' || c == u'.'))
            return {};
    return t;
}

QString OllamaModelPickerModel::progressLine(double fraction, const QString& status, const QString& separator)
{
    // NaN and infinity count as 0, and the clamp keeps the cast below in range. A fraction of
    // 0.456 shows as 45, one of 1.7 as 100.
    const double percent = std::isfinite(fraction) ? std::clamp(fraction * 100.0, 0.0, 100.0) : 0.0;
    return QString::number(static_cast<long long>(std::trunc(percent))) + separator + status;
}

bool OllamaModelPickerModel::isTagInstalled(const QString& tag) const
{
    if (tag.isEmpty())
        return false;
    return OllamaService::matchInstalledModel(installed_, tag.toStdString()).has_value();
}

QVariantList OllamaModelPickerModel::catalog() const
{
    const std::vector<std::string> shown = filteredTags(searchQuery_);
    const QString selected = settings_.ollamaModel();
    QVariantList rows;
    for (const auto& row : OllamaService::modelCatalog()) {
        // filteredTags() alone decides what matches; looping over the catalogue keeps its order.
        if (std::find(shown.begin(), shown.end(), row.tag) == shown.end())
            continue;
        const QString tag = qt(row.tag);
        QVariantMap map;
        map.insert(QStringLiteral("tag"), tag);
        map.insert(QStringLiteral("displayName"), qt(row.displayName));
        map.insert(QStringLiteral("title"),
                   qt(row.displayName) + (row.isRecommended ? QStringLiteral("  ·  Empfohlen") : QString()));
        map.insert(QStringLiteral("sizeText"), QString::asprintf("%.1f GB", row.sizeGB));
        map.insert(QStringLiteral("description"), qt(row.description));
        map.insert(QStringLiteral("isRecommended"), row.isRecommended);
        map.insert(QStringLiteral("selected"), tag == selected);
        map.insert(QStringLiteral("installed"), isTagInstalled(tag));
        // selectedMissing() speaks about the setting, so it is asked for the chosen row only. A
        // chosen model outside the catalogue has no row here, and just selectedMissingText reports
        // it.
        map.insert(QStringLiteral("missing"), tag == selected && selectedMissing());
        rows.push_back(map);
    }
    return rows;
}

QVariantList OllamaModelPickerModel::serverModels() const
{
    const QString q = trimmedHorizontally(searchQuery_).toLower();
    const QString selected = settings_.ollamaModel();
    QVariantList rows;
    for (const auto& name : installed_) {
        // Each name is matched as a list of one, so the rule is the same as in isTagInstalled(). A
        // model with a catalogue row stays out of this list even when the search hides that row.
        const bool inCatalogue = std::any_of(OllamaService::modelCatalog().begin(), OllamaService::modelCatalog().end(),
                                             [&name](const auto& row) {
                                                 return OllamaService::matchInstalledModel({name}, row.tag).has_value();
                                             });
        const QString tag = qt(name);
        if (inCatalogue || (!q.isEmpty() && !tag.toLower().contains(q)))
            continue;
        QVariantMap map;
        map.insert(QStringLiteral("tag"), tag);
        // The chosen name may leave out the tag the server adds (":latest").
        map.insert(QStringLiteral("selected"),
                   !selected.isEmpty() && OllamaService::matchInstalledModel({name}, selected.toStdString()).has_value());
        rows.push_back(map);
    }
    return rows;
}

bool OllamaModelPickerModel::selectedMissing() const
{
    const QString selected = settings_.ollamaModel();
    // listed_ is needed beside reachable_: a server may answer the probe while its listing fails,
    // and the empty list left by that would make the chosen model look missing.
    return reachable_ && listed_ && !selected.isEmpty() && !isTagInstalled(selected);
}

QString OllamaModelPickerModel::selectedMissingText() const
{
    if (!selectedMissing())
        return {};
    const QString quoted = QStringLiteral("„") + settings_.ollamaModel() + QStringLiteral("“");
    if (isRemote_)
        return QStringLiteral("Der Server hat das gewählte Modell %1 nicht: Zusammenfassungen, Chat und Live-Agent "
                              "würden abgelehnt. Wähle eines seiner Modelle oder lade es herunter.")
            .arg(quoted);
    return QStringLiteral("Das gewählte Modell %1 ist nicht installiert: Zusammenfassungen, Chat und Live-Agent "
                          "würden fehlschlagen. Lade es herunter oder wähle ein installiertes Modell.")
        .arg(quoted);
}

QString OllamaModelPickerModel::customTag() const
{
    return customTagCandidate(searchQuery_);
}

QString OllamaModelPickerModel::progressText() const
{
    return progressLine(pullProgress_, pullStatus_);
}

std::optional<std::string> OllamaModelPickerModel::host() const
{
    if (!isRemote_)
        return std::nullopt;
    // Read from the setting at each call, so a refresh or a download uses the address as it stands
    // when it starts.
    return settings_.remoteOllamaURL().trimmed().toStdString();
}

void OllamaModelPickerModel::select(const QString& tag)
{
    settings_.setOllamaModel(tag);
}

void OllamaModelPickerModel::refresh()
{
    if (!services_)
        return;
    struct Answer {
        bool reachable = false;
        std::vector<std::string> names;
        bool listed = false;
    };
    // The service, the host and the variant are taken here, on the UI thread, so that the worker
    // need not touch this object. The service is held by reference and has to outlive the job.
    OllamaService& ollama = services_->services().ollama();
    const auto host = this->host();
    const bool remote = isRemote_;
    // refreshes_ counts the jobs still running, while refreshSerial_ only grows and names the
    // newest. With refreshes 1 and 2 overlapping, the end of 1 lowers refreshes_ from 2 to 1, but
    // its serial is not 2 and its answer is dropped.
    ++refreshes_;
    const int serial = ++refreshSerial_;
    emit serverChanged();
    ui_.run<Answer>(
        services_->services().workers(),
        [&ollama, host, remote] {
            Answer answer;
            // Only the local server is started when it does not answer; a remote one is merely
            // asked.
            if (!ollama.isServerReachable(host) && !remote) {
                try {
                    ollama.ensureServerRunning();
                } catch (...) {
                    // The second probe decides what is shown.
                }
            }
            answer.reachable = ollama.isServerReachable(host);
            // Caught here so that the result of the probe still gets through. `listed` then tells
            // a failed listing from a server that holds no models.
            try {
                answer.names = ollama.installedModels(host);
                answer.listed = true;
            } catch (...) {
                answer.names.clear();
            }
            return answer;
        },
        [this, serial](Outcome<Answer> outcome) {
            --refreshes_;
            // Overlapping refreshes: the answer of the last one started is shown, never an earlier
            // one's that ends later (the other variant's server, since a change of the variant
            // refreshes, or an address typed over since).
            if (outcome.value && serial == refreshSerial_) {
                reachable_ = outcome.value->reachable;
                installed_ = std::move(outcome.value->names);
                listed_ = outcome.value->listed;
            }
            // Sent for a dropped answer as well, since `refreshing` may have changed. `refreshed`
            // comes last, so whoever waits for it finds the state and the rows up to date.
            emit serverChanged();
            emit catalogChanged();
            emit refreshed();
        });
}

void OllamaModelPickerModel::setPull(const QString& tag, double progress, const QString& status)
{
    // An empty tag means that no download is running. pullError_ has no signal of its own and
    // shares pullChanged, so it has to be set or cleared before this call.
    pullingTag_ = tag;
    pullProgress_ = progress;
    pullStatus_ = status;
    emit pullChanged();
}

void OllamaModelPickerModel::pull(const QString& tag)
{
    // One download at a time: two would share the one progress display.
    if (!services_ || tag.isEmpty() || !pullingTag_.isEmpty() || !reachable_)
        return;
    pullError_.clear();
    // Set before the job starts, which also makes pull() refuse a second download from here on.
    setPull(tag, 0, connectingStatus_);
    // Besides stopping the download, this object is its identity: the callbacks compare their copy
    // with pullStop_ to see whether they still belong to the current one.
    auto stop = std::make_shared<std::stop_source>();
    pullStop_ = stop;
    OllamaService& ollama = services_->services().ollama();
    const auto host = this->host();
    const auto post = ui_.poster();
    const std::string name = tag.toStdString();
    OllamaModelPickerModel* self = this; // the poster drops its work once the picker is gone
    ui_.run<bool>(
        services_->services().workers(),
        [&ollama, host, post, name, stop, self] {
            ollama.pullModel(
                name, host,
                [post, stop, self](double fraction, const std::string& status) {
                    // The status is converted into a copy, because the posted work runs after this
                    // call may have returned. `self` is merely passed along on the worker and used
                    // in the posted work.
                    post([stop, fraction, status = qt(status), self] {
                        // A late report of an ended download is not shown anywhere.
                        if (self->pullStop_ == stop)
                            self->setPull(self->pullingTag_, fraction, status);
                    });
                },
                stop->get_token());
            // The value carries nothing; the callback below looks only at whether the job
            // succeeded.
            return true;
        },
        [this, stop, tag](Outcome<bool> outcome) {
            // Released before the refresh, while pullingTag_ stays set until the refresh has
            // ended: meanwhile a cancel does nothing and another download is still refused.
            if (pullStop_ == stop)
                pullStop_.reset();
            if (outcome.succeeded()) {
                // The model shows as installed once the server lists it; the selection stays.
                connect(this, &OllamaModelPickerModel::refreshed, this, [this] {
                    setPull({}, pullProgress_, pullStatus_);
                    emit pullFinished(true);
                }, Qt::SingleShotConnection);
                // Started after the handler is connected, so its end cannot be missed. The
                // connection serves once, or each later refresh would report a finished download
                // again.
                refresh();
                return;
            }
            // A cancelled download leaves no error text and no log line, but still ends with
            // pullFinished(false).
            if (!isCancellation(outcome.error)) {
                pullError_ = userFacingError(outcome.error);
                // The log gets the outcome's own description rather than the sentence written for
                // the screen.
                if (!failureLogPrefix_.isEmpty())
                    platform::Log::parlora((failureLogPrefix_ + QString::fromStdString(outcome.errorDescription())).toStdString());
            }
            // Clearing the tag ends the download for the display and admits the next one; the last
            // progress and status are kept.
            setPull({}, pullProgress_, pullStatus_);
            emit pullFinished(false);
        });
}

void OllamaModelPickerModel::cancelPull()
{
    // This only asks for the stop. pullingTag_ stays set until the job has ended and its callback
    // clears it, so a new download is refused until then.
    if (pullStop_)
        pullStop_->request_stop();
}

} // namespace parlora::ui
