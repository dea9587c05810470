#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/services/common/UiThread.h"

namespace platform {
class UserDefaults;
}

namespace parlora {
class FileLookPool;
}

namespace parlora::ui {

class MeetingDetailModel;

// What the exports' save dialog shows and decides: the entries of the shown folder (its folders,
// then the files of the export's type, each group by name without regard to case; hidden ones left
// out), the name field, and the file that name stands for. A name typed as an absolute path or
// from "~" names that file as it stands; any other name lies in the shown folder; a name without the
// type's suffix gets it. Moving to another folder leaves the name as it is, so the proposed name
// survives a walk through the folders. An existing file is replaced only once the user said so, a
// folder that cannot be written to and a name longer than its file system holds are refused before
// the dialog closes, and the dialog opens in the folder of the last export that saved its file (kept
// in the user defaults, when it has them, across program starts). Opened from a detail screen, the
// dialog belongs to the meeting shown then and the format asked for: another meeting chosen while it
// is open (the list, the tray, the palette) changes neither, "Speichern" exports that meeting under
// the name in the field, and the dialog is told to close when that meeting is deleted. A folder is
// listed on the screens' file looks (a share that stops answering would freeze the window): the list
// is empty and loading meanwhile, says so when the folder keeps silent, and names a folder that cannot
// be listed; the listing of the folder shown last is the one that counts. An entry that may lead
// elsewhere (a share mounted in the folder, a link) is looked at on a look of its own, so that one
// that keeps silent holds up none of the others: it is listed among the folders, marked as not
// answering, and takes its place once it answers. What "Speichern" and
// "Ersetzen" need to know of the disk (is the name a folder, is the folder there and writable, is the
// file there) is looked up on the same looks: the press is taken at once, a second press waits for
// the answer, the dialog says when the folder keeps silent, and any change of the folder, the name or
// the type, or the dialog's closing, makes the answer void.
// Thread rule: the UI thread.
class SaveFileDialogModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY folderChanged)
    Q_PROPERTY(QString fileName READ fileName WRITE setFileName NOTIFY fileNameChanged)
    // "markdown", "txt" or "pdf": which files are listed and what the type line says.
    Q_PROPERTY(QString format READ format WRITE setFormat NOTIFY formatChanged)
    // The screens' services (ScreenServices), whose user defaults keep the last export's folder.
    Q_PROPERTY(QObject* services READ services WRITE setServices NOTIFY servicesChanged)
    // The detail screen (MeetingDetailModel) whose meeting is exported and whose banner tells how.
    Q_PROPERTY(QObject* detail READ detailObject WRITE setDetailObject NOTIFY detailChanged)
    // The id of the meeting the dialog was opened for; empty before and once it went away.
    Q_PROPERTY(QString meetingID READ meetingID NOTIFY meetingIDChanged)
    // "Markdown-Dokument (*.md)"
    Q_PROPERTY(QString fileType READ fileType NOTIFY formatChanged)
    // Whether "Speichern" can be pressed: the field holds a name.
    Q_PROPERTY(bool canSave READ canSave NOTIFY fileNameChanged)
    // While the disk is asked about the file that "Speichern" or "Ersetzen" was pressed for.
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
    // Why the answer is late: the target's folder does not answer; empty otherwise.
    Q_PROPERTY(QString checkingNote READ checkingNote NOTIFY checkingChanged)
    // The file the field names now, with the type's suffix; empty while it names none.
    Q_PROPERTY(QString targetPath READ targetPath NOTIFY targetChanged)
    // While "Speichern" waits for the user to say whether an existing file is replaced: the
    // question and what a replacement means; empty otherwise.
    Q_PROPERTY(QString replaceQuestion READ replaceQuestion NOTIFY replaceQuestionChanged)
    Q_PROPERTY(QString replaceDetail READ replaceDetail NOTIFY replaceQuestionChanged)
    // Why the last "Speichern" saved nothing; empty otherwise.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // While the shown folder's entries are being listed (those looked at on their own included, until
    // they answered or are marked as silent).
    Q_PROPERTY(bool loading READ loading NOTIFY listingChanged)
    // Why the list is empty: the folder does not answer (yet), cannot be listed, or is not there;
    // empty otherwise.
    Q_PROPERTY(QString listingError READ listingError NOTIFY listingChanged)

public:
    // NoteRole: "antwortet nicht" for an entry that keeps silent; empty otherwise.
    enum Role { NameRole = Qt::UserRole + 1, IsFolderRole, NoteRole };

    // How long a listing may take before the list says that the folder does not answer.
    static constexpr std::chrono::milliseconds answerPatience{2000};

    explicit SaveFileDialogModel(QObject* parent = nullptr);
    ~SaveFileDialogModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString folder() const { return folder_; }
    void setFolder(const QString& folder);
    QString fileName() const { return fileName_; }
    void setFileName(const QString& name);
    QString format() const { return format_; }
    void setFormat(const QString& format);
    QString fileType() const;
    QObject* services() const { return services_; }
    void setServices(QObject* services);
    QObject* detailObject() const;
    void setDetailObject(QObject* detail);
    QString meetingID() const { return meetingID_; }
    // Where the last export's folder is kept, without the screens' services (tests, tools).
    void setDefaults(platform::UserDefaults* defaults) { defaults_ = defaults; }
    bool canSave() const;
    bool checking() const { return checking_; }
    QString checkingNote() const { return checkingNote_; }
    QString targetPath() const { return withSuffix(resolve(fileName_, folder_), format_); }
    QString replaceQuestion() const;
    QString replaceDetail() const;
    QString error() const { return error_; }
    int count() const { return int(entries_.size()); }
    bool loading() const { return loading_; }
    QString listingError() const { return listingError_; }

    // The file a typed name stands for, given the shown folder: "~" and "~/…" from the home folder,
    // an absolute path as it is, anything else inside the folder; cleaned of "." and "..". Blanks
    // around the name are dropped; an empty name stands for no file.
    static QString resolve(const QString& typed, const QString& folder);
    // The file with the format's suffix: unchanged when its name already ends in it (in any case,
    // "notes.markdown" too), else with "." and the suffix added ("bericht" -> "bericht.md",
    // "v1.2" -> "v1.2.md"). Unchanged for no file or a format without a file type.
    static QString withSuffix(const QString& file, const QString& format);
    // Why nothing can be saved into the folder (it cannot be written to, by permissions or because
    // its disk is read-only, or it only allows adding files, so no finished file can be moved into
    // place); empty when a file can be made there. Looks at the disk: not on the UI thread.
    static QString unwritableReason(const QString& folder);
    // Why the file system of the file's folder cannot hold its name or its path (too long); empty
    // when it can. Looks at the disk: not on the UI thread.
    static QString tooLongReason(const QString& file);
    // What a press found on the disk: the name stands for a folder (opened), the file cannot be saved
    // there (the reason), it is there already (asked first), or it can be saved.
    struct Verdict {
        enum class Kind { openFolder, refused, askToReplace, save };
        Kind kind = Kind::save;
        QString reason;
    };
    // "Speichern": `typed` the field's name as it stands for a file or folder, `target` with the
    // type's suffix. Looks at the disk: runs on a worker.
    static Verdict checkSave(const QString& typed, const QString& target);
    // "Ersetzen": whether the folder still takes the file. Looks at the disk: runs on a worker.
    static Verdict checkReplace(const QString& target);
    // The folder a dialog opens in when it was given none: the documents folder, else home. Looks at
    // the disk: not on the UI thread.
    static QString startFolder();

    // One entry of a folder's list.
    struct Entry {
        QString name;
        bool isFolder = false;
        bool silent = false; // its look has not answered within the patience
    };
    // What a listing found: the folder it listed (the first of the candidates that is one, else the
    // start folder where asked for), its folders and the files of the format, or why it has none;
    // and the entries whose kind only a look at what they lead to tells (shares mounted there, links).
    struct Listing {
        QString folder;
        std::vector<Entry> entries;
        QString error;
        QStringList unresolved;
    };
    // Lists the first of `candidates` that is a folder (empty ones skipped), falling back to the
    // start folder with `toStartFolder`. Looks at the folder and at the table of mounts, at nothing the
    // folder's entries lead to. Looks at the disk: runs on a worker.
    static Listing list(const QStringList& candidates, bool toStartFolder, const QString& format);
    // What `name` in `folder` leads to, as the list shows it; none for what the list leaves out (a
    // dangling link, a file of another type). Looks at the disk, and waits as long as a silent share
    // does: runs on a look of its own.
    static std::optional<Entry> lookAt(const QString& folder, const QString& name, const QString& format);

    // A row's name and kind, for tests and the view.
    Q_INVOKABLE QString nameAt(int row) const;
    Q_INVOKABLE bool isFolderAt(int row) const;
    // Opens the dialog's state for one export: the format, the proposed name, and the folder (the
    // last one saved to, or the start folder).
    Q_INVOKABLE void prepare(const QString& format, const QString& proposedName);
    // Opens the dialog for the meeting the detail shows now, in the format, with its proposed name.
    // From then on "Speichern" exports that meeting through the detail, whatever it shows by then.
    Q_INVOKABLE void openFor(const QString& format);
    // A folder row: into it. A file row: its name into the field.
    Q_INVOKABLE void activate(int row);
    // A file row: its name into the field; a folder row changes nothing.
    Q_INVOKABLE void choose(int row);
    Q_INVOKABLE void up();
    Q_INVOKABLE void goHome();
    // "Speichern": starts the check of the named file and returns true (false, and nothing done,
    // without a name, while a check runs, or once the meeting went away). Its answer, later: a name
    // that stands for a folder opens it (and the field goes back to the proposed name); a file in a
    // folder that does not exist or cannot be written to, or whose name is too long for it, is
    // refused with a reason; an existing file raises the replace question; otherwise `accepted` is
    // emitted with the file; opened for a meeting, the meeting's export there is then started, and
    // exportEnded follows by itself once its save ended (at once when it could not start); a save
    // that ends after the dialog was opened again only keeps a saved file's folder for the next
    // opening, the folder shown stays. Once that meeting went away, nothing is saved.
    Q_INVOKABLE bool accept();
    // The answers to the replace question: "Ersetzen" drops the question and starts the check that
    // the folder still takes the file (true), whose answer emits `accepted` with the file or refuses
    // it with the reason; "Abbrechen" only drops the question, the dialog stays as it was.
    Q_INVOKABLE bool replace();
    Q_INVOKABLE void keep();
    // The dialog was closed: the answer of a check still running is void.
    Q_INVOKABLE void cancel();
    // What became of the accepted file: once saved, its folder is where the next export opens; a
    // failed one's folder never is (the dialog goes back to the folder it opened in).
    Q_INVOKABLE void exportEnded(const QUrl& file, bool saved);

signals:
    void folderChanged();
    void fileNameChanged();
    void formatChanged();
    void targetChanged();
    void errorChanged();
    void servicesChanged();
    void replaceQuestionChanged();
    void accepted(const QUrl& file);
    void detailChanged();
    void meetingIDChanged();
    // The meeting the dialog was opened for was deleted: the dialog has nothing left to save.
    void meetingGone();
    void listingChanged();
    void checkingChanged();
    void countChanged();

private:
    // Lists the shown folder anew; with `candidates`, the first of them that is a folder (a prepare's
    // fallbacks), which then becomes the shown folder and the one the dialog opened in.
    void reload(const QStringList& candidates = {}, bool toStartFolder = false);
    void listed(std::uint64_t number, bool opening, Listing listing);
    // The answer of an entry's own look; `entry` none when the list leaves it out.
    void entryAnswered(std::uint64_t number, const QString& name, std::optional<Entry> entry);
    // Every entry still unanswered is listed as silent.
    void markSilentEntries();
    // Puts the entry in its sorted place.
    void insertEntry(Entry entry);
    void removeEntry(const QString& name);
    void setListingState(bool loading, const QString& error);
    FileLookPool& looks();
    void setError(const QString& error);
    void setPendingReplace(const QString& file);
    // Asks the disk on the looks; `answered` gets the verdict on this thread unless a newer check or
    // a change voided it. `folder` is the one named should it keep silent.
    void check(const QString& folder, std::function<Verdict()> look, std::function<void(const Verdict&)> answered);
    // The running check's answer is void from now on.
    void dropCheck();
    void setChecking(bool checking, const QString& note = {});
    void finish(const QString& file);
    // The screens' user defaults, else those set with setDefaults; null without either.
    platform::UserDefaults* defaults() const;
    QString lastFolder() const;
    void rememberFolder(const QString& folder);
    void followMeetings();
    void checkMeetingStays();
    void setMeetingID(const QString& id);

    QString folder_;
    QString fileName_;
    QString format_;
    QString proposedName_;
    QString error_;
    QString pendingReplace_;
    // Where the dialog opened for the current export.
    QString openedIn_;
    // How often the dialog was opened (prepare), which tells whether a save ends for the current one.
    int openings_ = 0;
    // Without user defaults, the last export's folder lives as long as the dialog.
    QString lastFolder_;
    QPointer<QObject> services_;
    QPointer<MeetingDetailModel> detail_;
    QMetaObject::Connection meetingsWatch_;
    QString meetingID_;
    platform::UserDefaults* defaults_ = nullptr;
    std::vector<Entry> entries_;
    bool loading_ = false;
    QString listingError_;
    // The number of the latest listing asked for: only its answer is shown.
    std::uint64_t listings_ = 0;
    QTimer silence_; // a listing that outlasts the patience
    // The entries of the shown listing whose own looks have not answered, and those marked silent.
    QStringList unanswered_;
    QTimer entrySilence_; // their looks outlast the patience
    bool checking_ = false;
    QString checkingNote_;
    QString checkedFolder_;
    // The number of the latest check: only its answer counts.
    std::uint64_t checks_ = 0;
    QTimer checkSilence_; // a check that outlasts the patience
    // Without the screens' services (tests, tools), the dialog's own looks.
    std::unique_ptr<FileLookPool> ownLooks_;
    UiThread ui_{this};
};

} // namespace parlora::ui
