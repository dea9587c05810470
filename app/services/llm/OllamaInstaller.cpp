/*
 * Fetches the server's release archive, unpacks it and moves the result into place, publishing
 * each stage as a Phase. installOllama runs the steps in order, and a step that fails throws; the
 * exception is turned into the failed phase there, with reasonFor choosing the words for the
 * screen. The phase is shared between the installing thread and its readers under the mutex, and
 * setPhase is where it changes and is signalled.
 */
#include "app/services/llm/OllamaInstaller.h"

#include <QPromise>
#include <QUrl>
#include <sys/utsname.h>
#include <unistd.h>

#include "app/model/AppPaths.h"
#include "app/model/Uuid.h"
#include "app/services/llm/ToolRun.h"
#include "platform/net/HttpClient.h"
#include "platform/net/NetError.h"

namespace parlora {

namespace fs = std::filesystem;

namespace {

// Follows links, so an installed binary may itself be a link. A missing or unreadable path counts
// as not executable instead of throwing.
bool isExecutableFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

// A link in the download could point anywhere on this machine; only a file of the archive's own is installed.
bool isOwnExecutableFile(const fs::path& path) {
    // symlink_status looks at the link itself; is_regular_file alone would look at its target.
    std::error_code ec;
    return !fs::is_symlink(fs::symlink_status(path, ec)) && isExecutableFile(path);
}

} // namespace

OllamaInstaller::OllamaInstaller(QObject* parent) : OllamaInstaller(Options{}, parent) {}

OllamaInstaller::OllamaInstaller(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    worker_.setMaxThreadCount(1); // one installation at a time
}

fs::path OllamaInstaller::installDirectory() {
    return AppPaths::applicationSupportDirectory() / "Parlora" / "bin" / "ollama";
}

// Any machine name other than "aarch64" gets the amd64 archive, an unanswered uname included,
// because the struct starts zeroed.
std::string OllamaInstaller::defaultDownloadURL() {
    utsname machine{};
    uname(&machine);
    std::string arch = std::string(machine.machine) == "aarch64" ? "arm64" : "amd64";
    return "https://ollama.com/download/ollama-linux-" + arch + ".tgz";
}

bool OllamaInstaller::isAllowedDownloadURL(const std::string& url) {
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    if (parsed.scheme() == QLatin1String("https")) return true;
    const QString host = parsed.host();
    return parsed.scheme() == QLatin1String("http") &&
           (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1"));
}

// Tries the two usual layouts before searching the whole tree. Directory order is unspecified, so
// the smallest path wins: of "b/ollama" and "a/ollama" it is "a/ollama" on each run.
std::optional<fs::path> OllamaInstaller::findServerBinary(const fs::path& unpackFolder) {
    for (const char* candidate : {"bin/ollama", "ollama"})
        if (isOwnExecutableFile(unpackFolder / candidate)) return unpackFolder / candidate;
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(unpackFolder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == "ollama" && isOwnExecutableFile(it->path())) found.push_back(it->path());
    if (found.empty()) return std::nullopt;
    return *std::min_element(found.begin(), found.end());
}

// Tests the exception's type from the installer's own errors through network errors to file
// errors; whatever matches none gets the general sentence at the end. The switch has no default,
// so a new InstallerError kind needs its own case or it ends up there too.
std::string OllamaInstaller::reasonFor(const std::exception& error) {
    if (const auto* step = dynamic_cast<const InstallerError*>(&error)) {
        switch (step->kind()) {
        case InstallerError::Kind::notAllowed: return "Die Download-Adresse ist nicht erlaubt (nur HTTPS).";
        case InstallerError::Kind::http:
            return "Der Download-Server hat das Archiv nicht geliefert (HTTP " + std::to_string(step->code()) + ").";
        case InstallerError::Kind::unpack: return "Das heruntergeladene Archiv ließ sich nicht entpacken.";
        case InstallerError::Kind::noBinary: return "Im heruntergeladenen Archiv fehlt das Programm „ollama“.";
        case InstallerError::Kind::unsafeDownload:
            return "Das heruntergeladene Archiv enthält Verknüpfungen nach außen und wurde verworfen.";
        }
    }
    if (const auto* net = dynamic_cast<const platform::NetError*>(&error)) {
        using Net = platform::NetError::Kind;
        const Net kind = net->kind();
        if (kind == Net::cannotConnect) return "Keine Verbindung zum Download-Server — bist du online?";
        if (kind == Net::timeout) return "Der Download-Server antwortet nicht.";
        if (kind == Net::cancelled) return "Der Download wurde abgebrochen.";
        if (kind == Net::invalidURL) return "Die Download-Adresse ist ungültig.";
        if (kind == Net::file) return "Das Archiv ließ sich nicht speichern.";
        // The network kinds not named above share this sentence.
        return "Der Download ist abgebrochen.";
    }
    if (const auto* files = dynamic_cast<const fs::filesystem_error*>(&error)) {
        if (files->code() == std::errc::no_space_on_device) return "Zu wenig freier Speicherplatz.";
        if (files->code() == std::errc::permission_denied || files->code() == std::errc::operation_not_permitted)
            return "Keine Schreibrechte im Programmordner von Parlora.";
        return "Ollama ließ sich nicht in den Programmordner von Parlora kopieren.";
    }
    return "Die Installation ist fehlgeschlagen.";
}

// Returns a copy, so the single-value getters each take their own snapshot; two of them called in
// a row can see different phases.
OllamaInstaller::Phase OllamaInstaller::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

void OllamaInstaller::setPhase(Phase phase) {
    {
        std::lock_guard lock(mutex_);
        // An unchanged phase sends no signal. This keeps a download of unknown length quiet:
        // 120,000 and 180,000 bytes both round to 100,000 and signal once.
        if (phase_ == phase) return;
        phase_ = std::move(phase);
    }
    // Called after the lock is released, because a slot that reads phase() takes the same mutex.
    ui_.call([this] { emit phaseChanged(); });
}

void OllamaInstaller::installIfNeeded() {
    if (isExecutableFile(options_.installPath)) {
        setPhase({Phase::Kind::finished, 0, {}, {}, {}});
        return;
    }
    installOllama();
}

// The future also finishes normally when the installation failed, so the caller has to look at
// phase(). A second call queues behind the first on the single worker thread and then finds the
// binary in place. The promise is shared because a QPromise cannot be copied.
QFuture<void> OllamaInstaller::installIfNeededAsync() {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    // Installing is fetching and unpacking, not the server's start: no reason for a lower priority.
    UiThread::start(worker_, [this, promise] {
        installIfNeeded();
        promise->finish();
    }, UiThread::Priority::poolsOwn);
    return future;
}

void OllamaInstaller::checkLibrariesStayInside(const fs::path& libraries) {
    // The folder is copied with its links as links: a link that leads out of it (or a "lib" or
    // "lib/ollama" that is a link itself) would make the installed server load whatever lies there.
    const fs::path unpacked = libraries.parent_path().parent_path();
    // The walk below looks only at what lies inside the folder, so these two levels are tested on
    // their own.
    for (const fs::path& part : {libraries.parent_path(), libraries})
        if (fs::is_symlink(fs::symlink_status(part)))
            throw InstallerError(InstallerError::Kind::unsafeDownload, 1,
                                 part.lexically_relative(unpacked).string() + " in the download is a symbolic link");
    const fs::path inside = libraries.lexically_normal();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(libraries, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink()) continue;
        const fs::path target = fs::read_symlink(it->path());
        // Worked out on the path text alone. In lib/ollama/cuda a link to "../b" becomes
        // lib/ollama/b, which is "b" relative to the folder and passes; in lib/ollama a link to
        // "../../x" stays "../../x" and is refused.
        const fs::path resolved = (it->path().parent_path() / target).lexically_normal();
        const fs::path below = resolved.lexically_relative(inside);
        // An absolute target is refused even when it points into the unpacked folder, since that
        // folder is deleted after the install and the link would lead nowhere.
        if (target.is_absolute() || below.empty() || *below.begin() == "..")
            throw InstallerError(InstallerError::Kind::unsafeDownload, 1,
                                 it->path().lexically_relative(unpacked).string() +
                                     " in the download links out of lib/ollama");
    }
    // An iteration error ends the loop quietly; without this throw, links not yet looked at would
    // be copied.
    if (ec) throw fs::filesystem_error("cannot look through the libraries", libraries, ec);
}

void OllamaInstaller::installStaged(const fs::path& binary) {
    // The whole install is put together in a folder beside the target and moved into place with
    // the binary last: the binary is what counts as "installed", so a failure at any step leaves
    // none behind and the next start installs again, never a binary without its libraries.
    const fs::path binFolder = options_.installPath.parent_path();
    // For /x/bin/ollama the root is /x. Staging there, and not in the temporary folder, keeps the
    // renames below on one file system as long as bin and lib are plain folders, and a rename
    // cannot cross to another.
    const fs::path root = binFolder.parent_path();
    fs::create_directories(root);
    const fs::path staging = root / (".ollama-install-" + Uuid::random().uuidString());
    try {
        fs::create_directories(staging / "bin");
        fs::copy_file(binary, staging / "bin" / "ollama");
        // Sets the mode outright, whatever the archive or the umask gave.
        fs::permissions(staging / "bin" / "ollama", fs::perms(0755), fs::perm_options::replace);
        // The server loads its compute libraries from "../lib/ollama" beside its binary.
        const fs::path libraries = binary.parent_path().parent_path() / "lib" / "ollama";
        // Only a binary in "bin" has its libraries two levels up. For one at the top of the
        // archive that path would already lie outside the unpacked folder.
        const bool withLibraries = binary.parent_path().filename() == "bin" && fs::is_directory(libraries);
        if (withLibraries) {
            checkLibrariesStayInside(libraries);
            fs::create_directories(staging / "lib");
            fs::copy(libraries, staging / "lib" / "ollama", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        // Up to here the old installation is untouched. From here until the last rename no binary
        // is in place, so an interruption leads to a new install.
        fs::remove(options_.installPath);
        if (withLibraries) {
            const fs::path target = root / "lib" / "ollama";
            // A rename onto a folder that is not empty fails, and clearing it also keeps old
            // libraries from mixing with the new ones.
            fs::remove_all(target);
            fs::create_directories(target.parent_path());
            fs::rename(staging / "lib" / "ollama", target);
        }
        fs::create_directories(binFolder);
        fs::rename(staging / "bin" / "ollama", options_.installPath);
    } catch (...) {
        // A failed clean-up must not replace the exception that is on its way out.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

// Lets no std::exception out: each ends as the failed phase, with the technical text as message
// and the German one as reason.
void OllamaInstaller::installOllama() {
    setPhase(Phase::downloading(0.0));
    const fs::path work = options_.temporaryFolder / ("parlora-ollama-install-" + Uuid::random().uuidString());
    // The work folder goes whichever way the install ends, before the phase says it has ended.
    const auto removeWork = [&work] {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    };
    try {
        // Comes before the first folder is made and the first request is sent.
        if (!isAllowedDownloadURL(options_.downloadURL))
            throw InstallerError(InstallerError::Kind::notAllowed, -1,
                                 "Download-Adresse nicht erlaubt: " + options_.downloadURL);
        fs::create_directories(work);
        // Takes the last part of the address's path, without any query:
        // ".../ollama-linux-arm64.tgz" gives "ollama-linux-arm64.tgz". A path that ends in a slash
        // gives an empty name and falls back to "ollama.tgz".
        std::string archiveName = fs::path(QUrl(QString::fromStdString(options_.downloadURL)).path().toStdString())
                                      .filename()
                                      .string();
        fs::path archive = work / (archiveName.empty() ? "ollama.tgz" : archiveName);

        const auto& http = options_.http ? *options_.http : platform::HttpClient::shared();
        auto response = http.download(platform::HttpRequest::get(options_.downloadURL), archive,
                                      [this](std::int64_t written, std::int64_t expected) {
                                          // The test also keeps the division from a zero length.
                                          // 250 of 1,000 bytes give 0.25; 1,234,567 bytes of an
                                          // unknown length are reported as 1,200,000.
                                          if (expected > 0)
                                              setPhase(Phase::downloading(static_cast<double>(written) /
                                                                          static_cast<double>(expected)));
                                          // Without a length, the bytes say that it runs; a step
                                          // of 100 kB is all a screen shows of them.
                                          else
                                              setPhase(Phase::downloading(0, written / 100'000 * 100'000));
                                      });
        if (!response.isSuccess())
            throw InstallerError(InstallerError::Kind::http, response.status,
                                 "Download fehlgeschlagen (HTTP " + std::to_string(response.status) + ")");

        setPhase({Phase::Kind::extracting, 0, {}, {}, {}});
        fs::path extracted = work / "extracted";
        fs::create_directories(extracted);
        auto tar = ToolRun::run(options_.tarTool, {"-xzf", archive.string(), "-C", extracted.string()});
        // A tool that never started has no exit status, so the code is -1. Both cases share one
        // kind and one German sentence; only the message tells them apart.
        if (!tar.launched)
            throw InstallerError(InstallerError::Kind::unpack, -1, options_.tarTool + " failed: cannot be started");
        if (tar.exitStatus != 0)
            throw InstallerError(InstallerError::Kind::unpack, tar.exitStatus,
                                 options_.tarTool + " failed: " + tar.standardError);

        std::error_code linkCheck;
        // findServerBinary would pass over a linked bin/ollama and might settle for another file
        // of that name deeper down; this rejects the whole download instead. A missing bin/ollama
        // is no error here and is left to the search.
        if (fs::is_symlink(fs::symlink_status(extracted / "bin" / "ollama", linkCheck)))
            throw InstallerError(InstallerError::Kind::unsafeDownload, 1,
                                 "bin/ollama in the download is a symbolic link");
        auto binary = findServerBinary(extracted);
        if (!binary) throw InstallerError(InstallerError::Kind::noBinary, 1, "ollama binary not found in download");
        installStaged(*binary);
        removeWork();
        setPhase({Phase::Kind::finished, 0, {}, {}, {}});
    } catch (const std::exception& e) {
        removeWork();
        setPhase(Phase::failed(e.what(), reasonFor(e)));
    }
}

} // namespace parlora
