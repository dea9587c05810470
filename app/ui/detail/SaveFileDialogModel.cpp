#include "app/ui/detail/SaveFileDialogModel.h"

#include <QDir>
#include <QStandardPaths>

namespace parlora::ui {
namespace {

struct FileType {
    const char* format;
    const char* label;
    const char* suffix;
};

constexpr FileType fileTypes[] = {
    {"markdown", "Markdown-Dokument", "md"},
    {"txt", "Textdatei", "txt"},
    {"pdf", "PDF-Dokument", "pdf"},
};

const FileType* typeOf(const QString& format)
{
    for (const FileType& type : fileTypes)
        if (format == QLatin1String(type.format))
            return &type;
    return nullptr;
}

} // namespace

SaveFileDialogModel::SaveFileDialogModel(QObject* parent) : QAbstractListModel(parent) {}

int SaveFileDialogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(entries_.size());
}

QVariant SaveFileDialogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(entries_.size()))
        return {};
    const QFileInfo& entry = entries_[std::size_t(index.row())];
    switch (role) {
    case NameRole:
    case Qt::DisplayRole: return entry.fileName();
    case IsFolderRole: return entry.isDir();
    default: return {};
    }
}

QHash<int, QByteArray> SaveFileDialogModel::roleNames() const
{
    return {{NameRole, "name"}, {IsFolderRole, "isFolder"}};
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
    setError({});
    reload();
    emit folderChanged();
    emit targetChanged();
}

void SaveFileDialogModel::setFileName(const QString& name)
{
    if (name == fileName_)
        return;
    fileName_ = name;
    setError({});
    emit fileNameChanged();
    emit targetChanged();
}

void SaveFileDialogModel::setFormat(const QString& format)
{
    if (format == format_)
        return;
    format_ = format;
    emit formatChanged();
    reload();
    emit folderChanged();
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

void SaveFileDialogModel::reload()
{
    beginResetModel();
    entries_.clear();
    if (!folder_.isEmpty()) {
        const FileType* type = typeOf(format_);
        const QFileInfoList all = QDir(folder_).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
                                                              QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo& entry : all)
            if (entry.isDir() || !type || entry.suffix().compare(QLatin1String(type->suffix), Qt::CaseInsensitive) == 0)
                entries_.push_back(entry);
    }
    endResetModel();
}

void SaveFileDialogModel::setError(const QString& error)
{
    if (error == error_)
        return;
    error_ = error;
    emit errorChanged();
}

QString SaveFileDialogModel::nameAt(int row) const
{
    return row >= 0 && row < count() ? entries_[std::size_t(row)].fileName() : QString();
}

bool SaveFileDialogModel::isFolderAt(int row) const
{
    return row >= 0 && row < count() && entries_[std::size_t(row)].isDir();
}

void SaveFileDialogModel::prepare(const QString& format, const QString& proposedName)
{
    // A title may hold a slash, which no file name here can: it would read as a folder.
    proposedName_ = QString(proposedName).replace(QLatin1Char('/'), QLatin1Char('-'));
    setFormat(format);
    if (folder_.isEmpty())
        setFolder(startFolder());
    else
        reload(); // an earlier export may have added a file
    emit folderChanged();
    setFileName(proposedName_);
    setError({});
}

void SaveFileDialogModel::activate(int row)
{
    if (isFolderAt(row))
        setFolder(entries_[std::size_t(row)].absoluteFilePath());
    else
        choose(row);
}

void SaveFileDialogModel::choose(int row)
{
    if (row >= 0 && row < count() && !isFolderAt(row))
        setFileName(entries_[std::size_t(row)].fileName());
}

void SaveFileDialogModel::up()
{
    QDir dir(folder_);
    if (dir.cdUp())
        setFolder(dir.absolutePath());
}

void SaveFileDialogModel::goHome() { setFolder(QDir::homePath()); }

bool SaveFileDialogModel::accept()
{
    if (!canSave())
        return false;
    const QString target = targetPath();
    const QFileInfo info(target);
    if (info.isDir()) {
        setFolder(target);
        setFileName(proposedName_);
        return false;
    }
    if (!info.dir().exists()) {
        setError(QStringLiteral("Den Ordner „%1“ gibt es nicht.").arg(QDir::toNativeSeparators(info.absolutePath())));
        return false;
    }
    // The next export opens where this one went.
    if (info.absolutePath() != folder_)
        setFolder(info.absolutePath());
    emit accepted(QUrl::fromLocalFile(target));
    return true;
}

} // namespace parlora::ui
