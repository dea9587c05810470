/*
 * Hands URLs and folders to the desktop through Qt, behind one shared instance built on the first
 * call.
 */
#include "app/model/Workspace.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace parlora {

namespace {

class DesktopWorkspace final : public Workspace {
public:
    bool openUrl(const std::string& url) override
    {
        // Strict parsing leaves a malformed URL invalid instead of repairing it.
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    }
    bool revealFile(const std::filesystem::path& file) override
    {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
    }
};

} // namespace

Workspace& Workspace::desktop()
{
    static DesktopWorkspace instance;
    return instance;
}

} // namespace parlora
