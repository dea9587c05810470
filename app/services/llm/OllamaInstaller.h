#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/services/common/UiThread.h"

namespace platform {
class HttpClient;
}

namespace parlora {

// A failed step of the installation; domain "OllamaInstaller", with the HTTP status, the unpacking
// tool's exit status or 1 (no binary in the download) as code, and the step that failed as kind.
class InstallerError : public std::runtime_error {
public:
    enum class Kind { notAllowed, http, unpack, noBinary, unsafeDownload };
    InstallerError(Kind kind, int code, const std::string& description)
        : std::runtime_error(description), kind_(kind), code_(code) {}
    static constexpr const char* domain = "OllamaInstaller";
    Kind kind() const { return kind_; }
    int code() const { return code_; }

private:
    Kind kind_;
    int code_;
};

// Gives the program its own copy of the Ollama server: downloads the release archive for this
// machine, unpacks it with tar in a temporary folder, and installs the "ollama" binary with mode 0755
// as $XDG_DATA_HOME/Parlora/bin/ollama (its "lib/ollama" libraries beside it, as the server expects).
// The install is staged beside the target and the binary moved into place last, so a binary is
// there only when everything else is; a binary that is a symbolic link in the download is refused.
// Only HTTPS addresses, or plain HTTP to this machine, are downloaded from.
// Thread rule: the object lives on the UI thread; the installation runs on a worker
// (installIfNeededAsync: the installer's own, waited for when it goes) and its phase changes are
// signalled on the object's thread.
class OllamaInstaller : public QObject {
    Q_OBJECT
    Q_PROPERTY(PhaseKind phaseKind READ phaseKind NOTIFY phaseChanged)
    Q_PROPERTY(double progress READ progress NOTIFY phaseChanged)
    // While a download runs whose size the server did not tell: the bytes received; -1 otherwise.
    Q_PROPERTY(qint64 receivedBytes READ receivedBytes NOTIFY phaseChanged)
    Q_PROPERTY(QString message READ message NOTIFY phaseChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY phaseChanged)

public:
    enum class PhaseKind { idle, downloading, extracting, finished, failed };
    Q_ENUM(PhaseKind)

    struct Phase {
        using Kind = PhaseKind;
        Kind kind = Kind::idle;
        double progress = 0; // downloading: the fraction done
        std::string message; // failed: why, as the failing step or library said it (often English)
        std::string reason;  // failed: why, in German words for the screen
        // downloading without a length told: the bytes received so far (the fraction stays 0)
        std::optional<std::int64_t> receivedBytes;

        static Phase downloading(double fraction, std::optional<std::int64_t> receivedBytes = std::nullopt) {
            return {Kind::downloading, fraction, {}, {}, receivedBytes};
        }
        static Phase failed(std::string why, std::string reason) {
            return {Kind::failed, 0, std::move(why), std::move(reason), {}};
        }
        bool operator==(const Phase&) const = default;
    };

    struct Options {
        std::string downloadURL = defaultDownloadURL();
        std::filesystem::path installPath = installDirectory();
        std::filesystem::path temporaryFolder = std::filesystem::temp_directory_path();
        std::string tarTool = "/usr/bin/tar";
        const platform::HttpClient* http = nullptr; // null: the process-wide client
    };

    explicit OllamaInstaller(QObject* parent = nullptr);
    explicit OllamaInstaller(Options options, QObject* parent = nullptr);

    // $XDG_DATA_HOME/Parlora/bin/ollama; touches nothing on disk.
    static std::filesystem::path installDirectory();
    // The vendor's Linux release archive for this machine's architecture.
    static std::string defaultDownloadURL();
    static bool isAllowedDownloadURL(const std::string& url);
    // "bin/ollama" or "ollama" in the unpacked archive, else the first executable regular file named
    // "ollama" anywhere below it.
    static std::optional<std::filesystem::path> findServerBinary(const std::filesystem::path& unpackFolder);

    Phase phase() const;
    PhaseKind phaseKind() const { return phase().kind; }
    double progress() const { return phase().progress; }
    qint64 receivedBytes() const { return phase().receivedBytes.value_or(-1); }
    QString message() const { return QString::fromStdString(phase().message); }
    QString reason() const { return QString::fromStdString(phase().reason); }

    // The German words for a failed installation's cause (a refused connection, a status, a broken
    // archive, a full disk, …).
    static std::string reasonFor(const std::exception& error);

    // Installs unless an executable binary is already in place; the outcome is in phase(). Blocks:
    // call it on a worker, or use installIfNeededAsync().
    void installIfNeeded();
    QFuture<void> installIfNeededAsync();

signals:
    void phaseChanged();

private:
    void installOllama();
    void installStaged(const std::filesystem::path& binary);
    // Throws InstallerError when "lib", "lib/ollama" or a link inside it leads out of the download.
    static void checkLibrariesStayInside(const std::filesystem::path& libraries);
    void setPhase(Phase phase);

    Options options_;
    mutable std::mutex mutex_;
    Phase phase_;
    UiThread ui_{this};
    // Last, so that it is destroyed first: an installation still running finishes with the rest alive.
    QThreadPool worker_;
};

} // namespace parlora
