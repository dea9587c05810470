#include "app/ui/detail/SaveFileDialogModel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "app/model/AppSettings.h"
#include "app/model/FileIO.h"
#include "app/shell/AppServices.h"
#include "app/shell/FileLookPool.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/detail/MeetingDetailModel.h"
#include "app/ui/main/ScreenServices.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora::ui {
namespace {

struct FileType {
    const char* format;
    const char* label;
    const char* suffix;
    // Another suffix the type is known by, which a typed name may end in instead; or null.
    const char* otherSuffix;
};

constexpr FileType fileTypes[] = {
    {"markdown", "Markdown-Dokument", "md", "markdown"},
    {"txt", "Textdatei", "txt", "text"},
    {"pdf", "PDF-Dokument", "pdf", nullptr},
};

const FileType* typeOf(const QString& format)
{
    for (const FileType& type : fileTypes)
        if (format == QLatin1String(type.format))
            return &type;
    return nullptr;
}

// The list's words for a folder that keeps silent, which a late check of "Speichern" repeats.
QString silentFolderText(const QString& folder)
{
    return QStringLiteral("Der Ordner „%1“ antwortet nicht.").arg(QDir::toNativeSeparators(folder));
}

// Whether a file of that name is listed for the format: any file without one, else those ending in
// the type's suffix.
bool listedFile(const QString& name, const QString& format)
{
    const FileType* type = typeOf(format);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return !type || (dot >= 0 && name.mid(dot + 1).compare(QLatin1String(type->suffix), Qt::CaseInsensitive) == 0);
}

// Folders first, each group by name without regard to case.
bool listedBefore(const SaveFileDialogModel::Entry& a, const SaveFileDialogModel::Entry& b)
{
    if (a.isFolder != b.isFolder)
        return a.isFolder;
    const int order = a.name.compare(b.name, Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a.name < b.name;
}

// A path as the table of mounts writes it: blanks, tabs, line ends and backslashes in octal.
std::string unescapedMountPath(const std::string& field)
{
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                path += char(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return path;
}

// The names in `folder` on which another file system is mounted (a share among them): reading their
// attributes asks that file system, however the folder itself answers. From the kernel's table, which
// asks no disk.
std::set<std::string> mountPointsIn(const QByteArray& folder)
{
    std::set<std::string> names;
    char* real = ::realpath(folder.constData(), nullptr);
    if (!real)
        return names;
    const std::filesystem::path canonical(real);
    std::free(real);
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // "<id> <parent> <major:minor> <root> <mount point> …"
        std::istringstream fields(line);
        std::string field;
        int read = 0;
        while (read < 5 && fields >> field)
            ++read;
        if (read < 5)
            continue;
        const std::filesystem::path point(unescapedMountPath(field));
        if (point.has_parent_path() && point.parent_path() == canonical && point != canonical)
            names.insert(point.filename().string());
    }
    return names;
}

} // namespace

SaveFileDialogModel::SaveFileDialogModel(QObject* parent) : QAbstractListModel(parent)
{
    silence_.setSingleShot(true);
    silence_.setInterval(int(answerPatience.count()));
    connect(&silence_, &QTimer::timeout, this, [this] {
        if (loading_)
            setListingState(true, silentFolderText(folder_));
    });
    entrySilence_.setSingleShot(true);
    entrySilence_.setInterval(int(answerPatience.count()));
    connect(&entrySilence_, &QTimer::timeout, this, &SaveFileDialogModel::markSilentEntries);
    checkSilence_.setSingleShot(true);
    checkSilence_.setInterval(int(answerPatience.count()));
    connect(&checkSilence_, &QTimer::timeout, this, [this] {
        if (checking_)
            setChecking(true, silentFolderText(checkedFolder_));
    });
}

SaveFileDialogModel::~SaveFileDialogModel()
{
    ui_.invalidate();
}

int SaveFileDialogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(entries_.size());
}

QVariant SaveFileDialogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(entries_.size()))
        return {};
    const Entry& entry = entries_[std::size_t(index.row())];
    switch (role) {
    case NameRole:
    case Qt::DisplayRole: return entry.name;
    case IsFolderRole: return entry.isFolder;
    case NoteRole: return entry.silent ? QStringLiteral("antwortet nicht") : QString();
    default: return {};
    }
}

QHash<int, QByteArray> SaveFileDialogModel::roleNames() const
{
    return {{NameRole, "name"}, {IsFolderRole, "isFolder"}, {NoteRole, "note"}};
}

QString SaveFileDialogModel::resolve(const QString& typed, const QString& folder)
{
    QString name = typed.trimmed();
    if (name.isEmpty())
        return {};
    if (name == QLatin1String("~") || name.startsWith(QLatin1String("~/")))
        name = QDir::homePath() + name.mid(1);
    if (QDir::isAbsolutePath(name))
        return QDir::cleanPath(name);
    return QDir::cleanPath(QDir(folder).filePath(name));
}

QString SaveFileDialogModel::withSuffix(const QString& file, const QString& format)
{
    const FileType* type = typeOf(format);
    if (file.isEmpty() || !type)
        return file;
    const QString name = QFileInfo(file).fileName();
    for (const char* suffix : {type->suffix, type->otherSuffix})
        if (suffix && name.endsWith(QLatin1Char('.') + QLatin1String(suffix), Qt::CaseInsensitive))
            return file;
    return file + QLatin1Char('.') + QLatin1String(type->suffix);
}

QString SaveFileDialogModel::unwritableReason(const QString& folder)
{
    // access(2) sees a read-only disk for every user, root too, and the permission bits for the
    // others: what the write beside the file would meet.
    const QString shown = QDir::toNativeSeparators(folder);
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0) {
        // Writable, yet a folder marked append-only (chattr +a) takes new files but lets none be
        // renamed: the finished export could never take its name, and its temporary would stay.
        if (onlyAppends(std::filesystem::path(QFile::encodeName(folder).toStdString())))
            return QStringLiteral("Im Ordner „%1“ darf nichts umbenannt oder ersetzt werden (nur Anhängen erlaubt). "
                                  "Wähle einen anderen Ordner.")
                .arg(shown);
        return {};
    }
    const int error = errno;
    switch (error) {
    case EROFS:
        return QStringLiteral("Der Ordner „%1“ liegt auf einem schreibgeschützten Datenträger. Wähle einen anderen Ordner.")
            .arg(shown);
    case EACCES:
    case EPERM:
        return QStringLiteral("In den Ordner „%1“ darfst du nicht schreiben. Wähle einen anderen Ordner.").arg(shown);
    default:
        return QStringLiteral("In den Ordner „%1“ kann nicht gespeichert werden. Wähle einen anderen Ordner.").arg(shown);
    }
}

QString SaveFileDialogModel::tooLongReason(const QString& file)
{
    const QByteArray path = QFile::encodeName(file);
    const QByteArray name = QFile::encodeName(QFileInfo(file).fileName());
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    // What the folder's file system allows; the usual limits where it does not say.
    long nameMax = ::pathconf(folder.constData(), _PC_NAME_MAX);
    if (nameMax <= 0)
        nameMax = NAME_MAX;
    long pathMax = ::pathconf(folder.constData(), _PC_PATH_MAX);
    if (pathMax <= 0)
        pathMax = PATH_MAX;
    if (name.size() > nameMax)
        return QStringLiteral("Der Dateiname ist zu lang: %1 Byte, hier sind höchstens %2 erlaubt. Wähle einen kürzeren Namen.")
            .arg(name.size())
            .arg(nameMax);
    if (path.size() >= pathMax)
        return QStringLiteral("Der Pfad ist zu lang: %1 Byte, hier sind höchstens %2 erlaubt. Wähle einen kürzeren Namen "
                              "oder einen anderen Ordner.")
            .arg(path.size())
            .arg(pathMax - 1);
    return {};
}

QString SaveFileDialogModel::startFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

void SaveFileDialogModel::setFolder(const QString& folder)
{
    const QString cleaned = QDir::cleanPath(resolve(folder, folder_.isEmpty() ? QDir::homePath() : folder_));
    if (cleaned.isEmpty() || cleaned == folder_)
        return;
    folder_ = cleaned;
    dropCheck();
    setError({});
    setPendingReplace({});
    reload();
    emit folderChanged();
    emit targetChanged();
}

void SaveFileDialogModel::setFileName(const QString& name)
{
    if (name == fileName_)
        return;
    fileName_ = name;
    dropCheck();
    setError({});
    setPendingReplace({});
    emit fileNameChanged();
    emit targetChanged();
}

void SaveFileDialogModel::setFormat(const QString& format)
{
    if (format == format_)
        return;
    format_ = format;
    dropCheck();
    setPendingReplace({});
    emit formatChanged();
    emit targetChanged();
    reload();
    emit folderChanged();
}

void SaveFileDialogModel::setServices(QObject* services)
{
    if (services == services_)
        return;
    services_ = services;
    emit servicesChanged();
}

QObject* SaveFileDialogModel::detailObject() const { return detail_.data(); }

void SaveFileDialogModel::setDetailObject(QObject* detail)
{
    auto* screen = qobject_cast<MeetingDetailModel*>(detail);
    if (screen == detail_)
        return;
    if (detail_)
        disconnect(detail_, nullptr, this, nullptr);
    detail_ = screen;
    if (detail_)
        connect(detail_, &MeetingDetailModel::inputsChanged, this, &SaveFileDialogModel::followMeetings);
    followMeetings();
    emit detailChanged();
}

void SaveFileDialogModel::followMeetings()
{
    disconnect(meetingsWatch_);
    if (detail_)
        if (auto* meetings = qobject_cast<MeetingListViewModel*>(detail_->viewModelObject()))
            meetingsWatch_ = connect(meetings, &MeetingListViewModel::meetingsChanged, this,
                                     &SaveFileDialogModel::checkMeetingStays);
    checkMeetingStays();
}

void SaveFileDialogModel::checkMeetingStays()
{
    if (meetingID_.isEmpty())
        return;
    const auto* meetings = detail_ ? qobject_cast<MeetingListViewModel*>(detail_->viewModelObject()) : nullptr;
    const auto id = Uuid::fromString(meetingID_.toStdString());
    if (meetings && id && meetings->findMeeting(*id))
        return;
    setMeetingID({});
    dropCheck();
    setPendingReplace({});
    emit meetingGone();
}

void SaveFileDialogModel::setMeetingID(const QString& id)
{
    if (id == meetingID_)
        return;
    meetingID_ = id;
    emit meetingIDChanged();
}

platform::UserDefaults* SaveFileDialogModel::defaults() const
{
    if (auto* screen = qobject_cast<ScreenServices*>(services_.data()))
        return &screen->defaults();
    return defaults_;
}

QString SaveFileDialogModel::lastFolder() const
{
    platform::UserDefaults* kept = defaults();
    if (!kept)
        return lastFolder_;
    return QString::fromStdString(kept->string(AppSettings::Key::lastExportFolder).value_or(std::string()));
}

void SaveFileDialogModel::rememberFolder(const QString& folder)
{
    lastFolder_ = folder;
    if (platform::UserDefaults* kept = defaults())
        kept->set(AppSettings::Key::lastExportFolder, folder.toStdString());
}

QString SaveFileDialogModel::fileType() const
{
    const FileType* type = typeOf(format_);
    if (!type)
        return QStringLiteral("Alle Dateien (*)");
    return QStringLiteral("%1 (*.%2)").arg(QString::fromUtf8(type->label), QLatin1String(type->suffix));
}

bool SaveFileDialogModel::canSave() const
{
    const QString name = fileName_.trimmed();
    return !name.isEmpty() && !name.endsWith(QLatin1Char('/'));
}

SaveFileDialogModel::Listing SaveFileDialogModel::list(const QStringList& candidates, bool toStartFolder,
                                                       const QString& format)
{
    namespace fs = std::filesystem;
    Listing listing;
    for (const QString& candidate : candidates) {
        if (candidate.isEmpty())
            continue;
        std::error_code error;
        listing.folder = QDir::cleanPath(candidate);
        if (fs::is_directory(fs::path(QFile::encodeName(candidate).toStdString()), error))
            break;
        listing.folder.clear();
    }
    if (listing.folder.isEmpty() && toStartFolder)
        listing.folder = startFolder();
    // None of them is a folder: the first one, and why it cannot be listed.
    for (const QString& candidate : candidates)
        if (listing.folder.isEmpty() && !candidate.isEmpty())
            listing.folder = QDir::cleanPath(candidate);
    if (listing.folder.isEmpty())
        return listing;
    const QString shown = QDir::toNativeSeparators(listing.folder);
    const QByteArray encoded = QFile::encodeName(listing.folder);
    // Only the folder's own entries are read: what an entry leads to is another disk's to say.
    DIR* dir = ::opendir(encoded.constData());
    int failure = dir ? 0 : errno;
    if (dir) {
        const std::set<std::string> mounted = mountPointsIn(encoded);
        for (;;) {
            errno = 0;
            const dirent* found = ::readdir(dir);
            if (!found) {
                failure = errno;
                break;
            }
            const QString name = QFile::decodeName(QByteArray(found->d_name));
            if (name.startsWith(QLatin1Char('.')))
                continue; // hidden
            unsigned char kind = found->d_type;
            if (kind == DT_UNKNOWN && !mounted.count(found->d_name)) {
                // A file system that does not say the kind in its listing: the entry's own, never followed.
                struct stat status {};
                if (::fstatat(::dirfd(dir), found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue; // gone meanwhile
                kind = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : S_ISLNK(status.st_mode) ? DT_LNK : DT_UNKNOWN;
            }
            // Links count as what they point to, a mount as what it shows: each is looked at on its own.
            if (kind == DT_LNK || mounted.count(found->d_name))
                listing.unresolved.push_back(name);
            else if (kind == DT_DIR)
                listing.entries.push_back({name, true});
            else if (kind == DT_REG && listedFile(name, format))
                listing.entries.push_back({name, false});
            // A socket, a device or a pipe is left out.
        }
        ::closedir(dir);
    }
    if (failure != 0) {
        const std::error_code error(failure, std::generic_category());
        listing.entries.clear();
        listing.unresolved.clear();
        listing.error = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory
                            ? QStringLiteral("Den Ordner „%1“ gibt es nicht.").arg(shown)
                            : QStringLiteral("Der Ordner „%1“ kann nicht gelesen werden (%2).")
                                  .arg(shown, QString::fromStdString(error.message()));
        return listing;
    }
    std::sort(listing.entries.begin(), listing.entries.end(), listedBefore);
    return listing;
}

std::optional<SaveFileDialogModel::Entry> SaveFileDialogModel::lookAt(const QString& folder, const QString& name,
                                                                       const QString& format)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // Followed: a link counts as what it points to; a dangling one, a socket or a device is left out.
    const fs::file_status status = fs::status(fs::path(QFile::encodeName(QDir(folder).filePath(name)).toStdString()), error);
    if (fs::is_directory(status))
        return Entry{name, true};
    if (fs::is_regular_file(status) && listedFile(name, format))
        return Entry{name, false};
    return std::nullopt;
}

FileLookPool& SaveFileDialogModel::looks()
{
    if (auto* screen = qobject_cast<ScreenServices*>(services_.data()))
        return screen->services().fileLooks();
    if (!ownLooks_)
        ownLooks_ = std::make_unique<FileLookPool>(FileLookPool::Options{});
    return *ownLooks_;
}

void SaveFileDialogModel::reload(const QStringList& candidates, bool toStartFolder)
{
    // What the last folder held is gone at once: a click on it must not act in the new one.
    beginResetModel();
    entries_.clear();
    endResetModel();
    emit countChanged();
    unanswered_.clear();
    entrySilence_.stop();
    const std::uint64_t number = ++listings_;
    const bool opening = !candidates.isEmpty() || toStartFolder;
    if (folder_.isEmpty() && !opening) {
        silence_.stop();
        setListingState(false, {});
        return;
    }
    setListingState(true, {});
    silence_.start();
    const QStringList asked = opening ? candidates : QStringList{folder_};
    ui_.run<Listing>(
        looks(), [asked, toStartFolder, format = format_] { return list(asked, toStartFolder, format); },
        [this, number, opening](Outcome<Listing> outcome) {
            Listing listing = outcome.value ? std::move(*outcome.value) : Listing{folder_, {}, QString(), {}};
            if (!outcome.value)
                listing.error = QStringLiteral("Der Ordner „%1“ kann nicht gelesen werden (%2).")
                                    .arg(QDir::toNativeSeparators(folder_), QString::fromStdString(outcome.errorDescription()));
            listed(number, opening, std::move(listing));
        });
}

void SaveFileDialogModel::listed(std::uint64_t number, bool opening, Listing listing)
{
    if (number != listings_)
        return; // another folder was asked for meanwhile
    silence_.stop();
    if (opening && !listing.folder.isEmpty() && listing.folder != folder_) {
        // The folder the dialog was to open in is gone (a stick pulled out): it opens in the fallback.
        folder_ = listing.folder;
        openedIn_ = folder_;
        emit targetChanged();
    }
    beginResetModel();
    entries_ = std::move(listing.entries);
    endResetModel();
    emit countChanged();
    // Each entry that may lead to another disk gets a look of its own, so that a silent one holds up
    // none of the others; the list counts as loading until they answered or their patience ran out.
    unanswered_ = listing.unresolved;
    for (const QString& name : listing.unresolved)
        ui_.run<std::optional<Entry>>(
            looks(), [folder = folder_, name, format = format_] { return lookAt(folder, name, format); },
            [this, number, name](Outcome<std::optional<Entry>> outcome) {
                entryAnswered(number, name, outcome.value ? *outcome.value : std::nullopt);
            });
    if (!unanswered_.isEmpty())
        entrySilence_.start();
    setListingState(!unanswered_.isEmpty(), listing.error);
    emit folderChanged();
}

void SaveFileDialogModel::entryAnswered(std::uint64_t number, const QString& name, std::optional<Entry> entry)
{
    if (number != listings_ || !unanswered_.removeOne(name))
        return; // another listing is shown
    removeEntry(name); // marked silent before
    if (entry)
        insertEntry(std::move(*entry));
    if (unanswered_.isEmpty() && loading_) {
        entrySilence_.stop();
        setListingState(false, listingError_);
    }
}

void SaveFileDialogModel::markSilentEntries()
{
    // Among the folders: what is mounted in a folder, or a link that leads to a share, usually is one;
    // opened, its own listing says whether it answers.
    for (const QString& name : std::as_const(unanswered_))
        insertEntry({name, true, true});
    setListingState(false, listingError_);
}

void SaveFileDialogModel::insertEntry(Entry entry)
{
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry, listedBefore);
    const int row = int(at - entries_.begin());
    beginInsertRows({}, row, row);
    entries_.insert(at, std::move(entry));
    endInsertRows();
    emit countChanged();
}

void SaveFileDialogModel::removeEntry(const QString& name)
{
    const auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.silent && e.name == name; });
    if (at == entries_.end())
        return;
    const int row = int(at - entries_.begin());
    beginRemoveRows({}, row, row);
    entries_.erase(at);
    endRemoveRows();
    emit countChanged();
}

void SaveFileDialogModel::setListingState(bool loading, const QString& error)
{
    if (loading == loading_ && error == listingError_)
        return;
    loading_ = loading;
    listingError_ = error;
    emit listingChanged();
}

void SaveFileDialogModel::setError(const QString& error)
{
    if (error == error_)
        return;
    error_ = error;
    emit errorChanged();
}

void SaveFileDialogModel::setPendingReplace(const QString& file)
{
    if (file == pendingReplace_)
        return;
    pendingReplace_ = file;
    emit replaceQuestionChanged();
}

QString SaveFileDialogModel::replaceQuestion() const
{
    if (pendingReplace_.isEmpty())
        return {};
    return QStringLiteral("„%1“ ist bereits vorhanden. Möchtest du die Datei ersetzen?").arg(QFileInfo(pendingReplace_).fileName());
}

QString SaveFileDialogModel::replaceDetail() const
{
    if (pendingReplace_.isEmpty())
        return {};
    return QStringLiteral("Im Ordner „%1“ gibt es schon eine Datei mit diesem Namen. Wenn du sie ersetzt, ist ihr "
                          "bisheriger Inhalt verloren.")
        .arg(QDir::toNativeSeparators(QFileInfo(pendingReplace_).absolutePath()));
}

QString SaveFileDialogModel::nameAt(int row) const
{
    return row >= 0 && row < count() ? entries_[std::size_t(row)].name : QString();
}

bool SaveFileDialogModel::isFolderAt(int row) const
{
    return row >= 0 && row < count() && entries_[std::size_t(row)].isFolder;
}

void SaveFileDialogModel::prepare(const QString& format, const QString& proposedName)
{
    // A title may hold a slash, which no file name here can: it would read as a folder.
    proposedName_ = QString(proposedName).replace(QLatin1Char('/'), QLatin1Char('-'));
    dropCheck(); // of the last opening
    setFormat(format);
    setPendingReplace({});
    // A folder since removed (a stick pulled out) falls back to where a first export opens; which
    // one is there, the listing learns off this thread. Meanwhile the dialog shows the first of them.
    const QString last = lastFolder();
    const QStringList candidates{last, folder_};
    const auto first = std::find_if(candidates.begin(), candidates.end(), [](const QString& c) { return !c.isEmpty(); });
    ++openings_;
    openedIn_ = first == candidates.end() ? QString() : QDir::cleanPath(*first);
    const bool moved = openedIn_ != folder_;
    folder_ = openedIn_;
    setError({});
    // An earlier export may have added a file to the same folder: it is listed anew in any case.
    reload(candidates, true);
    if (moved) {
        emit folderChanged();
        emit targetChanged();
    }
    setFileName(proposedName_);
    setError({});
}

void SaveFileDialogModel::openFor(const QString& format)
{
    const bool shown = detail_ && detail_->found();
    setMeetingID(shown ? detail_->meetingID() : QString());
    prepare(format, shown ? detail_->suggestedFileName(format) : QString());
}

void SaveFileDialogModel::activate(int row)
{
    if (isFolderAt(row))
        setFolder(QDir(folder_).filePath(entries_[std::size_t(row)].name));
    else
        choose(row);
}

void SaveFileDialogModel::choose(int row)
{
    if (row >= 0 && row < count() && !isFolderAt(row))
        setFileName(entries_[std::size_t(row)].name);
}

void SaveFileDialogModel::up()
{
    // By the path alone: a folder that does not answer must not be asked for its parent.
    if (!folder_.isEmpty() && folder_ != QLatin1String("/"))
        setFolder(QDir::cleanPath(folder_ + QLatin1String("/..")));
}

void SaveFileDialogModel::goHome() { setFolder(QDir::homePath()); }

SaveFileDialogModel::Verdict SaveFileDialogModel::checkSave(const QString& typed, const QString& target)
{
    // A folder's name opens it, before any suffix makes it a file's.
    if (QFileInfo(typed).isDir())
        return {Verdict::Kind::openFolder, {}};
    const QFileInfo info(target);
    if (info.isDir()) // a name whose suffixed form is a folder (bericht where bericht.md is one): never a file
        return {Verdict::Kind::refused, QStringLiteral("„%1“ ist ein Ordner.").arg(QDir::toNativeSeparators(target))};
    if (!info.dir().exists())
        return {Verdict::Kind::refused,
                QStringLiteral("Den Ordner „%1“ gibt es nicht.").arg(QDir::toNativeSeparators(info.absolutePath()))};
    if (QString unwritable = unwritableReason(info.absolutePath()); !unwritable.isEmpty())
        return {Verdict::Kind::refused, unwritable};
    if (QString tooLong = tooLongReason(target); !tooLong.isEmpty())
        return {Verdict::Kind::refused, tooLong};
    // A dangling link counts too: the write would replace it.
    if (info.exists() || info.isSymLink())
        return {Verdict::Kind::askToReplace, {}};
    return {};
}

SaveFileDialogModel::Verdict SaveFileDialogModel::checkReplace(const QString& target)
{
    // The question may have waited long enough for the disk to turn read-only (a stick's switch,
    // errors that made the system remount it).
    if (QString unwritable = unwritableReason(QFileInfo(target).absolutePath()); !unwritable.isEmpty())
        return {Verdict::Kind::refused, unwritable};
    return {};
}

bool SaveFileDialogModel::accept()
{
    // Before the dialog knows its folder, a name has nothing to lie in.
    if (checking_ || !canSave() || folder_.isEmpty() || (detail_ && meetingID_.isEmpty()))
        return false;
    const QString typed = resolve(fileName_, folder_);
    const QString target = targetPath();
    setError({});
    check(QFileInfo(target).absolutePath(), [typed, target] { return checkSave(typed, target); },
          [this, typed, target](const Verdict& verdict) {
              switch (verdict.kind) {
              case Verdict::Kind::openFolder:
                  setFolder(typed);
                  setFileName(proposedName_);
                  break;
              case Verdict::Kind::refused: setError(verdict.reason); break;
              case Verdict::Kind::askToReplace: setPendingReplace(target); break;
              case Verdict::Kind::save: finish(target); break;
              }
          });
    return true;
}

bool SaveFileDialogModel::replace()
{
    if (checking_ || pendingReplace_.isEmpty() || (detail_ && meetingID_.isEmpty()))
        return false;
    const QString target = pendingReplace_;
    setPendingReplace({});
    check(QFileInfo(target).absolutePath(), [target] { return checkReplace(target); },
          [this, target](const Verdict& verdict) {
              if (verdict.kind == Verdict::Kind::refused)
                  setError(verdict.reason);
              else
                  finish(target);
          });
    return true;
}

void SaveFileDialogModel::keep() { setPendingReplace({}); }

void SaveFileDialogModel::cancel()
{
    dropCheck();
    setPendingReplace({});
}

void SaveFileDialogModel::check(const QString& folder, std::function<Verdict()> look,
                                std::function<void(const Verdict&)> answered)
{
    const std::uint64_t number = ++checks_;
    checkedFolder_ = folder;
    setChecking(true);
    checkSilence_.start();
    ui_.run<Verdict>(looks(), std::move(look), [this, number, folder, answered = std::move(answered)](Outcome<Verdict> outcome) {
        if (number != checks_)
            return; // the folder, the name or the type changed meanwhile, or the dialog closed
        setChecking(false);
        if (detail_ && meetingID_.isEmpty())
            return; // its meeting went away meanwhile
        if (!outcome.value) {
            setError(QStringLiteral("In den Ordner „%1“ kann nicht gespeichert werden. Wähle einen anderen Ordner.")
                         .arg(QDir::toNativeSeparators(folder)));
            return;
        }
        answered(*outcome.value);
    });
}

void SaveFileDialogModel::dropCheck()
{
    if (!checking_)
        return;
    ++checks_;
    setChecking(false);
}

void SaveFileDialogModel::setChecking(bool checking, const QString& note)
{
    if (!checking)
        checkSilence_.stop();
    if (checking == checking_ && note == checkingNote_)
        return;
    checking_ = checking;
    checkingNote_ = note;
    emit checkingChanged();
}

void SaveFileDialogModel::finish(const QString& target)
{
    const QUrl file = QUrl::fromLocalFile(target);
    emit accepted(file);
    if (!detail_ || meetingID_.isEmpty())
        return;
    // The meeting the dialog was opened for, not the one the screen shows by now. Its save ends later
    // (a slow disk), when this dialog may be gone, or open again for the next export.
    const int opening = openings_;
    const bool started = detail_->exportMeetingTo(
        meetingID_, format_, file, {}, [self = QPointer<SaveFileDialogModel>(this), file, opening](bool saved) {
            if (!self)
                return;
            if (self->openings_ == opening)
                self->exportEnded(file, saved);
            else if (saved) // the folder the person walks through now stays; the next opening goes there
                self->rememberFolder(QFileInfo(file.toLocalFile()).absolutePath());
        });
    if (!started)
        exportEnded(file, false);
}

void SaveFileDialogModel::exportEnded(const QUrl& file, bool saved)
{
    if (!file.isLocalFile())
        return;
    const QString folder = QFileInfo(file.toLocalFile()).absolutePath();
    if (saved) {
        // The next export opens where this one went.
        rememberFolder(folder);
        if (folder != folder_)
            setFolder(folder);
    } else if (folder_ == folder) {
        // Never a folder that just failed (a full disk): the next export opens where this one did.
        setFolder(openedIn_);
    }
}

} // namespace parlora::ui
