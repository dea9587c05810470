#include "app/model/ZipFailureTexts.h"

#include <cerrno>

#include "app/model/ExportService.h"

namespace parlora::zipexport {

namespace fs = std::filesystem;

namespace {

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

// What went wrong, in German, for the error numbers no text below names itself: the system's own
// words are English, and a person reading a German message should not meet them. Ends without a
// full stop, to stand in brackets or before one.
std::string cause(int error)
{
    switch (error) {
    case ENOENT:
        return "die Datei oder ein Ordner auf dem Weg dorthin ist nicht mehr da";
    case ENOTDIR:
        return "auf dem Weg dorthin liegt eine Datei, wo ein Ordner sein müsste";
    case EISDIR:
        return "dort liegt ein Ordner, wo eine Datei sein müsste";
    case ELOOP:
        return "ein Verweis auf dem Weg dorthin führt im Kreis";
    case ENAMETOOLONG:
        return "der Pfad ist zu lang für den Datenträger";
    case EMFILE:
    case ENFILE:
        return "es sind gerade zu viele Dateien geöffnet";
    case ENOMEM:
        return "der Arbeitsspeicher reicht nicht";
    case EBUSY:
    case ETXTBSY:
        return "die Datei ist gerade belegt";
    case EAGAIN:
    case EINTR:
        return "der Zugriff wurde unterbrochen";
    case EOVERFLOW:
    case EFBIG:
        return "die Datei ist zu groß";
    case ENOSPC:
    case EDQUOT:
        return "der Speicher ist voll";
    case EROFS:
        return "der Datenträger ist schreibgeschützt";
    case EACCES:
    case EPERM:
        return "Parlora fehlt das Recht dazu";
    case EIO:
        return "der Datenträger meldet einen Ein-/Ausgabefehler";
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        return "der Datenträger ist nicht erreichbar";
    case ESTALE:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
        return "der Netzwerkordner antwortet nicht";
    default:
        return "der Datenträger meldet Fehler Nr. " + std::to_string(error);
    }
}

} // namespace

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
    case ENAMETOOLONG:
        return named + " wurde nicht gespeichert: Der Name ist zu lang für den Datenträger des " + folder +
               ". Gib dem Meeting einen kürzeren Titel und exportiere noch einmal.";
    case EEXIST: {
        const std::string base = archive.stem().string();
        return named + " wurde nicht gespeichert: Im " + folder + " sind alle Namen von „" + base + ".zip“ bis „" +
               base + "-" + std::to_string(ExportService::uniqueNameTries - 1) +
               ".zip“ vergeben. Räume dort auf und exportiere noch einmal.";
    }
    default:
        return named + " wurde nicht gespeichert: In den " + folder + " ließ sich nicht schreiben (" + cause(error) +
               "). " + needs + ". Versuche es noch einmal.";
    }
}

// Why the archive is not written into a downloads folder that only allows appending: it is written
// under a hidden name and renamed when complete, which such a folder forbids.
std::string appendOnlyText(const fs::path& archive)
{
    return "„" + archive.string() + "“ wurde nicht gespeichert: Im Downloads-Ordner „" + archive.parent_path().string() +
           "“ darf nichts umbenannt oder ersetzt werden (nur Anhängen erlaubt), und das ZIP-Archiv bekommt seinen "
           "Namen erst, wenn es vollständig ist. Erlaube dort wieder mehr als Anhängen (chattr -a) oder lege den "
           "Downloads-Ordner woanders hin (XDG_DOWNLOAD_DIR in user-dirs.dirs).";
}

// Why the archive is not there although it was written: its unfinished part went meanwhile.
std::string archiveGoneText(const fs::path& archive)
{
    return "„" + archive.string() + "“ wurde nicht gespeichert: Das unfertige ZIP-Archiv im Downloads-Ordner „" +
           archive.parent_path().string() + "“ wurde entfernt, während es entstand. Exportiere noch einmal.";
}

// Why a piece (or, without one, the export's own folder) could not be put into the staging folder.
std::string stagingFailureText(const std::string& piece, const fs::path& folder, int error)
{
    const std::string where = "„" + folder.string() + "“";
    std::string out = "Das ZIP-Archiv wurde nicht erstellt: ";
    out += piece.empty() ? "Im Ordner " + where + ", in dem Parlora das Archiv zusammenstellt, ließ sich nichts anlegen. "
                         : "„" + piece + "“ ließ sich nicht vollständig im Ordner " + where +
                               " ablegen, in dem Parlora das Archiv zusammenstellt. ";
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return out + "Der Speicher dort ist voll. Schaffe Platz und exportiere noch einmal.";
    case EROFS:
        return out + "Der Ordner liegt auf einem schreibgeschützten Datenträger. Mach ihn beschreibbar und exportiere "
                     "noch einmal.";
    case EACCES:
    case EPERM:
        return out + "Parlora darf dort nicht schreiben. Gib dir dort Schreibrecht und exportiere noch einmal.";
    case EIO:
        return out + "Der Datenträger meldet einen Schreibfehler. Prüfe den Datenträger und exportiere noch einmal.";
    case ENOTDIR:
    case EEXIST:
        return out + "Dort oder auf dem Weg dorthin liegt eine Datei, wo ein Ordner sein müsste. Verschiebe sie und "
                     "exportiere noch einmal.";
    case ENOENT:
        return out + "Der Ordner ist währenddessen verschwunden. Exportiere noch einmal.";
    default:
        return out + "Der Grund: " + cause(error) + ". Versuche es noch einmal.";
    }
}

// Why a recorded track that is there cannot go into the archive: it cannot be read (whole).
std::string trackFailureText(const std::string& entry, const fs::path& track, int error)
{
    std::string why;
    switch (error) {
    case EACCES:
    case EPERM:
        why = "Parlora darf sie nicht lesen";
        break;
    case EISDIR:
    case EINVAL:
        why = "sie ist keine Datei";
        break;
    case ENOENT:
    case ENOTDIR:
        why = "sie ist während des Exports verschwunden";
        break;
    case EIO:
        why = "der Datenträger meldet einen Lesefehler";
        break;
    default:
        why = cause(error);
    }
    return "Das ZIP-Archiv wurde nicht erstellt: Die Aufnahme „" + entry + "“ („" + track.string() +
           "“) lässt sich nicht lesen (" + why + "). Prüfe die Datei und exportiere noch einmal.";
}

} // namespace parlora::zipexport
