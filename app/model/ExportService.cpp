/*
 * Renders a meeting as Markdown, plain text or HTML and saves the result where the user chooses.
 * exportMeeting leads the way: zip branches off to exportZip, while the other formats pass through
 * renderDocument, presentSavePanel and saveDocument. A Result with neither file nor error means
 * the choice was cancelled; a failure carries a German sentence for the user, while the log gets
 * English or the system's words. The functions keep no state between calls, and the renderers
 * share the same date, time and speaker helpers so that the formats agree.
 */
#include "app/model/ExportService.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <QDateTime>
#include <QLocale>

#include "app/model/FileIO.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

// Seconds cut toward zero; values beyond a 64-bit integer are held at its ends, NaN reads 0.
long long wholeSeconds(double seconds)
{
    // NaN compares false with both bounds and would otherwise reach the cast, where the conversion
    // is undefined.
    if (std::isnan(seconds))
        return 0;
    // The bound sits a little below the largest 64-bit value, so whatever passes both checks
    // converts without overflow.
    if (seconds >= 9.2e18)
        return 9'200'000'000'000'000'000LL;
    if (seconds <= -9.2e18)
        return -9'200'000'000'000'000'000LL;
    return static_cast<long long>(seconds);
}

QDateTime localDateTime(Date date)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

// Only an absent label becomes "Speaker"; a label that is present but empty stays empty.
std::string speakerName(const TranscriptSegment& segment)
{
    return segment.speakerLabel.value_or("Speaker");
}

} // namespace

std::string ExportService::formatMinutesSeconds(double seconds)
{
    const long long s = wholeSeconds(seconds);
    char buffer[48];
    // Minutes run on past the hour: 3725.9 s is cut to 3725 and gives 62:05, and 5 s give 0:05.
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", s / 60, s % 60);
    return buffer;
}

std::string ExportService::formatSegmentTime(double seconds)
{
    const long long s = wholeSeconds(seconds);
    char buffer[48];
    // Differs from formatMinutesSeconds only in padding the minutes: 5 s give 00:05 here.
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", s / 60, s % 60);
    return buffer;
}

std::string ExportService::formatGermanDate(Date date)
{
    // The order follows std::tm, whose tm_wday counts from Sunday as 0 and tm_mon from January as
    // 0; reordering either table shifts the names.
    static constexpr const char* weekdays[] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                               "Donnerstag", "Freitag", "Samstag"};
    static constexpr const char* months[] = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                                             "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
    // Floored so that a fraction before 1970 cannot move the instant into the following second,
    // and with it perhaps the next day.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(date));
    // localtime_r fills this local struct rather than a static one, so threads rendering at the
    // same time do not overwrite each other's result.
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return std::string(weekdays[local.tm_wday]) + ", " + std::to_string(local.tm_mday) + ". " + months[local.tm_mon] +
           " " + std::to_string(local.tm_year + 1900);
}

// The exports are German documents, whatever locale the process was started with.
std::string ExportService::longDate(Date date)
{
    const QDateTime when = localDateTime(date);
    const QLocale german(QLocale::German, QLocale::Germany);
    // Date and time are formatted apart because they use different lengths: weekday and month
    // spelled out, the time kept short.
    return (german.toString(when.date(), QLocale::LongFormat) + " " + german.toString(when.time(), QLocale::ShortFormat))
        .toStdString();
}

std::string ExportService::shortDate(Date date)
{
    return QLocale(QLocale::German, QLocale::Germany).toString(localDateTime(date), QLocale::ShortFormat).toStdString();
}

// Works byte by byte, which leaves UTF-8 intact since the bytes of a multi-byte character never
// equal these three. Quotes are left alone, so the result is meant for text between tags, not for
// attribute values.
std::string ExportService::htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        // One pass over the input means the ampersands added here are not escaped again.
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string ExportService::renderMarkdown(const Meeting& m)
{
    std::string out = "# " + m.title + "\n\n";
    out += "*" + longDate(m.date) + " · " + formatMinutesSeconds(m.duration) + "*\n\n";
    // A summary brings its TL;DR heading even when that text is empty; the list sections below
    // appear only when they have entries.
    if (m.summary) {
        const Summary& s = *m.summary;
        out += "## TL;DR\n" + s.tldr + "\n\n";
        if (!s.keyPoints.empty()) {
            out += "## Kernpunkte\n";
            for (const std::string& point : s.keyPoints)
                out += "- " + point + "\n";
            out += "\n";
        }
        if (!s.actionItems.empty()) {
            out += "## Action Items\n";
            for (const ActionItem& item : s.actionItems) {
                // The std::string is needed: a literal and the chosen character pointer cannot be
                // joined with + on their own.
                out += std::string("- [") + (item.isCompleted ? "x" : " ") + "] " + item.description;
                if (item.assignee)
                    out += " — **" + *item.assignee + "**";
                out += "\n";
            }
            out += "\n";
        }
        if (!s.decisions.empty()) {
            out += "## Entscheidungen\n";
            for (const std::string& decision : s.decisions)
                out += "- " + decision + "\n";
            out += "\n";
        }
    }
    // A transcript without segments gets no heading. Each segment ends in a blank line, because
    // Markdown would otherwise run neighbouring ones together into one paragraph.
    if (m.transcript && !m.transcript->segments.empty()) {
        out += "## Transkript\n\n";
        for (const TranscriptSegment& segment : m.transcript->segments)
            out += "**" + speakerName(segment) + "** *(" + formatSegmentTime(segment.startTime) + ")*: " +
                   segment.text + "\n\n";
    }
    return out;
}

std::string ExportService::renderPlainText(const Meeting& m)
{
    std::string out = m.title + "\n";
    out += shortDate(m.date) + " · " + formatMinutesSeconds(m.duration) + "\n\n";
    // Holds the TL;DR and the key points, the latter without a heading; action items and decisions
    // are not written in this format.
    if (m.summary) {
        out += "TL;DR\n" + m.summary->tldr + "\n\n";
        for (const std::string& point : m.summary->keyPoints)
            out += "• " + point + "\n";
        out += "\n";
    }
    if (m.transcript) {
        for (const TranscriptSegment& segment : m.transcript->segments)
            out += "[" + formatSegmentTime(segment.startTime) + "] " + speakerName(segment) + ": " + segment.text + "\n";
    }
    return out;
}

// Builds one self-contained page with its styles inline, so nothing has to be loaded beside it.
// Strings taken from the meeting pass through htmlEscape; a new field must do the same, or a "<"
// in it would be read as a tag.
std::string ExportService::renderHTML(const Meeting& m)
{
    // The class names here are repeated by the elements written below (meta, seg, speaker, ts);
    // renaming one means changing both places.
    std::string out = "<html><head><style>\n"
                      "body { font-family: -apple-system, sans-serif; color: #111; }\n"
                      "h1 { font-size: 22pt; margin-bottom: 0; }\n"
                      "h2 { font-size: 13pt; margin-top: 18pt; color: #5755D6; }\n"
                      ".meta { color: #888; font-size: 10pt; margin-top: 4pt; }\n"
                      ".seg { margin-bottom: 6pt; }\n"
                      ".speaker { font-weight: 600; color: #5755D6; }\n"
                      ".ts { color: #999; font-size: 9pt; font-family: monospace; }\n"
                      "</style></head><body>\n"
                      "<h1>";
    out += htmlEscape(m.title) + "</h1>\n<div class=\"meta\">" + longDate(m.date) + " · " +
           formatMinutesSeconds(m.duration) + "</div>";
    if (m.summary) {
        const Summary& s = *m.summary;
        out += "<h2>TL;DR</h2><p>" + htmlEscape(s.tldr) + "</p>";
        if (!s.keyPoints.empty()) {
            out += "<h2>Kernpunkte</h2><ul>";
            for (const std::string& point : s.keyPoints)
                out += "<li>" + htmlEscape(point) + "</li>";
            out += "</ul>";
        }
        if (!s.actionItems.empty()) {
            out += "<h2>Action Items</h2><ul>";
            for (const ActionItem& item : s.actionItems) {
                out += std::string("<li>") + (item.isCompleted ? "☑" : "☐") + " " + htmlEscape(item.description);
                if (item.assignee)
                    out += " — <b>" + htmlEscape(*item.assignee) + "</b>";
                out += "</li>";
            }
            out += "</ul>";
        }
        // The PDF is made from this page: without them it would lose what the Markdown keeps.
        if (!s.decisions.empty()) {
            out += "<h2>Entscheidungen</h2><ul>";
            for (const std::string& decision : s.decisions)
                out += "<li>" + htmlEscape(decision) + "</li>";
            out += "</ul>";
        }
    }
    // Unlike the Markdown, the heading appears for any transcript, even one without segments.
    if (m.transcript) {
        out += "<h2>Transkript</h2>";
        for (const TranscriptSegment& segment : m.transcript->segments)
            out += "<div class='seg'><span class='ts'>[" + formatSegmentTime(segment.startTime) +
                   "]</span> <span class='speaker'>" + htmlEscape(speakerName(segment)) + "</span>: " +
                   htmlEscape(segment.text) + "</div>";
    }
    out += "</body></html>";
    return out;
}

std::string ExportService::suggestedFileName(const Meeting& meeting, Format format)
{
    switch (format) {
    case Format::markdown: return meeting.title + ".md";
    case Format::txt: return meeting.title + ".txt";
    case Format::pdf: return meeting.title + ".pdf";
    // A bundle is named by bundleName instead, so zip falls through to the empty name.
    case Format::zip: break;
    }
    return {};
}

// Writes to error only on the paths that return nothing; after a success it holds whatever the
// caller put there.
std::optional<std::string> ExportService::renderDocument(const Meeting& meeting, Format format, std::string& error)
{
    switch (format) {
    case Format::markdown: return renderMarkdown(meeting);
    case Format::txt: return renderPlainText(meeting);
    case Format::pdf:
        if (std::optional<std::string> pdf = renderPDF(meeting))
            return pdf;
        // The log line is for diagnosis, the German sentence for the person; renderPDF itself
        // hands back no reason to pass on.
        platform::Log::parlora("PDF export failed: the document could not be rendered", platform::LogLevel::error);
        error = "Das PDF konnte nicht erstellt werden.";
        return std::nullopt;
    case Format::zip: break;
    }
    error = "Dieses Format ergibt kein einzelnes Dokument.";
    return std::nullopt;
}

ExportService::Result ExportService::exportMeeting(const Meeting& meeting, Format format,
                                                   const SaveLocationChooser& chooser, const ZipOptions& zipOptions)
{
    // Handled first because renderDocument refuses zip, and the bundle goes to the downloads
    // folder without asking the chooser.
    if (format == Format::zip)
        return exportZip(meeting, zipOptions);
    std::string error;
    // Rendered before the user is asked, so a failed render does not open a save dialog for a
    // document that does not exist.
    const std::optional<std::string> data = renderDocument(meeting, format, error);
    if (!data)
        return Result{std::nullopt, error};
    return presentSavePanel(*data, suggestedFileName(meeting, format), chooser);
}

ExportService::Result ExportService::presentSavePanel(const std::string& data, const std::string& suggestedName,
                                                      const SaveLocationChooser& chooser)
{
    // An empty chooser counts as cancelled; calling an empty std::function would throw.
    const std::optional<std::filesystem::path> location = chooser ? chooser(suggestedName) : std::nullopt;
    if (!location)
        return {};
    return saveDocument(data, *location);
}

ExportService::Result ExportService::saveDocument(const std::string& data, const std::filesystem::path& file)
{
    std::error_code ignored;
    // Must be read before the write, after which the file would exist either way. The link itself
    // is looked at, not its target, so a dangling link also counts as something being replaced.
    const bool replacing = std::filesystem::exists(std::filesystem::symlink_status(file, ignored));
    // Looked at before anything is written: in a folder that only allows appending, a temporary
    // could be made but never moved into place or removed, one left behind per attempt.
    if (onlyAppends(file.parent_path())) {
        platform::Log::parlora("export not saved: " + file.parent_path().string() + " only allows appending",
                               platform::LogLevel::error);
        return Result{std::nullopt, appendOnlyFailureText(file, replacing)};
    }
    // Failures leave here as a Result, not as an exception, so callers have one way to check.
    try {
        writeFileAtomically(file, data, 0644); // the user's own document, readable as any other
        return Result{file, {}};
    } catch (const std::exception& failure) {
        // The log keeps the system's words (and the temporary's name); the person reads German about
        // the file they chose.
        platform::Log::parlora(std::string("export not saved: ") + failure.what(), platform::LogLevel::error);
        // Only a system_error carries an error number; any other exception passes 0, which
        // saveFailureText answers with its general advice.
        const auto* system = dynamic_cast<const std::system_error*>(&failure);
        return Result{std::nullopt, saveFailureText(file, system ? system->code().value() : 0, replacing)};
    }
}

// Used before anything has been written, which is why it can promise that an existing file is
// unchanged.
std::string ExportService::appendOnlyFailureText(const std::filesystem::path& file, bool replacing)
{
    return "„" + file.string() + "“ wurde nicht gespeichert: Im Ordner „" + file.parent_path().string() +
           "“ darf nichts umbenannt oder ersetzt werden (nur Anhängen erlaubt)." +
           (replacing ? " Die bisherige Datei ist unverändert." : "") + " Wähle einen anderen Ordner.";
}

// Turns an errno value into what went wrong, whether the old file survives and what to do next. A
// case added here should keep that order.
std::string ExportService::saveFailureText(const std::filesystem::path& file, int error, bool replacing)
{
    const std::string named = "„" + file.string() + "“";
    const std::string folder = "„" + file.parent_path().string() + "“";
    // Empty when no file was there before, so the message does not mention one the user never had.
    const std::string kept = replacing ? " Die bisherige Datei ist unverändert." : "";
    switch (error) {
    // An exhausted quota reads as a full disk, since the remedy is the same: free space or go
    // elsewhere.
    case ENOSPC:
    case EDQUOT:
        return "Speicher voll: " + named + " wurde nicht gespeichert." + kept +
               " Schaffe Platz auf dem Datenträger oder wähle einen anderen Ordner.";
    // About the largest single file the disk takes, not its free space, so clearing room is not
    // suggested.
    case EFBIG:
        return named + " wurde nicht gespeichert: Die Datei ist zu groß für diesen Datenträger." + kept +
               " Wähle einen anderen Ordner.";
    case EROFS:
        return named + " wurde nicht gespeichert: Der Ordner " + folder +
               " liegt auf einem schreibgeschützten Datenträger." + kept + " Wähle einen anderen Ordner.";
    // The same refusal has two readings: with an existing file that file cannot be replaced,
    // otherwise the folder does not accept a new one.
    case EACCES:
    case EPERM:
        return named + " wurde nicht gespeichert: " +
               (replacing ? "Die vorhandene Datei darf nicht ersetzt werden."
                          : "In den Ordner " + folder + " darf die Datei nicht gelegt werden.") +
               kept + " Wähle einen anderen Ordner oder Namen.";
    // The sentence about the old file is left out: a name too long for the disk cannot belong to a
    // file already on it.
    case ENAMETOOLONG:
        return named + " wurde nicht gespeichert: Der Name ist zu lang für diesen Datenträger. Wähle einen kürzeren Namen.";
    case ENOENT:
    case ENOTDIR:
        return named + " wurde nicht gespeichert: Den Ordner " + folder + " gibt es nicht. Wähle einen anderen Ordner.";
    // Replacing is also true when a folder holds the name, so the sentence about an unchanged file
    // would be wrong here and is omitted.
    case EISDIR:
        return named + " wurde nicht gespeichert: Unter diesem Namen gibt es einen Ordner. Wähle einen anderen Namen.";
    case EIO:
        return named + " wurde nicht gespeichert: Der Datenträger meldet einen Schreibfehler." + kept +
               " Prüfe den Datenträger oder wähle einen anderen Ordner.";
    // Takes 0, the unknown cause, along with numbers not listed above.
    default:
        return named + " wurde nicht gespeichert." + kept + " Versuche es noch einmal oder wähle einen anderen Ordner.";
    }
}

} // namespace parlora
