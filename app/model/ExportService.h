#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "app/model/Meeting.h"
#include "app/model/TextEnum.h"
#include "app/model/Workspace.h"

namespace parlora {

// Where the ZIP bundle goes and what makes and shows it.
struct ExportZipOptions {
    std::filesystem::path destinationFolder; // empty: the downloads folder
    // Where the documents are put together, each export in a folder of its own that only the user
    // may enter; empty: ExportService::defaultStagingFolder().
    std::filesystem::path stagingFolder;
    // Where earlier versions staged their copies, which the leftover sweep looks at too; empty: the
    // system's temporary folder.
    std::filesystem::path earlierTemporaryFolder;
    std::filesystem::path zipProgram = "/usr/bin/zip";
    Workspace* workspace = nullptr; // shows the archive; null: the desktop
    // Ends the export early: the zip tool is stopped and its part of an archive removed.
    std::stop_token stop;
};

// Turns one meeting into documents kept outside the recorder: Markdown, plain text, PDF (from
// the HTML layout), a ZIP bundle in the downloads folder, and a mail draft. The fixed texts are
// German; the long and short dates follow the current locale and time zone.
// Thread rule: the PDF needs the GUI application's thread; everything else is pure or touches
// only its own files, so a rendered document may be saved on any thread.
class ExportService {
public:
    enum class Format { markdown, txt, pdf, zip };

    // A file written by an export, or the reason it was not.
    struct Result {
        std::optional<std::filesystem::path> file;
        std::string error;
        explicit operator bool() const { return file.has_value(); }
    };

    // Asks the user where to save, given the suggested file name; nothing means cancelled.
    using SaveLocationChooser = std::function<std::optional<std::filesystem::path>(const std::string& suggestedName)>;

    using ZipOptions = ExportZipOptions;

    // "%d:%02d" of whole minutes (not wrapped into hours) and seconds, cut toward zero.
    static std::string formatMinutesSeconds(double seconds);
    // "%02d:%02d" of a segment's start: 61 s give 01:01.
    static std::string formatSegmentTime(double seconds);
    // "EEEE, d. MMMM yyyy" in German in the current time zone: Dienstag, 3. März 2026.
    static std::string formatGermanDate(Date date);
    // The full German date with the short time (Dienstag, 3. März 2026 13:05) and the numeric one
    // (03.03.26 13:05), in the current time zone and always in German.
    static std::string longDate(Date date);
    static std::string shortDate(Date date);
    static std::string htmlEscape(std::string_view text);

    static std::string renderMarkdown(const Meeting& meeting);
    static std::string renderPlainText(const Meeting& meeting);
    static std::string renderHTML(const Meeting& meeting);
    // One page 499 points wide and as tall as the text plus 40 points; nothing when rendering fails.
    [[nodiscard]] static std::optional<std::string> renderPDF(const Meeting& meeting);

    // The title, a full stop and the format's extension ("md", "txt", "pdf"); empty for zip.
    static std::string suggestedFileName(const Meeting& meeting, Format format);

    // The document of a file format (markdown, txt, pdf); nothing, with the German reason in `error`,
    // when it cannot be rendered (a PDF that fails is logged too; zip has no single document). The
    // PDF needs the GUI application's thread.
    [[nodiscard]] static std::optional<std::string> renderDocument(const Meeting& meeting, Format format,
                                                                   std::string& error);
    // Renders the format and saves it where the chooser says (zip: the bundle instead). A
    // cancelled choice gives no file and no error; a failed render writes nothing.
    static Result exportMeeting(const Meeting& meeting, Format format, const SaveLocationChooser& chooser,
                                const ZipOptions& zipOptions = {});
    // Saves `data` where the chooser says (see saveDocument); a cancelled choice gives neither a file
    // nor an error.
    static Result presentSavePanel(const std::string& data, const std::string& suggestedName,
                                   const SaveLocationChooser& chooser);
    // Puts rendered data in place as the chosen file and syncs it, which on a slow disk takes seconds;
    // any thread. A folder that only allows appending is refused before anything is written there. A
    // write that fails leaves the chosen file as it was, is logged with the system's words and says
    // why in German, naming that file.
    static Result saveDocument(const std::string& data, const std::filesystem::path& file);

    // Title with "/" replaced by "-", "_", the date as internet date-time with ":" replaced by "-".
    // Given `maxBytes`, the title is cut at a character's start so that the name takes at most that
    // many bytes; the date stays whole.
    static std::string bundleName(const Meeting& meeting, std::size_t maxBytes = std::string::npos);
    // How many names uniqueFileURL tries: base.ext up to base-999.ext.
    static constexpr int uniqueNameTries = 1000;
    // base.ext, base-1.ext, base-2.ext, ...: the first for which no file exists in the folder. Empty,
    // with `error` set, when looking at a name fails for another reason than its absence (a name too
    // long for the disk, a folder that cannot be searched), or when all the names tried are taken
    // (file_exists).
    static std::filesystem::path uniqueFileURL(const std::filesystem::path& folder, const std::string& base,
                                               const std::string& extension, std::error_code& error);
    // Packs every piece of the meeting into <downloads>/<name>.zip and shows it. A zip tool that
    // cannot start or exits with a failure is logged ("[Parlora] ZIP export failed: ...") and
    // reported in German (a full or read-only downloads folder as such, with the room the archive
    // needs there); no partial archive is left.
    static Result exportZip(const Meeting& meeting, const ZipOptions& options = {});
    // The same archive, not shown; any thread. All or nothing: a piece the meeting has that cannot be
    // read or staged whole fails the export, naming it (a track whose file is gone stays out). The
    // tracks are read where they lie; the documents are staged privately below the staging folder.
    // A downloads folder without room for the pieces, or one that only allows appending, is refused
    // before anything is written. The archive is written under a hidden temporary name in the
    // downloads folder and gets its own name only when complete; its name is cut to fit the disk.
    // Stopped through the options' token, it leaves no archive and gives neither a file nor an error.
    // The zip tool ends with this process, whichever way it ends.
    static Result makeZipBundle(const Meeting& meeting, const ZipOptions& options = {});
    // The program's own place for staging: <cache>/Parlora/export.
    static std::filesystem::path defaultStagingFolder();
    // Removes what exports that ended left: their staging folders and the hidden parts of archives
    // in the downloads folder (only names with the program's mark) that no live export holds,
    // whichever process namespace or machine it runs in, and the staging folders
    // "parlora-export-<UUID>" that earlier versions left in the system's temporary folder. Returns
    // how many it removed.
    static int removeLeftovers(const ZipOptions& options);

    static std::string composeMailDraft(const Meeting& meeting);
    // mailto:<recipients>?subject=...&body=..., recipients being the participants whose name holds "@".
    static std::string mailDraftURL(const Meeting& meeting);
    [[nodiscard]] static bool openMailDraft(const Meeting& meeting, Workspace& workspace = Workspace::desktop());

private:
    // Why `file` was not saved, in German, given the system's error number (0: unknown), with what to
    // do about it and, when `replacing` an existing file, that this file is unchanged.
    static std::string saveFailureText(const std::filesystem::path& file, int error, bool replacing);
    // Why `file` was not saved into a folder that only allows appending.
    static std::string appendOnlyFailureText(const std::filesystem::path& file, bool replacing);
};

template <>
struct TextEnumCases<ExportService::Format> {
    using Format = ExportService::Format;
    static constexpr std::array cases{std::pair{Format::markdown, std::string_view{"markdown"}},
                                      std::pair{Format::txt, std::string_view{"txt"}},
                                      std::pair{Format::pdf, std::string_view{"pdf"}},
                                      std::pair{Format::zip, std::string_view{"zip"}}};
};

} // namespace parlora
