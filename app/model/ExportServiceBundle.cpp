#include "app/model/ExportService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/model/AppPaths.h"
#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "platform/foundation/TemporaryFiles.h"
#include "platform/log/Log.h"

namespace parlora {

namespace fs = std::filesystem;

namespace {

std::string replaceAll(std::string text, char from, char to)
{
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

std::string joined(const std::vector<std::string>& lines, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += separator;
        out += lines[i];
    }
    return out;
}

void writeEntry(const fs::path& file, const std::string& content)
{
    try {
        writeFileAtomically(file, content, 0644);
    } catch (const std::exception& failure) {
        platform::Log::parlora(std::string("ZIP export left out ") + file.filename().string() + ": " + failure.what(),
                               platform::LogLevel::warning);
    }
}

std::string transcriptLines(const Meeting& m)
{
    std::vector<std::string> lines;
    if (m.transcript)
        for (const TranscriptSegment& s : m.transcript->segments)
            lines.push_back("[" + ExportService::formatSegmentTime(s.startTime) + "] " + s.speakerLabel.value_or("Speaker") +
                            ": " + s.text);
    return joined(lines, "\n");
}

std::string summaryDocument(const Summary& s)
{
    std::string out = "# Zusammenfassung\n\n## TL;DR\n" + s.tldr + "\n\n";
    const auto bullets = [](const std::vector<std::string>& items) {
        std::vector<std::string> lines;
        for (const std::string& item : items)
            lines.push_back("- " + item);
        return joined(lines, "\n");
    };
    if (!s.keyPoints.empty())
        out += "## Kernpunkte\n" + bullets(s.keyPoints) + "\n\n";
    if (!s.actionItems.empty()) {
        out += "## Action Items\n";
        for (const ActionItem& item : s.actionItems) {
            out += std::string("- [") + (item.isCompleted ? "x" : " ") + "] " + item.description;
            if (item.assignee)
                out += " (" + *item.assignee + ")";
            out += "\n";
        }
        out += "\n";
    }
    if (!s.decisions.empty())
        out += "## Entscheidungen\n" + bullets(s.decisions) + "\n";
    return out;
}

std::string highlightsDocument(std::vector<HighlightMarker> highlights)
{
    std::stable_sort(highlights.begin(), highlights.end(),
                     [](const HighlightMarker& a, const HighlightMarker& b) { return a.timestamp < b.timestamp; });
    std::vector<std::string> lines;
    for (const HighlightMarker& h : highlights) {
        std::string line = "- [" + ExportService::formatSegmentTime(h.timestamp);
        if (h.endTimestamp)
            line += " → " + ExportService::formatSegmentTime(*h.endTimestamp);
        line += "]";
        if (h.note)
            line += ": " + *h.note;
        lines.push_back(std::move(line));
    }
    return "# Highlights\n\n" + joined(lines, "\n") + "\n";
}

std::string chatDocument(const std::vector<ChatMessage>& messages)
{
    std::vector<std::string> blocks;
    for (const ChatMessage& m : messages)
        blocks.push_back(std::string("**") + (m.role == ChatMessage::Role::user ? "Du" : "Parlora") + "**: " + m.text);
    return "# Chat mit Meeting\n\n" + joined(blocks, "\n\n") + "\n";
}

std::string questionsDocument(const std::vector<AgentQuestion>& questions)
{
    std::vector<std::string> lines;
    for (const AgentQuestion& q : questions)
        lines.push_back(std::string("- ") + (q.answered ? "✓" : "○") + " " +
                        (q.source == AgentQuestion::Source::user ? "🙋" : "🤖") + " " + q.text);
    return "# Offene Fragen\n\n" + joined(lines, "\n") + "\n";
}

void copyTrack(const std::optional<std::string>& source, const fs::path& target)
{
    std::error_code error;
    if (!source || !fs::is_regular_file(*source, error))
        return;
    fs::copy_file(*source, target, fs::copy_options::overwrite_existing, error);
    if (error)
        platform::Log::parlora("ZIP export left out " + target.filename().string() + ": " + error.message(),
                               platform::LogLevel::warning);
}

// Runs the zip tool in `workingFolder` with the archive going to `archive` (its standard output),
// its messages discarded; the exit status, or the reason it could not start or why it ended.
struct ZipRun {
    bool started = false;
    bool stopped = false; // ended through the stop token
    int status = -1;
    std::string error;
};

ZipRun runZip(const fs::path& program, int archive, const std::string& folderName, const fs::path& workingFolder,
              std::stop_token stop)
{
    ZipRun run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, archive, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that a stop ends whatever the tool started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // "-" writes the archive to the standard output: zip makes no temporary of its own beside the
    // archive, which a stop would leave behind. "--" ends the options: a title starting with "-"
    // stays a file name.
    std::string args[] = {program.string(), "-r", "-q", "-", "--", folderName};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), args[5].data(),
                    nullptr};
    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        run.error = std::strerror(spawnError);
        return run;
    }
    run.started = true;

    // The process is reaped only after `ended` is set, so a stop never signals an id that another
    // process may have taken over.
    std::mutex mutex;
    bool ended = false;
    {
        std::stop_callback onStop(stop, [&] {
            std::lock_guard lock(mutex);
            if (!ended)
                ::kill(-pid, SIGKILL); // nothing of the tool's needs tidying: its output is our file
        });
        siginfo_t info{};
        while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex);
        ended = true;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            run.error = std::strerror(errno);
            return run;
        }
    }
    run.stopped = stop.stop_requested();
    if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
        if (run.status != 0)
            run.error = "zip exited with status " + std::to_string(run.status);
    } else {
        run.error = "zip ended by signal " + std::to_string(WTERMSIG(status));
    }
    return run;
}

// What the files below `folder` take together.
std::uintmax_t bytesBelow(const fs::path& folder)
{
    std::uintmax_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (entry->is_regular_file(error))
            total += entry->file_size(error);
    return total;
}

// zip's exit statuses for an archive it could not create or write (zip(1), "DIAGNOSTICS").
constexpr int zipWriteFailed = 14;
constexpr int zipCreateFailed = 15;

// Why zip could not write into `folder` an archive of about `bytes`, as an error number: the folder
// cannot be written to, or holds less room than the bundle; 0 when neither explains it. zip says it
// only on its error output, which the export does not read.
int destinationProblem(const fs::path& folder, std::uintmax_t bytes)
{
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return errno;
    std::error_code error;
    const fs::space_info space = fs::space(folder, error);
    return !error && space.available < bytes ? ENOSPC : 0;
}

// A size as a person reads it, in steps of 1000: "812 Byte", "5 KB", "231 MB", "1,4 GB"; rounded
// up for the room needed (so it is enough) and down for the room left.
std::string sizeText(std::uintmax_t bytes, bool roundUp)
{
    const auto in = [&](std::uintmax_t unit) { return (bytes + (roundUp ? unit - 1 : 0)) / unit; };
    if (bytes < 1000)
        return std::to_string(bytes) + " Byte";
    if (in(1000) < 1000)
        return std::to_string(in(1000)) + " KB";
    if (in(1000 * 1000) < 1000)
        return std::to_string(in(1000 * 1000)) + " MB";
    const std::uintmax_t tenths = in(100 * 1000 * 1000);
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " GB";
}

// Why the archive could not be written into the downloads folder, in German, given the system's error
// number: ZIP bundles always go there (no dialog asks), so the text names that folder, the room the
// archive needs there and what to do about it there.
std::string zipFailureText(const fs::path& archive, int error, std::uintmax_t bytes)
{
    const std::string named = "„" + archive.string() + "“";
    const fs::path downloads = archive.parent_path();
    const std::string folder = "Downloads-Ordner „" + downloads.string() + "“";
    const std::string needs = "Das ZIP-Archiv kommt immer in den Downloads-Ordner und braucht dort etwa " + sizeText(bytes, true);
    // Where the folder is set, for a folder that cannot take the archive at all.
    const std::string elsewhere = " oder lege den Downloads-Ordner woanders hin (XDG_DOWNLOAD_DIR in user-dirs.dirs)";
    switch (error) {
    case ENOSPC:
    case EDQUOT: {
        std::error_code unknown;
        const fs::space_info space = fs::space(downloads, unknown);
        const std::string free = !unknown && space.available < bytes ? ", frei sind " + sizeText(space.available, false) : "";
        return "Speicher voll: " + named + " wurde nicht gespeichert. " + needs + free +
               ". Schaffe dort Platz und exportiere noch einmal.";
    }
    case EFBIG:
        return named + " wurde nicht gespeichert: Das ZIP-Archiv (etwa " + sizeText(bytes, true) +
               ") ist zu groß für den Datenträger des " + folder + ". Lege den Downloads-Ordner auf einen anderen "
               "Datenträger (XDG_DOWNLOAD_DIR in user-dirs.dirs) und exportiere noch einmal.";
    case EROFS:
        return named + " wurde nicht gespeichert: Der " + folder + " liegt auf einem schreibgeschützten Datenträger. " +
               needs + ": Mach den Datenträger beschreibbar" + elsewhere + ".";
    case EACCES:
    case EPERM:
        return named + " wurde nicht gespeichert: In den " + folder + " darf Parlora nicht schreiben. " + needs +
               ": Gib dir dort Schreibrecht" + elsewhere + ".";
    case ENOENT:
    case ENOTDIR:
        return named + " wurde nicht gespeichert: Den " + folder + " gibt es nicht, und er lässt sich nicht anlegen. " +
               needs + ": Lege ihn an" + elsewhere + ".";
    case EIO:
        return named + " wurde nicht gespeichert: Der Datenträger des " + folder +
               " meldet einen Schreibfehler. Prüfe den Datenträger und exportiere noch einmal.";
    default:
        return named + " wurde nicht gespeichert: In den " + folder + " ließ sich nicht schreiben (" +
               std::strerror(error) + "). " + needs + ". Versuche es noch einmal.";
    }
}

// Gives the finished archive at `temporary` the first free name of `base`.zip in its folder, never
// replacing a file another export put there meanwhile; the name, or the reason it failed.
std::optional<fs::path> moveIntoPlace(const fs::path& temporary, const fs::path& folder, const std::string& base,
                                      int& error)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const fs::path target = ExportService::uniqueFileURL(folder, base, "zip");
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS) { // a file system without it: a link cannot replace either
            error = errno;
            return std::nullopt;
        }
        if (::link(temporary.c_str(), target.c_str()) == 0) {
            ::unlink(temporary.c_str());
            return target;
        }
        if (errno == EEXIST)
            continue;
        // Nor links (a FAT stick): the name was free a moment ago.
        if ((errno == EPERM || errno == EOPNOTSUPP) && ::rename(temporary.c_str(), target.c_str()) == 0)
            return target;
        error = errno;
        return std::nullopt;
    }
    error = EEXIST;
    return std::nullopt;
}

std::string percentEncoded(std::string_view text, std::string_view keep)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != keep.npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

} // namespace

std::string ExportService::bundleName(const Meeting& meeting)
{
    return replaceAll(meeting.title, '/', '-') + "_" + replaceAll(formatInternetDateTime(meeting.date), ':', '-');
}

fs::path ExportService::uniqueFileURL(const fs::path& folder, const std::string& base, const std::string& extension)
{
    std::error_code error;
    fs::path candidate = folder / (base + "." + extension);
    for (int n = 1; fs::exists(candidate, error) || error; ++n)
        candidate = folder / (base + "-" + std::to_string(n) + "." + extension);
    return candidate;
}

ExportService::Result ExportService::exportZip(const Meeting& m, const ZipOptions& options)
{
    Result result = makeZipBundle(m, options);
    Workspace& workspace = options.workspace ? *options.workspace : Workspace::desktop();
    // The archive is written; only showing it failed, which is no reason to call the export failed.
    if (result && !workspace.revealFile(*result.file))
        platform::Log::parlora("ZIP export: the folder of " + result.file->string() + " could not be shown",
                               platform::LogLevel::warning);
    return result;
}

ExportService::Result ExportService::makeZipBundle(const Meeting& m, const ZipOptions& options)
{
    const std::stop_token& stop = options.stop;
    const auto stopped = [] {
        platform::Log::parlora("ZIP export stopped: no archive was left", platform::LogLevel::info);
        return Result{};
    };
    if (stop.stop_requested())
        return stopped();
    const std::string name = bundleName(m);
    const fs::path temporary = options.temporaryFolder.empty() ? fs::temp_directory_path() : options.temporaryFolder;
    const fs::path staging = temporary / ("parlora-export-" + Uuid::random().uuidString());
    const fs::path bundle = staging / name;
    std::error_code error;
    fs::create_directories(bundle, error);
    // Every road out removes the staging folder.
    struct Staging {
        const fs::path& folder;
        ~Staging()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } staged{staging};

    writeEntry(bundle / (name + ".md"), renderMarkdown(m));
    writeEntry(bundle / "transcript.txt", transcriptLines(m));
    if (m.summary)
        writeEntry(bundle / "summary.md", summaryDocument(*m.summary));
    if (!m.highlights.empty())
        writeEntry(bundle / "highlights.md", highlightsDocument(m.highlights));
    if (!m.chatMessages.empty())
        writeEntry(bundle / "chat.md", chatDocument(m.chatMessages));
    if (!m.agentQuestions.empty())
        writeEntry(bundle / "agent_questions.md", questionsDocument(m.agentQuestions));
    try {
        writeEntry(bundle / "meeting.json", MeetingJson::encode(m));
    } catch (const MeetingJsonError& failure) {
        platform::Log::parlora(std::string("ZIP export left out meeting.json: ") + failure.what(),
                               platform::LogLevel::warning);
    }
    fs::create_directories(bundle / "audio", error);
    copyTrack(m.micAudioPath, bundle / "audio" / "mic.wav");
    if (stop.stop_requested())
        return stopped();
    copyTrack(m.systemAudioPath, bundle / "audio" / "system.wav");
    if (stop.stop_requested())
        return stopped();
    const std::uintmax_t bundleBytes = bytesBelow(staging);

    fs::path destination = options.destinationFolder.empty() ? AppPaths::downloadsDirectory() : options.destinationFolder;
    destination = fs::absolute(destination, error);
    fs::create_directories(destination, error);
    // What an export killed with the program left there (its writer is gone).
    platform::tempfiles::removeStaleTemporaries(destination);
    const fs::path archive = uniqueFileURL(destination, name, "zip");
    const auto failed = [&](const std::string& why, int problem) {
        platform::Log::parlora("ZIP export failed: " + why, platform::LogLevel::error);
        return Result{std::nullopt, zipFailureText(archive, problem, bundleBytes)};
    };

    // The archive is written under a hidden name beside its own, and takes that name only when complete.
    std::string pattern = platform::tempfiles::temporaryTemplate(archive);
    const int output = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (output < 0) {
        const int problem = errno;
        return failed("cannot create " + pattern + ": " + std::strerror(problem), problem);
    }
    const fs::path partial = pattern;
    ::fchmod(output, 0644); // the user's own document, readable as any other download
    const ZipRun run = runZip(options.zipProgram, output, name, staging, stop);
    const bool closed = ::close(output) == 0;
    const int closeError = errno;

    if (run.stopped || !run.error.empty() || !closed) {
        fs::remove(partial, error);
        if (run.stopped)
            return stopped();
        if (!run.started) {
            platform::Log::parlora("ZIP export failed: " + run.error, platform::LogLevel::error);
            return Result{std::nullopt, "Das ZIP-Archiv wurde nicht erstellt: Das Programm zip (" +
                                            options.zipProgram.string() +
                                            ") lässt sich nicht starten. Installiere zip und versuche es noch einmal."};
        }
        if (!closed)
            return failed("cannot write " + partial.string() + ": " + std::strerror(closeError), closeError);
        if (run.status == zipWriteFailed || run.status == zipCreateFailed)
            if (const int problem = destinationProblem(destination, bundleBytes))
                return failed(run.error, problem);
        platform::Log::parlora("ZIP export failed: " + run.error, platform::LogLevel::error);
        return Result{std::nullopt, "„" + archive.string() + "“ wurde nicht gespeichert: Das Programm zip " +
                                        (run.status >= 0 ? "hat mit Status " + std::to_string(run.status) + " abgebrochen."
                                                         : "wurde beendet.") +
                                        " Versuche es noch einmal."};
    }
    int problem = 0;
    const std::optional<fs::path> placed = moveIntoPlace(partial, destination, name, problem);
    if (!placed) {
        fs::remove(partial, error);
        return failed("cannot name the archive " + archive.string() + ": " + std::strerror(problem), problem);
    }
    return Result{*placed, {}};
}

std::string ExportService::composeMailDraft(const Meeting& m)
{
    std::vector<std::string> lines = {"Hallo zusammen,", "",
                                      "anbei ein Protokoll unseres Termins „" + m.title + "\" vom " +
                                          formatGermanDate(m.date) + ".",
                                      ""};
    if (m.summary) {
        const Summary& s = *m.summary;
        lines.insert(lines.end(), {"ZUSAMMENFASSUNG", s.tldr, ""});
        if (!s.keyPoints.empty()) {
            lines.push_back("KERNPUNKTE");
            for (const std::string& point : s.keyPoints)
                lines.push_back(" • " + point);
            lines.push_back("");
        }
        if (!s.actionItems.empty()) {
            lines.push_back("ACTION ITEMS");
            for (const ActionItem& item : s.actionItems)
                lines.push_back(" □ " + item.description + (item.assignee ? " — " + *item.assignee : std::string()));
            lines.push_back("");
        }
        if (!s.decisions.empty()) {
            lines.push_back("ENTSCHEIDUNGEN");
            for (const std::string& decision : s.decisions)
                lines.push_back(" ✓ " + decision);
            lines.push_back("");
        }
    }
    lines.insert(lines.end(), {"Bei Fragen meldet euch.", "", "Beste Grüße"});
    return joined(lines, "\n");
}

std::string ExportService::mailDraftURL(const Meeting& m)
{
    std::vector<std::string> recipients;
    for (const Participant& p : m.participants)
        if (p.name.find('@') != std::string::npos)
            recipients.push_back(p.name);
    const std::string subject = "Protokoll: " + m.title + " vom " + formatGermanDate(m.date);
    return "mailto:" + percentEncoded(joined(recipients, ","), "@,+") + "?subject=" + percentEncoded(subject, "") +
           "&body=" + percentEncoded(composeMailDraft(m), "");
}

bool ExportService::openMailDraft(const Meeting& meeting, Workspace& workspace)
{
    return workspace.openUrl(mailDraftURL(meeting));
}

} // namespace parlora
