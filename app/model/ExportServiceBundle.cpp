#include "app/model/ExportService.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/model/AppPaths.h"
#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "app/model/ZipFailureTexts.h"
#include "app/model/ZipTool.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/WavLayout.h"
#include "platform/foundation/TemporaryFiles.h"
#include "platform/foundation/Utf8.h"
#include "platform/log/Log.h"

namespace parlora {

namespace fs = std::filesystem;
using namespace zipexport;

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

// zip's exit statuses for an archive it could not create or write, and for a file it could not
// read (zip(1), "DIAGNOSTICS").
constexpr int zipWriteFailed = 14;
constexpr int zipCreateFailed = 15;
constexpr int zipCouldNotRead = 18;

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

// Gives the finished archive at `temporary` the first free name of `base`.zip in its folder, never
// replacing a file another export put there meanwhile; the name, or the reason it failed.
std::optional<fs::path> moveIntoPlace(const fs::path& temporary, const fs::path& folder, const std::string& base,
                                      int& error)
{
    for (int attempt = 0; attempt < ExportService::uniqueNameTries; ++attempt) {
        std::error_code lookup;
        const fs::path target = ExportService::uniqueFileURL(folder, base, "zip", lookup);
        if (lookup) {
            error = lookup.value();
            return std::nullopt;
        }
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

// The longest name a file in `folder` may have.
std::size_t nameMax(const fs::path& folder)
{
    const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return most > 0 ? std::size_t(most) : NAME_MAX;
}

// "zip-<process id>-<UUID>": a staging folder and the process that made it.
constexpr std::string_view stagingPrefix = "zip-";

std::optional<pid_t> stagingWriter(const std::string& name)
{
    if (!name.starts_with(stagingPrefix))
        return std::nullopt;
    const std::string rest = name.substr(stagingPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 7 || !Uuid::fromString(rest.substr(dash + 1)))
        return std::nullopt;
    pid_t pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// A folder of ours (not a link, owned by this user).
bool ownFolder(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

bool unchangedFor(const fs::path& entry, std::chrono::seconds age)
{
    struct stat info {};
    return ::lstat(entry.c_str(), &info) == 0 &&
           std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) >= age;
}

// Removes the folders in `parent` that `left` takes (by name and path) and that are this user's own;
// how many.
template <typename Left>
int removeFoldersLeft(const fs::path& parent, Left left)
{
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator entries(parent, error), end; !error && entries != end; entries.increment(error)) {
        const fs::path folder = entries->path();
        std::error_code ignored;
        if (left(folder.filename().string(), folder) && ownFolder(folder) && fs::remove_all(folder, ignored) > 0)
            ++removed;
    }
    return removed;
}

// A recorded track: present when there is a file, a link to it in the staging folder, and its size.
struct StagedTrack {
    bool present = false;
    std::uintmax_t bytes = 0;
    int error = 0; // there, but it cannot be read
};

StagedTrack lookAtTrack(const fs::path& track)
{
    StagedTrack out;
    const int file = ::open(track.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            out.error = errno;
        return out;
    }
    struct stat info {};
    char first = 0;
    if (::fstat(file, &info) != 0)
        out.error = errno;
    else if (!S_ISREG(info.st_mode))
        out.error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    else if (info.st_size > 0 && ::pread(file, &first, 1, 0) < 0)
        out.error = errno;
    else
        out = {true, std::uintmax_t(info.st_size), 0};
    ::close(file);
    return out;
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

std::string ExportService::bundleName(const Meeting& meeting, std::size_t maxBytes)
{
    const std::string date = "_" + replaceAll(formatInternetDateTime(meeting.date), ':', '-');
    const std::string title = replaceAll(meeting.title, '/', '-');
    const std::size_t room = maxBytes > date.size() ? maxBytes - date.size() : 0;
    return std::string(platform::utf8::prefixWithin(title, room)) + date;
}

fs::path ExportService::uniqueFileURL(const fs::path& folder, const std::string& base, const std::string& extension,
                                      std::error_code& error)
{
    error.clear();
    for (int n = 0; n < uniqueNameTries; ++n) {
        const fs::path candidate = folder / (n == 0 ? base + "." + extension : base + "-" + std::to_string(n) + "." + extension);
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) == 0)
            continue;
        if (errno == ENOENT)
            return candidate;
        // A name too long, a folder that cannot be searched: no later name would tell more.
        error.assign(errno, std::generic_category());
        return {};
    }
    error = std::make_error_code(std::errc::file_exists);
    return {};
}

fs::path ExportService::defaultStagingFolder()
{
    return AppPaths::cacheDirectory() / "Parlora" / "export";
}

int ExportService::removeLeftovers(const ZipOptions& options)
{
    const fs::path staging = options.stagingFolder.empty() ? defaultStagingFolder() : options.stagingFolder;
    // What no live export holds, in any process namespace or on any machine that shares the folder.
    int removed = 0;
    std::error_code listed;
    for (fs::directory_iterator entries(staging, listed), end; !listed && entries != end; entries.increment(listed)) {
        const fs::path folder = entries->path();
        const std::optional<pid_t> writer = stagingWriter(folder.filename().string());
        if (writer && ownFolder(folder) && platform::tempfiles::removeFolderUnlessHeld(folder, *writer))
            ++removed;
    }
    const fs::path downloads = options.destinationFolder.empty() ? AppPaths::downloadsDirectory() : options.destinationFolder;
    removed += platform::tempfiles::removeUnheldTemporaries(downloads);
    // Earlier versions staged whole copies of the tracks in the shared temporary folder and left them
    // there when they were killed: "parlora-export-<UUID>", the UUID in upper case. Only such folders
    // of this user, from before this process and unchanged for an hour: an earlier version's export
    // that is still at work (in a test run beside this one) keeps its folder.
    std::error_code error;
    const fs::path temporary =
        options.earlierTemporaryFolder.empty() ? fs::temp_directory_path(error) : options.earlierTemporaryFolder;
    if (!error)
        removed += removeFoldersLeft(temporary, [](const std::string& name, const fs::path& folder) {
            constexpr std::string_view earlier = "parlora-export-";
            if (!name.starts_with(earlier))
                return false;
            const std::optional<Uuid> id = Uuid::fromString(name.substr(earlier.size()));
            return id && id->uuidString() == name.substr(earlier.size()) &&
                   platform::tempfiles::olderThanThisProcess(folder) && unchangedFor(folder, std::chrono::hours(1));
        });
    if (removed > 0)
        platform::Log::parlora("ZIP export: removed " + std::to_string(removed) + " leftovers of ended exports",
                               platform::LogLevel::info);
    return removed;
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
    const auto refused = [](const std::string& why, std::string text) {
        platform::Log::parlora("ZIP export failed: " + why, platform::LogLevel::error);
        return Result{std::nullopt, std::move(text)};
    };
    if (stop.stop_requested())
        return stopped();
    std::error_code error;
    fs::path destination = options.destinationFolder.empty() ? AppPaths::downloadsDirectory() : options.destinationFolder;
    destination = fs::absolute(destination, error);
    fs::create_directories(destination, error);
    const bool ownPlace = options.stagingFolder.empty();
    const fs::path stagingRoot = fs::absolute(ownPlace ? defaultStagingFolder() : options.stagingFolder, error);
    // A piece (none: the export's own folder) that could not be put into the staging folder.
    const auto stagingFailed = [&](const std::string& piece, const std::string& why, int problem) {
        return refused(why + ": " + std::strerror(problem), stagingFailureText(piece, stagingRoot, problem));
    };
    // Private from the first folder made: the cache's "Parlora", or the folder given.
    if (const std::error_code made = createPrivateFolders(stagingRoot, ownPlace ? stagingRoot.parent_path() : stagingRoot))
        return stagingFailed({}, "cannot create " + stagingRoot.string(), made.value());

    // The name fits both disks: in the downloads folder with a number for a taken name and the hidden
    // temporary's additions, in the staging folder as the bundle's folder and its Markdown document.
    const auto room = [](const fs::path& folder, std::size_t added) {
        const std::size_t most = nameMax(folder);
        return most - std::min(most, added);
    };
    const std::size_t archiveAdds =
        platform::tempfiles::temporaryExtraBytes() + ("-" + std::to_string(uniqueNameTries - 1) + ".zip").size();
    const std::string name = bundleName(m, std::min(room(destination, archiveAdds), room(stagingRoot, 3)));
    const fs::path archive = destination / (name + ".zip");

    // Only the user may enter the export's folder, whatever the umask; every road out removes it.
    const auto makeFolder = [](const fs::path& folder) {
        if (::mkdir(folder.c_str(), 0700) != 0)
            return errno;
        ::chmod(folder.c_str(), 0700);
        return 0;
    };
    // Held while the export runs, so that no other copy of the program takes it for a leftover.
    struct Staging {
        fs::path folder;
        int lock = -1;
        ~Staging()
        {
            std::error_code ignored;
            if (!folder.empty())
                fs::remove_all(folder, ignored); // the track links go, never what they point to
            if (lock >= 0)
                ::close(lock); // only once it is gone
        }
    } staged;
    // A sweep of another copy may take the folder in the moment between its making and its lock.
    for (int attempt = 0; staged.lock < 0; ++attempt) {
        staged.folder =
            stagingRoot / (std::string(stagingPrefix) + std::to_string(::getpid()) + "-" + Uuid::random().uuidString());
        if (const int problem = makeFolder(staged.folder)) {
            staged.folder.clear();
            return stagingFailed({}, "cannot create a staging folder in " + stagingRoot.string(), problem);
        }
        staged.lock = platform::tempfiles::holdFolder(staged.folder);
        if (staged.lock < 0 && (errno != ENOENT || attempt == 3)) {
            const int problem = errno;
            return stagingFailed({}, "cannot hold " + staged.folder.string(), problem);
        }
    }
    const fs::path& staging = staged.folder;
    const fs::path bundle = staging / name;
    if (const int problem = makeFolder(bundle))
        return stagingFailed(name, "cannot create " + bundle.string(), problem);

    std::vector<std::pair<std::string, std::string>> documents = {{name + ".md", renderMarkdown(m)},
                                                                  {"transcript.txt", transcriptLines(m)}};
    if (m.summary)
        documents.emplace_back("summary.md", summaryDocument(*m.summary));
    if (!m.highlights.empty())
        documents.emplace_back("highlights.md", highlightsDocument(m.highlights));
    if (!m.chatMessages.empty())
        documents.emplace_back("chat.md", chatDocument(m.chatMessages));
    if (!m.agentQuestions.empty())
        documents.emplace_back("agent_questions.md", questionsDocument(m.agentQuestions));
    try {
        documents.emplace_back("meeting.json", MeetingJson::encode(m));
    } catch (const MeetingJsonError& failure) {
        platform::Log::parlora(std::string("ZIP export left out meeting.json: ") + failure.what(),
                               platform::LogLevel::warning);
    }
    std::uintmax_t bundleBytes = 0;
    for (const auto& [file, content] : documents) {
        try {
            writeFileAtomically(bundle / file, content, 0600);
        } catch (const std::system_error& failure) {
            return refused(failure.what(), stagingFailureText(file, stagingRoot, failure.code().value()));
        }
        bundleBytes += content.size();
    }
    if (const int problem = makeFolder(bundle / "audio"))
        return stagingFailed("audio", "cannot create the audio folder", problem);
    // A WAV track goes in as a copy whose header states the frames it holds: its own header may lag
    // behind its samples (a recording cut off, or still going on, whose writer appends past what the
    // header says). Any other track is read where it lies: a link each, which zip follows. A track
    // that is there but cannot be read fails the export rather than leaving an archive without it.
    const std::pair<const std::optional<std::string>*, std::string> tracks[] = {{&m.micAudioPath, "mic.wav"},
                                                                                {&m.systemAudioPath, "system.wav"}};
    std::vector<std::pair<std::string, fs::path>> linked; // each entry and its track
    for (const auto& [path, entry] : tracks) {
        if (!*path)
            continue;
        const fs::path track = fs::absolute(**path, error);
        const StagedTrack looked = lookAtTrack(track);
        if (looked.error)
            return refused("cannot read " + track.string() + ": " + std::strerror(looked.error),
                           trackFailureText("audio/" + entry, track, looked.error));
        if (!looked.present) {
            platform::Log::parlora("ZIP export left out " + entry + ": " + track.string() + " is gone",
                                   platform::LogLevel::warning);
            continue;
        }
        const fs::path staged = bundle / "audio" / entry;
        try {
            if (platform::WavLayout::copyStatingAllFrames(track, staged)) {
                if (const std::uintmax_t bytes = fs::file_size(staged, error); !error)
                    bundleBytes += bytes;
                continue;
            }
        } catch (const platform::AudioError& failure) {
            const int problem = failure.cause().value() ? failure.cause().value() : EIO;
            if (failure.kind() == platform::AudioError::Kind::readFailed)
                return refused(failure.what(), trackFailureText("audio/" + entry, track, problem));
            return stagingFailed("audio/" + entry, "cannot copy " + entry, problem);
        }
        if (::symlink(track.c_str(), staged.c_str()) != 0) {
            const int problem = errno;
            return stagingFailed("audio/" + entry, "cannot link " + entry, problem);
        }
        linked.emplace_back("audio/" + entry, track);
        bundleBytes += looked.bytes;
    }
    if (stop.stop_requested())
        return stopped();

    const auto failed = [&](const std::string& why, int problem) {
        return refused(why, zipFailureText(archive, problem, bundleBytes));
    };
    // Checked before anything is written there: no room for the pieces, no right to write, or a
    // folder where the finished archive could not take its name.
    if (const int problem = destinationProblem(destination, bundleBytes))
        return failed("the downloads folder " + destination.string() + " cannot take " + std::to_string(bundleBytes) +
                          " bytes: " + std::strerror(problem),
                      problem);
    if (onlyAppends(destination))
        return refused("the downloads folder " + destination.string() + " only allows appending", appendOnlyText(archive));
    // What an export killed with the program left there (no writer holds it); nothing of others'.
    platform::tempfiles::removeUnheldTemporaries(destination);

    // The archive is written under a hidden name beside its own, and takes that name only when
    // complete; held until then, so that no other copy of the program takes it for a leftover.
    std::string pattern = platform::tempfiles::temporaryTemplate(archive);
    const int output = platform::tempfiles::createHeldTemporary(pattern);
    if (output < 0) {
        const int problem = errno;
        return failed("cannot create " + pattern + ": " + std::strerror(problem), problem);
    }
    const fs::path partial = pattern;
    struct Held {
        int lock;
        ~Held()
        {
            if (lock >= 0)
                ::close(lock);
        }
    } held{::fcntl(output, F_DUPFD_CLOEXEC, 0)}; // the output's close says whether it was written whole
    ::fchmod(output, 0644); // the user's own document, readable as any other download
    const ZipRun run = runZip(options.zipProgram, output, name, staging, stop);
    const bool closed = ::close(output) == 0;
    const int closeError = errno;

    if (run.stopped || !run.error.empty() || !closed || stop.stop_requested()) {
        fs::remove(partial, error);
        if (run.stopped || stop.stop_requested())
            return stopped();
        if (!run.started)
            return refused(run.error, "Das ZIP-Archiv wurde nicht erstellt: Das Programm zip (" +
                                          options.zipProgram.string() +
                                          ") lässt sich nicht starten. Installiere zip und versuche es noch einmal.");
        if (!closed)
            return failed("cannot write " + partial.string() + ": " + std::strerror(closeError), closeError);
        if (run.status == zipWriteFailed || run.status == zipCreateFailed)
            if (const int problem = destinationProblem(destination, bundleBytes))
                return failed(run.error, problem);
        // A track that turned unreadable (or went) while zip ran.
        if (run.status == zipCouldNotRead)
            for (const auto& [entry, track] : linked)
                if (const StagedTrack looked = lookAtTrack(track); looked.error || !looked.present)
                    return refused(run.error, trackFailureText(entry, track, looked.error ? looked.error : ENOENT));
        return refused(run.error, "„" + archive.string() + "“ wurde nicht gespeichert: Das Programm zip " +
                                      (run.status >= 0 ? "hat mit Status " + std::to_string(run.status) + " abgebrochen."
                                                       : "wurde beendet.") +
                                      " Versuche es noch einmal.");
    }
    int problem = 0;
    const std::optional<fs::path> placed = moveIntoPlace(partial, destination, name, problem);
    if (!placed) {
        fs::remove(partial, error);
        // Not the folder is missing but the archive: something else removed it while zip wrote.
        struct stat folder {};
        if (problem == ENOENT && ::stat(destination.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
            return refused("the archive " + partial.string() + " was removed while it was written",
                           archiveGoneText(archive));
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
