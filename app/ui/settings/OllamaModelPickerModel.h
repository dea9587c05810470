#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/services/common/UiThread.h"
#include "app/ui/main/ScreenServices.h"
#include "app/ui/settings/RowListModel.h"
#include "app/ui/settings/SettingsStore.h"

namespace parlora::ui {

// The Ollama model picker (settings, and the onboarding's models step): whether the server answers,
// which models it holds, the catalogue filtered by the search, a typed tag that can be downloaded,
// and one download at a time with its progress, its cancellation and its error for the screen.
// The chosen model is the setting "ollamaModel". All server work runs on the root's workers.
// Thread rule: the UI thread.
class OllamaModelPickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::ui::ScreenServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(bool isRemote READ isRemote WRITE setIsRemote NOTIFY isRemoteChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchQueryChanged)
    Q_PROPERTY(bool reachable READ reachable NOTIFY serverChanged)
    // Why the local server cannot be asked at all, in German: its address cannot be used (the address
    // and what is wrong with it). Empty for a remote server and while nothing is known against it.
    Q_PROPERTY(QString serverProblem READ serverProblem NOTIFY serverChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY serverChanged)
    Q_PROPERTY(QStringList installed READ installed NOTIFY serverChanged)
    Q_PROPERTY(QAbstractItemModel* catalog READ catalogRows CONSTANT)
    // The models the server lists beyond the catalogue, so that any of them can be chosen.
    Q_PROPERTY(QAbstractItemModel* serverModels READ serverModelRows CONSTANT)
    // The server has answered with its models and the chosen one is not among them: every request
    // would be refused. The German text says which model and what to do.
    Q_PROPERTY(bool selectedMissing READ selectedMissing NOTIFY catalogChanged)
    Q_PROPERTY(QString selectedMissingText READ selectedMissingText NOTIFY catalogChanged)
    Q_PROPERTY(QString customTag READ customTag NOTIFY searchQueryChanged)
    Q_PROPERTY(bool customTagInstalled READ customTagInstalled NOTIFY catalogChanged)
    Q_PROPERTY(QString pullingTag READ pullingTag NOTIFY pullChanged)
    Q_PROPERTY(double pullProgress READ pullProgress NOTIFY pullChanged)
    Q_PROPERTY(QString pullStatus READ pullStatus NOTIFY pullChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY pullChanged)
    Q_PROPERTY(QString pullError READ pullError NOTIFY pullChanged)
    // The status shown while a download connects; the onboarding's words are shorter.
    Q_PROPERTY(QString connectingStatus MEMBER connectingStatus_ NOTIFY connectingStatusChanged)
    // Set: each failed download also goes to the system log with this prefix.
    Q_PROPERTY(QString failureLogPrefix MEMBER failureLogPrefix_ NOTIFY failureLogPrefixChanged)

public:
    explicit OllamaModelPickerModel(QObject* parent = nullptr);
    ~OllamaModelPickerModel() override;

    ScreenServices* services() const { return services_; }
    void setServices(ScreenServices* services);
    bool isRemote() const { return isRemote_; }
    // After the first refresh, a change of the variant refreshes at once, asking the new server.
    void setIsRemote(bool remote);
    QString searchQuery() const { return searchQuery_; }
    void setSearchQuery(const QString& query);

    bool reachable() const { return reachable_; }
    QString serverProblem() const;
    bool refreshing() const { return refreshes_ > 0; }
    QStringList installed() const;
    // The rows shown: each a map of tag, displayName, title, sizeText, description, isRecommended,
    // selected, installed, missing (chosen but not on the server).
    QVariantList catalog() const;
    QAbstractItemModel* catalogRows() { return &rows_; }
    // The listed models that no catalogue row stands for, matching the search: each a map of tag
    // and selected, in the server's order.
    QVariantList serverModels() const;
    QAbstractItemModel* serverModelRows() { return &serverRows_; }
    bool selectedMissing() const;
    QString selectedMissingText() const;
    // The typed tag offered for download; empty when the search offers none.
    QString customTag() const;
    bool customTagInstalled() const { return isTagInstalled(customTag()); }
    QString pullingTag() const { return pullingTag_; }
    double pullProgress() const { return pullProgress_; }
    QString pullStatus() const { return pullStatus_; }
    QString progressText() const;
    QString pullError() const { return pullError_; }

    // The catalogue rows whose tag or name contains the trimmed, lower-cased search.
    static std::vector<std::string> filteredTags(const QString& searchQuery);
    static QString customTagCandidate(const QString& searchQuery);
    // "%lld % · status" of a fraction, truncated toward zero; absurd counts stay within 0...100.
    static QString progressLine(double fraction, const QString& status, const QString& separator = QStringLiteral(" % · "));
    // An installed model of exactly that name (":latest" standing for a missing tag).
    Q_INVOKABLE bool isTagInstalled(const QString& tag) const;

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void select(const QString& tag);
    // Starts downloading `tag`; refused while another download runs or the server does not answer.
    Q_INVOKABLE void pull(const QString& tag);
    Q_INVOKABLE void cancelPull();

signals:
    void servicesChanged();
    void connectingStatusChanged();
    void failureLogPrefixChanged();
    void isRemoteChanged();
    void searchQueryChanged();
    void serverChanged();
    void catalogChanged();
    void pullChanged();
    // A refresh or a download has ended (tests and the onboarding wait for these).
    void refreshed();
    void pullFinished(bool succeeded);

private:
    std::optional<std::string> host() const;
    void updateRows();
    void setPull(const QString& tag, double progress, const QString& status);

    QPointer<ScreenServices> services_;
    SettingsStore settings_;
    RowListModel rows_;
    UiThread ui_{this};
    RowListModel serverRows_;
    bool isRemote_ = false;
    QString searchQuery_;
    bool reachable_ = false;
    int refreshes_ = 0;
    // The refresh whose answer is shown; an earlier one that ends later asked an earlier address.
    int refreshSerial_ = 0; // 0: never refreshed
    std::vector<std::string> installed_;
    bool listed_ = false; // installed_ is the server's own answer, not the empty list of a failure
    QString pullingTag_;
    double pullProgress_ = 0;
    QString pullStatus_;
    QString pullError_;
    std::shared_ptr<std::stop_source> pullStop_;
    QString connectingStatus_ = QStringLiteral("Verbinden mit Ollama …");
    QString failureLogPrefix_;
};

} // namespace parlora::ui
