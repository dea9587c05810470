#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocale>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "app/model/ExportService.h"
#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "app/model/ZipFailureTexts.h"
#include "platform/log/LogCapture.h"
#include "testing/TempDir.h"
#include "tests/platform/audio/AudioSignals.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/NoReadOverride.h"
#include "tests/support/Polling.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/EndedProcess.h"
#include "ModelFixtures.h"

using namespace parlora;
namespace fs = std::filesystem;
using testsupport::fullMeeting;
using testsupport::goldenPath;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Output of a shell command (arguments are test-controlled paths).
std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

class RecordingWorkspace : public Workspace {
public:
    bool openUrl(const std::string& url) override
    {
        urls.push_back(url);
        return true;
    }
    bool revealFile(const fs::path& file) override
    {
        revealed.push_back(file);
        return true;
    }
    std::vector<std::string> urls;
    std::vector<fs::path> revealed;
};

Meeting minimalMeeting(const std::string& title = "T")
{
    Meeting m;
    m.id = testsupport::uuid("00000000-0000-4000-8000-0000000000AB");
    m.title = title;
    m.date = testsupport::at(2026, 3, 3, 13, 5);
    m.status = MeetingStatus::completed;
    return m;
}

} // namespace

TEST(ExportRenderTest, FullMeetingMatchesTheGoldenLayouts)
{
    EXPECT_EQ(ExportService::renderMarkdown(fullMeeting()), readFile(goldenPath("full_meeting.md")));
    EXPECT_EQ(ExportService::renderPlainText(fullMeeting()), readFile(goldenPath("full_meeting.txt")));
    EXPECT_EQ(ExportService::renderHTML(fullMeeting()), readFile(goldenPath("full_meeting.html")));
    EXPECT_EQ(ExportService::composeMailDraft(fullMeeting()), readFile(goldenPath("full_meeting_mail.txt")));
}

TEST(ExportRenderTest, SparseMeetingsLeaveOutWhatTheyLack)
{
    const std::string longDate = ExportService::longDate(minimalMeeting().date);
    EXPECT_EQ(longDate, "Dienstag, 3. März 2026 13:05");
    EXPECT_EQ(ExportService::renderMarkdown(minimalMeeting()), "# T\n\n*" + longDate + " · 0:00*\n\n");
    EXPECT_EQ(ExportService::renderPlainText(minimalMeeting()), "T\n03.03.26 13:05 · 0:00\n\n");

    Meeting noPoints = minimalMeeting();
    noPoints.summary = Summary{"Kurz.", {}, {}, {}, noPoints.date, "m"};
    EXPECT_EQ(ExportService::renderPlainText(noPoints), "T\n03.03.26 13:05 · 0:00\n\nTL;DR\nKurz.\n\n\n");
    EXPECT_EQ(ExportService::renderMarkdown(noPoints).find("Kernpunkte"), std::string::npos);

    Meeting emptyTranscript = minimalMeeting("<b>&</b>");
    emptyTranscript.transcript = Transcript{{}, "de"};
    const std::string html = ExportService::renderHTML(emptyTranscript);
    EXPECT_NE(html.find("<h1>&lt;b&gt;&amp;&lt;/b&gt;</h1>"), std::string::npos);
    EXPECT_TRUE(html.ends_with("</div><h2>Transkript</h2></body></html>"));
    EXPECT_EQ(ExportService::renderMarkdown(emptyTranscript).find("Transkript"), std::string::npos);

    const std::string mail = ExportService::composeMailDraft(minimalMeeting());
    EXPECT_EQ(mail, "Hallo zusammen,\n\nanbei ein Protokoll unseres Termins „T\" vom Dienstag, 3. März 2026.\n\n"
                    "Bei Fragen meldet euch.\n\nBeste Grüße");
}

TEST(ExportRenderTest, DatesAreGermanWhateverLocaleTheProgramStartedWith)
{
    // The program may run under an English desktop: the exports stay German documents.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const Meeting m = minimalMeeting();
    EXPECT_EQ(ExportService::longDate(m.date), "Dienstag, 3. März 2026 13:05");
    EXPECT_EQ(ExportService::shortDate(m.date), "03.03.26 13:05");
    EXPECT_TRUE(ExportService::renderMarkdown(m).starts_with("# T\n\n*Dienstag, 3. März 2026 13:05 · 0:00*"));
    EXPECT_TRUE(ExportService::renderPlainText(m).starts_with("T\n03.03.26 13:05 · 0:00"));
    EXPECT_NE(ExportService::renderHTML(m).find("<div class=\"meta\">Dienstag, 3. März 2026 13:05 · 0:00</div>"),
              std::string::npos);
    QLocale::setDefault(before);
}

TEST(ExportRenderTest, DurationsAndSegmentTimesAreCutTowardZero)
{
    struct Case {
        double seconds;
        const char* duration;
        const char* segment;
    };
    const Case cases[] = {
        {0, "0:00", "00:00"},          {59.9, "0:59", "00:59"},     {61, "1:01", "01:01"},
        {3725, "62:05", "62:05"},      {3665.4, "61:05", "61:05"},  {6000, "100:00", "100:00"},
        {-5.5, "0:-5", "00:-5"},       {NAN, "0:00", "00:00"},
        {INFINITY, "153333333333333333:20", "153333333333333333:20"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExportService::formatMinutesSeconds(c.seconds), c.duration) << c.seconds;
        EXPECT_EQ(ExportService::formatSegmentTime(c.seconds), c.segment) << c.seconds;
    }
}

TEST(ExportRenderTest, GermanDatesAndBundleNames)
{
    EXPECT_EQ(ExportService::formatGermanDate(testsupport::at(2026, 3, 3, 13, 5)), "Dienstag, 3. März 2026");
    EXPECT_EQ(ExportService::formatGermanDate(testsupport::at(2025, 12, 28, 23, 59)), "Sonntag, 28. Dezember 2025");
    Meeting m = minimalMeeting("Weekly/Sync");
    EXPECT_EQ(ExportService::bundleName(m), "Weekly-Sync_2026-03-03T13-05-00Z");
    for (auto format : allCases<ExportService::Format>())
        EXPECT_EQ(enumFromString<ExportService::Format>(toString(format)), format);
    EXPECT_EQ(ExportService::suggestedFileName(m, ExportService::Format::pdf), "Weekly/Sync.pdf");
}

TEST(ExportPdfTest, PdfIsA4PagesWithMarginsHoldingTheWholeMeeting)
{
    testsupport::TempDir dir;
    Meeting m = fullMeeting();
    for (int i = 0; i < 120; ++i)
        m.transcript->segments.push_back(
            TranscriptSegment{Uuid::random(), "Beitrag Nummer " + std::to_string(i), i * 10.0, i * 10.0 + 5, "Speaker B",
                              AudioSource::system});
    const auto pdf = ExportService::renderPDF(m);
    ASSERT_TRUE(pdf);
    ASSERT_TRUE(pdf->starts_with("%PDF"));
    const fs::path file = dir / "m.pdf";
    writeFile(file, *pdf);

    const std::string info = commandOutput("pdfinfo " + quoted(file));
    const auto pagesAt = info.find("Pages:");
    ASSERT_NE(pagesAt, std::string::npos) << info;
    int pages = 0;
    ASSERT_EQ(std::sscanf(info.c_str() + pagesAt, "Pages: %d", &pages), 1);
    EXPECT_GE(pages, 3) << "a long meeting runs over several pages";
    const auto sizeAt = info.find("Page size:");
    ASSERT_NE(sizeAt, std::string::npos) << info;
    double width = 0, height = 0;
    ASSERT_EQ(std::sscanf(info.c_str() + sizeAt, "Page size: %lf x %lf", &width, &height), 2);
    EXPECT_NEAR(width, 595, 1);
    EXPECT_NEAR(height, 842, 1);

    const std::string text = commandOutput("pdftotext " + quoted(file) + " -");
    for (const char* expected : {"Weekly/Sync", "Kernpunkte", "Raum buchen", "Angebot schicken", "Entscheidungen",
                                 "Tschüss/bis bald", "Beitrag Nummer 0", "Beitrag Nummer 119"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text.substr(0, 400);

    // Every word lies inside the 48-point margins of its page, and no line is cut at a page's end:
    // each contribution is there once, whole.
    const std::string boxes = commandOutput("pdftotext -bbox " + quoted(file) + " -");
    std::size_t words = 0;
    for (std::size_t at = boxes.find("<word "); at != std::string::npos; at = boxes.find("<word ", at + 1)) {
        double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
        ASSERT_EQ(std::sscanf(boxes.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &xMin, &yMin,
                              &xMax, &yMax), 4) << boxes.substr(at, 120);
        ++words;
        EXPECT_GE(xMin, 47.5);
        EXPECT_LE(xMax, 595 - 47.5);
        EXPECT_GE(yMin, 47.5);
        EXPECT_LE(yMax, 842 - 47.5) << boxes.substr(at, 120);
    }
    EXPECT_GT(words, 360u);
    for (int i = 0; i < 120; ++i) {
        const std::string line = "Beitrag Nummer " + std::to_string(i) + "\n";
        const auto first = text.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << line;
    }
}

TEST(ExportSaveTest, ChosenLocationGetsTheDocumentAndCancelWritesNothing)
{
    testsupport::TempDir dir;
    std::string suggested;
    const auto chooseIn = [&](const std::string& name) -> std::optional<fs::path> {
        suggested = name;
        return dir / "out";
    };
    auto result = ExportService::exportMeeting(fullMeeting(), ExportService::Format::markdown, chooseIn);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(suggested, "Weekly/Sync.md");
    EXPECT_EQ(readFile(dir / "out"), ExportService::renderMarkdown(fullMeeting()));

    result = ExportService::exportMeeting(fullMeeting(), ExportService::Format::pdf, chooseIn);
    ASSERT_TRUE(result) << result.error;
    EXPECT_TRUE(readFile(dir / "out").starts_with("%PDF"));

    const auto cancel = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
    result = ExportService::exportMeeting(fullMeeting(), ExportService::Format::txt, cancel);
    EXPECT_FALSE(result);
    EXPECT_TRUE(result.error.empty());

    const auto unwritable = [&](const std::string&) -> std::optional<fs::path> { return dir / "missing" / "x.txt"; };
    result = ExportService::exportMeeting(fullMeeting(), ExportService::Format::txt, unwritable);
    EXPECT_FALSE(result);
    EXPECT_FALSE(result.error.empty());
}

namespace {

// The names in a folder, sorted: what a failed save must leave as it found.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Saves that fail on real disks: each says in German what happened and what to do, names the file
// the person chose (never the temporary written beside it), and leaves the folder as it was, an
// old file whole. The longest name a disk holds is saved although its temporary's would not fit.
TEST(ExportSaveTest, AFailedSaveSaysInGermanWhatHappenedAndKeepsTheOldFileWhole)
{
    testsupport::TempDir dir;
    testsupport::SmallDisk full(dir / "voll", 64 * 1024);
    if (!full.available())
        SKIP_UNLESS_CI("no small disk: " << full.reason());
    writeFile(dir / "voll" / "voll.md", "alter Stand");
    full.fill();
    testsupport::SmallDisk roomy(dir / "fest", 1024 * 1024);
    if (!roomy.available())
        SKIP_UNLESS_CI("no small disk: " << roomy.reason());
    writeFile(dir / "fest" / "fest.md", "alter Stand");
    testsupport::ImmutableFile fixed(dir / "fest" / "fest.md");
    if (!fixed.available())
        SKIP_UNLESS_CI("no file that cannot be replaced: " << fixed.reason());
    testsupport::ReadOnlyFolder readOnly(dir / "nurlesen");
    if (!readOnly.readOnlyDisk())
        SKIP_UNLESS_CI("no read-only disk: " << readOnly.reason());
    const fs::path tooLong = dir / (std::string(300, 'n') + ".md");
    const fs::path longest = dir / (std::string(252, 'l') + ".md"); // 255 bytes: the most a name may have

    struct Case {
        fs::path file;
        std::string expected; // empty: saved
    };
    const auto named = [](const fs::path& path) { return "„" + path.string() + "“"; };
    const Case cases[] = {
        {dir / "voll" / "voll.md",
         "Speicher voll: " + named(dir / "voll" / "voll.md") +
             " wurde nicht gespeichert. Die bisherige Datei ist unverändert. Schaffe Platz auf dem Datenträger oder "
             "wähle einen anderen Ordner."},
        {dir / "voll" / "neu.md",
         "Speicher voll: " + named(dir / "voll" / "neu.md") +
             " wurde nicht gespeichert. Schaffe Platz auf dem Datenträger oder wähle einen anderen Ordner."},
        {dir / "fest" / "fest.md",
         named(dir / "fest" / "fest.md") + " wurde nicht gespeichert: Die vorhandene Datei darf nicht ersetzt werden. "
                                            "Die bisherige Datei ist unverändert. Wähle einen anderen Ordner oder Namen."},
        {dir / "nurlesen" / "neu.md",
         named(dir / "nurlesen" / "neu.md") + " wurde nicht gespeichert: Der Ordner " + named(dir / "nurlesen") +
             " liegt auf einem schreibgeschützten Datenträger. Wähle einen anderen Ordner."},
        {tooLong, named(tooLong) + " wurde nicht gespeichert: Der Name ist zu lang für diesen Datenträger. Wähle "
                                    "einen kürzeren Namen."},
        {dir / "fehlt" / "neu.md", named(dir / "fehlt" / "neu.md") + " wurde nicht gespeichert: Den Ordner " +
                                       named(dir / "fehlt") + " gibt es nicht. Wähle einen anderen Ordner."},
        {longest, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string().substr(0, 120));
        const fs::path folder = c.file.parent_path();
        const std::vector<std::string> before = namesIn(folder);
        std::error_code tooLongToLookAt;
        const std::optional<std::string> old =
            fs::exists(c.file, tooLongToLookAt) ? std::optional<std::string>(readFile(c.file)) : std::nullopt;
        const auto result = ExportService::exportMeeting(fullMeeting(), ExportService::Format::markdown,
                                                         [&](const std::string&) { return c.file; });
        if (c.expected.empty()) {
            ASSERT_TRUE(result) << result.error;
            EXPECT_EQ(readFile(c.file), ExportService::renderMarkdown(fullMeeting()));
            continue;
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error, c.expected);
        EXPECT_EQ(result.error.find("parlora-tmp"), std::string::npos);
        EXPECT_EQ(namesIn(folder), before) << "a temporary was left behind or the file went";
        if (old) {
            EXPECT_EQ(readFile(c.file), *old);
        }
    }
}

// A folder that only allows appending (chattr +a) takes a new file but lets none be renamed: a
// temporary made there could be neither moved into place nor removed, one left per attempt. The
// folder is looked at before anything is written: each attempt, for a new file and over an old one,
// says so in German and leaves the folder as it was; the other writers of whole files refuse it too.
TEST(ExportSaveTest, AFolderThatOnlyAllowsAppendingIsRefusedBeforeAnythingIsWritten)
{
    testsupport::TempDir dir;
    writeFile(dir / "anhang" / "alt.md", "alter Stand");
    testsupport::AppendOnlyFolder appendOnly(dir / "anhang");
    if (!appendOnly.available())
        SKIP_UNLESS_CI("no folder that only allows appending: " << appendOnly.reason());
    const fs::path folder = dir / "anhang";
    ASSERT_TRUE(onlyAppends(folder));
    EXPECT_FALSE(onlyAppends(dir.path()));
    const std::vector<std::string> before = namesIn(folder);
    ASSERT_EQ(before, std::vector<std::string>{"alt.md"});

    struct Case {
        fs::path file;
        std::string expected;
    };
    const std::string why = " wurde nicht gespeichert: Im Ordner „" + folder.string() +
                            "“ darf nichts umbenannt oder ersetzt werden (nur Anhängen erlaubt).";
    const Case cases[] = {
        {folder / "neu.md", "„" + (folder / "neu.md").string() + "“" + why + " Wähle einen anderen Ordner."},
        {folder / "alt.md",
         "„" + (folder / "alt.md").string() + "“" + why + " Die bisherige Datei ist unverändert. Wähle einen anderen Ordner."},
    };
    for (const Case& c : cases) {
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(c.file.filename().string() + ", attempt " + std::to_string(attempt));
            const auto result = ExportService::exportMeeting(fullMeeting(), ExportService::Format::markdown,
                                                             [&](const std::string&) { return c.file; });
            EXPECT_FALSE(result);
            EXPECT_EQ(result.error, c.expected);
            EXPECT_EQ(namesIn(folder), before) << "a temporary was left behind";
        }
    }
    EXPECT_EQ(readFile(folder / "alt.md"), "alter Stand");

    // The meeting files and every other whole-file write: refused with the reason, nothing left.
    try {
        writeFileAtomically(folder / "meeting.json", "{}");
        ADD_FAILURE() << "written into a folder that only allows appending";
    } catch (const std::system_error& refused) {
        EXPECT_EQ(refused.code().value(), EPERM);
        EXPECT_NE(std::string(refused.what()).find("only allows appending"), std::string::npos) << refused.what();
    }
    EXPECT_EQ(namesIn(folder), before);
}

namespace {

// The lines of a text, sorted.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct ZipFixture : ::testing::Test {
    testsupport::TempDir dir;
    RecordingWorkspace workspace;
    platform::LogCapture log;

    ExportService::ZipOptions options(const fs::path& program = "/usr/bin/zip")
    {
        ExportService::ZipOptions o;
        o.destinationFolder = dir / "Downloads";
        o.stagingFolder = dir / "tmp";
        o.earlierTemporaryFolder = dir / "system-tmp";
        fs::create_directories(o.stagingFolder);
        o.zipProgram = program;
        o.workspace = &workspace;
        return o;
    }
    std::vector<std::string> entries(const fs::path& archive)
    {
        return lines(commandOutput("unzip -Z1 " + quoted(archive)));
    }
    std::string entry(const fs::path& archive, const std::string& name)
    {
        return commandOutput("unzip -p " + quoted(archive) + " '" + name + "'");
    }
};

} // namespace

TEST_F(ZipFixture, FullMeetingBundleHoldsEveryPiece)
{
    Meeting m = fullMeeting();
    writeFile(dir / "mic.wav", "RIFFmic");
    m.micAudioPath = (dir / "mic.wav").string();
    m.systemAudioPath = (dir / "gone.wav").string(); // set but missing: left out
    std::swap(m.highlights[0], m.highlights[1]);     // stored out of time order

    const auto result = ExportService::exportZip(m, options());
    ASSERT_TRUE(result) << result.error;
    const std::string name = "Weekly-Sync_2026-03-03T13-05-00Z";
    EXPECT_EQ(*result.file, dir / "Downloads" / (name + ".zip"));
    EXPECT_EQ(workspace.revealed, std::vector<fs::path>{*result.file});
    const std::vector<std::string> expected = {
        name + "/", name + "/" + name + ".md", name + "/agent_questions.md", name + "/audio/",
        name + "/audio/mic.wav", name + "/chat.md", name + "/highlights.md", name + "/meeting.json",
        name + "/summary.md", name + "/transcript.txt"};
    EXPECT_EQ(entries(*result.file), expected);

    const std::string base = name + "/";
    EXPECT_EQ(entry(*result.file, base + name + ".md"), ExportService::renderMarkdown(m));
    EXPECT_EQ(entry(*result.file, base + "transcript.txt"),
              "[00:00] You: Hallo \"Team\"\tlos\n[01:01] Speaker: Tschüss/bis bald");
    EXPECT_EQ(entry(*result.file, base + "summary.md"), readFile(goldenPath("full_meeting_summary.md")));
    EXPECT_EQ(entry(*result.file, base + "highlights.md"), "# Highlights\n\n- [00:30 → 00:45]: Demo\n- [01:30]\n");
    EXPECT_EQ(entry(*result.file, base + "chat.md"), "# Chat mit Meeting\n\n**Parlora**: Zeile 1\nZeile 2\n");
    EXPECT_EQ(entry(*result.file, base + "agent_questions.md"), "# Offene Fragen\n\n- ○ 🤖 Wer übernimmt das Budget?\n");
    EXPECT_EQ(entry(*result.file, base + "audio/mic.wav"), "RIFFmic");
    EXPECT_EQ(MeetingJson::decode(entry(*result.file, base + "meeting.json")), m);
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the staging folder is removed";
}

TEST_F(ZipFixture, BareMeetingAndRepeatedExportsGetTheNextFreeName)
{
    const Meeting m = minimalMeeting("-rf");
    const std::string name = "-rf_2026-03-03T13-05-00Z";
    std::vector<fs::path> archives;
    for (int i = 0; i < 3; ++i) {
        const auto result = ExportService::exportZip(m, options());
        ASSERT_TRUE(result) << result.error;
        archives.push_back(*result.file);
    }
    EXPECT_EQ(archives[0].filename(), name + ".zip");
    EXPECT_EQ(archives[1].filename(), name + "-1.zip");
    EXPECT_EQ(archives[2].filename(), name + "-2.zip");
    EXPECT_EQ(entries(archives[0]), (std::vector<std::string>{name + "/", name + "/" + name + ".md", name + "/audio/",
                                                              name + "/meeting.json", name + "/transcript.txt"}));
    EXPECT_EQ(entry(archives[0], name + "/transcript.txt"), "");
}

TEST_F(ZipFixture, FailingOrMissingZipToolIsReportedAndLeavesNoArchive)
{
    struct Case {
        fs::path program;
        std::string reason;
    };
    const std::string archive = (dir / "Downloads" / "T_2026-03-03T13-05-00Z.zip").string();
    const Case cases[] = {
        {"/bin/false", "„" + archive + "“ wurde nicht gespeichert: Das Programm zip hat mit Status 1 abgebrochen. "
                       "Versuche es noch einmal."},
        {dir / "no-such-zip", "Das ZIP-Archiv wurde nicht erstellt: Das Programm zip (" + (dir / "no-such-zip").string() +
                                  ") lässt sich nicht starten. Installiere zip und versuche es noch einmal."}};
    for (const Case& c : cases) {
        log.clear();
        const auto result = ExportService::exportZip(minimalMeeting(), options(c.program));
        EXPECT_FALSE(result) << c.program;
        EXPECT_EQ(result.error, c.reason);
        EXPECT_TRUE(log.contains("ZIP export failed: ")) << c.program;
        EXPECT_TRUE(fs::is_empty(dir / "Downloads"));
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
    EXPECT_TRUE(workspace.revealed.empty());
}

// A downloads folder on a full disk or a read-only one: zip cannot write the archive, and the export
// says why in German, naming the archive, the downloads folder (no dialog lets the user choose another)
// and the room the archive needs there; nothing is left there and the staging folder goes.
TEST_F(ZipFixture, AFullOrReadOnlyDownloadsFolderIsNamedWithTheRoomTheArchiveNeeds)
{
    testsupport::SmallDisk full(dir / "Downloads", 64 * 1024);
    if (!full.available())
        SKIP_UNLESS_CI("no small disk: " << full.reason());
    full.fill();
    const Meeting m = minimalMeeting();
    // The staged pieces: the Markdown document, the empty transcript and the meeting's JSON.
    const std::size_t bundleBytes = ExportService::renderMarkdown(m).size() + MeetingJson::encode(m).size();
    ASSERT_LT(bundleBytes, 1000U);
    const std::string needs = "Das ZIP-Archiv kommt immer in den Downloads-Ordner und braucht dort etwa " +
                              std::to_string(bundleBytes) + " Byte";
    const std::string archive = (dir / "Downloads" / "T_2026-03-03T13-05-00Z.zip").string();
    auto result = ExportService::exportZip(m, options());
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "Speicher voll: „" + archive + "“ wurde nicht gespeichert. " + needs +
                                ", frei sind 0 Byte. Schaffe dort Platz und exportiere noch einmal.");
    EXPECT_EQ(result.error.find("anderen Ordner"), std::string::npos);
    EXPECT_EQ(namesIn(dir / "Downloads"), std::vector<std::string>{"füllung"});
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    testsupport::ReadOnlyFolder readOnly(dir / "Nur lesen");
    if (!readOnly.readOnlyDisk())
        SKIP_UNLESS_CI("no read-only disk: " << readOnly.reason());
    ExportService::ZipOptions locked = options();
    locked.destinationFolder = readOnly.path();
    result = ExportService::exportZip(m, locked);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "„" + (readOnly.path() / "T_2026-03-03T13-05-00Z.zip").string() +
                                "“ wurde nicht gespeichert: Der Downloads-Ordner „" + readOnly.path().string() +
                                "“ liegt auf einem schreibgeschützten Datenträger. " + needs +
                                ": Mach den Datenträger beschreibbar oder lege den Downloads-Ordner woanders hin "
                                "(XDG_DOWNLOAD_DIR in user-dirs.dirs).");
    EXPECT_TRUE(fs::is_empty(readOnly.path()));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_TRUE(workspace.revealed.empty());
}

// A stop while the zip tool writes (the program quits): the tool is ended, its part of an archive and
// the staging folder are removed, and the export gives neither a file nor an error. While it wrote,
// the downloads folder held only a hidden temporary, never a file under the archive's name.
TEST_F(ZipFixture, AStopWhileZipWritesLeavesNoArchive)
{
    // Writes the start of an archive, then hangs until it is ended.
    const fs::path slowZip = dir / "slow-zip";
    writeFile(slowZip, "#!/bin/sh\nprintf 'PK\\003\\004halb'\nexec sleep 60\n");
    fs::permissions(slowZip, fs::perms::owner_all);
    ExportService::ZipOptions o = options(slowZip);
    std::stop_source stop;
    o.stop = stop.get_token();
    std::optional<ExportService::Result> result;
    std::thread exporting([&] { result = ExportService::exportZip(minimalMeeting(), o); });
    const auto written = [&] {
        for (const std::string& name : namesIn(dir / "Downloads"))
            if (fs::file_size(dir / "Downloads" / name) > 0)
                return true;
        return false;
    };
    bool wrote = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !(wrote = written()) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(wrote) << "the zip tool never wrote";
    const std::vector<std::string> whileWriting = namesIn(dir / "Downloads");
    ASSERT_EQ(whileWriting.size(), 1U);
    EXPECT_TRUE(whileWriting[0].starts_with(".T_2026-03-03T13-05-00Z.zip.parlora-tmp-")) << whileWriting[0];
    stop.request_stop();
    exporting.join(); // the tool's sleep of a minute is cut short
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(result->error, "");
    EXPECT_TRUE(fs::is_empty(dir / "Downloads"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_TRUE(workspace.revealed.empty());

    // Stopped before it began: nothing is made.
    EXPECT_FALSE(ExportService::exportZip(minimalMeeting(), o));
    EXPECT_TRUE(fs::is_empty(dir / "Downloads"));
}

namespace {

// A zip tool that notes it ran (so a test tells a refusal before writing from a failure of zip),
// then does what `then` says: by default the real zip.
fs::path notingZip(const fs::path& folder, const std::string& then = "exec /usr/bin/zip \"$@\"")
{
    const fs::path program = folder / "noting-zip";
    writeFile(program, "#!/bin/sh\ntouch '" + (folder / "zip-ran").string() + "'\n" + then + "\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// The entries of a folder as a find(1) run there lists them: "<type and mode as ls shows them>|<path>",
// one a line; the links' targets and the folder go to files beside `log`.
std::string modesListing(const fs::path& log)
{
    return "find . -exec stat -c '%A|%n' {} + > '" + log.string() + "'; find . -type l -exec readlink {} + > '" +
           log.string() + ".links'; pwd > '" + log.string() + ".pwd'";
}

} // namespace

// The documents are staged in the program's own cache folder, in a folder of the export's own that
// only the user may enter, each file readable by the user alone; the tracks are not copied there but
// linked, and zip reads them where they lie. Afterwards nothing of the staging is left.
TEST_F(ZipFixture, StagingIsPrivateInTheProgramsCacheAndTheTracksAreReadWhereTheyLie)
{
    testsupport::ScopedEnvironment environment;
    environment.set("XDG_CACHE_HOME", (dir / "cache").string());
    const fs::path log = dir / "staged";
    ExportService::ZipOptions o = options(notingZip(dir.path(), modesListing(log) + "\nexec /usr/bin/zip \"$@\""));
    o.stagingFolder.clear();
    Meeting m = minimalMeeting();
    writeFile(dir / "mic.wav", "RIFFmic-" + std::string(5000, 'm'));
    writeFile(dir / "system.wav", "RIFFsystem");
    m.micAudioPath = (dir / "mic.wav").string();
    m.systemAudioPath = (dir / "system.wav").string();
    const auto result = ExportService::exportZip(m, o);
    ASSERT_TRUE(result) << result.error;

    const fs::path root = dir / "cache" / "Parlora" / "export";
    EXPECT_EQ(ExportService::defaultStagingFolder(), root);
    const std::string staged = lines(readFile(log.string() + ".pwd")).at(0);
    EXPECT_TRUE(staged.starts_with((root / ("zip-" + std::to_string(::getpid()) + "-")).string())) << staged;
    const std::string name = "T_2026-03-03T13-05-00Z";
    // The lock the export holds while it runs, private like the rest.
    std::vector<std::string> expected = {"drwx------|.",
                                         "-rw-------|./.parlora-lock",
                                         "drwx------|./" + name,
                                         "drwx------|./" + name + "/audio",
                                         "-rw-------|./" + name + "/" + name + ".md",
                                         "-rw-------|./" + name + "/meeting.json",
                                         "-rw-------|./" + name + "/transcript.txt",
                                         "lrwxrwxrwx|./" + name + "/audio/mic.wav",
                                         "lrwxrwxrwx|./" + name + "/audio/system.wav"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines(readFile(log)), expected);
    EXPECT_EQ(lines(readFile(log.string() + ".links")),
              (std::vector<std::string>{(dir / "mic.wav").string(), (dir / "system.wav").string()}));
    for (const fs::path& folder : {dir / "cache" / "Parlora", root})
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    EXPECT_EQ(entry(*result.file, name + "/audio/mic.wav"), readFile(dir / "mic.wav"));
    EXPECT_EQ(entry(*result.file, name + "/audio/system.wav"), "RIFFsystem");
    EXPECT_TRUE(fs::is_empty(root));
}

namespace {

std::uint32_t le32At(const std::string& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | std::uint8_t(bytes.at(at + std::size_t(i)));
    return v;
}

void setLe32At(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + std::size_t(i)] = char(value >> (8 * i) & 0xFF);
}

} // namespace

// A track's header may lag behind its samples: a recording cut off before its header's update, or
// one still going on, whose writer appends past what the header says while zip reads. The archive's
// WAV files state exactly what they hold, and hold nothing past their RIFF size; the live file is
// not touched.
TEST_F(ZipFixture, TheArchivesWavFilesStateTheFramesTheyHold)
{
    constexpr std::uint32_t rate = 16000;
    std::vector<std::int16_t> samples(rate * 3);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(int(i % 50000) - 25000);
    const std::string whole = testsupport::wavBytes(rate, 1, samples.data(), samples.size());
    const std::size_t held = samples.size() * 2;
    const std::string list("LIST\x04\0\0\0INFO", 12);
    struct Case {
        const char* name;
        std::optional<std::uint32_t> statedData; // none: right
        std::string tail;                        // after the samples
        std::size_t exportedData;                // the exported data size
        std::string exportedTail;
    } cases[] = {
        {"a header from 1 s into the 3 s the file holds", rate * 2, "", held, ""},
        {"a header from 2 s in, the writer 3,916 bytes further, a sample torn", rate * 4, std::string(3917, '\x11'),
         held + 3916, ""},
        {"sizes 0", 0, "", held, ""},
        {"a whole file with a tag list after its samples", std::nullopt, list, held, list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string live = whole + c.tail;
        setLe32At(live, 4, std::uint32_t(36 + held + (c.exportedTail.size())));
        if (c.statedData) {
            setLe32At(live, 4, 36 + *c.statedData);
            setLe32At(live, 40, *c.statedData);
        }
        const fs::path track = dir / "mic.wav";
        writeFile(track, live);
        Meeting m = minimalMeeting();
        m.micAudioPath = track.string();
        const auto result = ExportService::exportZip(m, options());
        ASSERT_TRUE(result) << result.error;
        const std::string exported = entry(*result.file, "T_2026-03-03T13-05-00Z/audio/mic.wav");
        ASSERT_GE(exported.size(), 44u);
        EXPECT_EQ(le32At(exported, 4) + 8u, exported.size()) << "bytes past the RIFF size, or a RIFF size past the file";
        EXPECT_EQ(le32At(exported, 40), c.exportedData) << "the data size states what the file holds";
        EXPECT_TRUE(exported.substr(44, c.exportedData) == live.substr(44, c.exportedData)) << "samples differ";
        EXPECT_EQ(exported.substr(44 + c.exportedData), c.exportedTail);
        EXPECT_EQ(readFile(track), live) << "the live file is left as it is";
        fs::remove(*result.file);
    }
}

// All or a named failure: a track that is there but cannot be read, or a document that does not fit
// on the staging disk, fails the export in German, naming it; zip never runs and nothing is left,
// neither in the downloads folder nor in the staging folder.
TEST_F(ZipFixture, APieceThatCannotBeReadOrStagedWholeFailsNamingIt)
{
    testsupport::SmallDisk smallStaging(dir / "klein", 64 * 1024);
    if (!smallStaging.available())
        SKIP_UNLESS_CI("no small disk: " << smallStaging.reason());
    fs::create_directories(dir / "ordner.wav");
    writeFile(dir / "gesperrt.wav", "RIFFgeheim");
    fs::permissions(dir / "gesperrt.wav", fs::perms::none);
    Meeting talkative = minimalMeeting();
    talkative.transcript = Transcript{{}, "de"};
    for (int i = 0; i < 2000; ++i) // about 200 KB of transcript, in the Markdown document first
        talkative.transcript->segments.push_back(TranscriptSegment{Uuid::random(), std::string(80, 'w'), double(i),
                                                                   double(i) + 1, "You", AudioSource::microphone});
    const auto unreadable = [&](const fs::path& track, const std::string& why) {
        return "Das ZIP-Archiv wurde nicht erstellt: Die Aufnahme „audio/mic.wav“ („" + track.string() +
               "“) lässt sich nicht lesen (" + why + "). Prüfe die Datei und exportiere noch einmal.";
    };
    struct Case {
        std::string label;
        Meeting meeting;
        fs::path staging;
        std::string expected;
    };
    Meeting folderTrack = minimalMeeting();
    folderTrack.micAudioPath = (dir / "ordner.wav").string();
    Meeting lockedTrack = minimalMeeting();
    lockedTrack.micAudioPath = (dir / "gesperrt.wav").string();
    const Case cases[] = {
        {"a folder where the track should be", folderTrack, dir / "tmp", unreadable(dir / "ordner.wav", "sie ist keine Datei")},
        {"a track the user may not read", lockedTrack, dir / "tmp", unreadable(dir / "gesperrt.wav", "Parlora darf sie nicht lesen")},
        {"a staging disk that fills", talkative, dir / "klein",
         "Das ZIP-Archiv wurde nicht erstellt: „T_2026-03-03T13-05-00Z.md“ ließ sich nicht vollständig im Ordner „" +
             (dir / "klein").string() +
             "“ ablegen, in dem Parlora das Archiv zusammenstellt. Der Speicher dort ist voll. Schaffe Platz und "
             "exportiere noch einmal."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(dir / "zip-ran");
        ExportService::ZipOptions o = options(notingZip(dir.path()));
        o.stagingFolder = c.staging;
        testsupport::NoReadOverride asAUser; // root reads any file; the user does not
        const auto result = ExportService::exportZip(c.meeting, o);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error, c.expected);
        EXPECT_FALSE(fs::exists(dir / "zip-ran"));
        EXPECT_TRUE(namesIn(dir / "Downloads").empty());
        EXPECT_TRUE(fs::is_empty(c.staging));
    }
    EXPECT_TRUE(workspace.revealed.empty());
}

// Check first: a downloads folder with less room than the pieces take, or one that only allows
// appending (where the finished archive could not take its name), is refused before anything is
// written there, with its own advice. A disk that fills while zip writes: a German failure, and the
// part written is removed. Never a success.
TEST_F(ZipFixture, ADownloadsFolderThatCannotTakeTheArchiveIsRefusedOrCleanedUp)
{
    // Noise does not shrink in the archive: the room it needs there is known.
    const auto noise = [](std::size_t bytes) {
        std::string text(bytes, '\0');
        std::uint32_t state = 12345;
        for (char& c : text) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        return text;
    };
    writeFile(dir / "mic.wav", noise(2'500'000));
    Meeting m = minimalMeeting();
    m.micAudioPath = (dir / "mic.wav").string();
    const std::string archive = (dir / "Downloads" / "T_2026-03-03T13-05-00Z.zip").string();
    const std::string fullStart = "Speicher voll: „" + archive +
                                  "“ wurde nicht gespeichert. Das ZIP-Archiv kommt immer in den Downloads-Ordner und "
                                  "braucht dort etwa 3 MB, frei sind ";
    const std::string fullEnd = ". Schaffe dort Platz und exportiere noch einmal.";
    {
        SCOPED_TRACE("too little room, known before");
        testsupport::SmallDisk small(dir / "Downloads", 1024 * 1024);
        if (!small.available())
            SKIP_UNLESS_CI("no small disk: " << small.reason());
        const auto result = ExportService::exportZip(m, options(notingZip(dir.path())));
        EXPECT_FALSE(result);
        EXPECT_TRUE(result.error.starts_with(fullStart) && result.error.ends_with(fullEnd)) << result.error;
        EXPECT_FALSE(fs::exists(dir / "zip-ran")) << "zip wrote before the room was compared";
        EXPECT_TRUE(namesIn(dir / "Downloads").empty());
    }
    {
        SCOPED_TRACE("a disk that fills while zip writes");
        testsupport::SmallDisk small(dir / "Downloads", 4 * 1024 * 1024);
        if (!small.available())
            SKIP_UNLESS_CI("no small disk: " << small.reason());
        const fs::path filler = dir / "Downloads" / "füllung";
        const auto result =
            ExportService::exportZip(m, options(notingZip(dir.path(), "cat /dev/zero > '" + filler.string() +
                                                                   "' 2>/dev/null\nexec /usr/bin/zip \"$@\"")));
        EXPECT_FALSE(result);
        EXPECT_TRUE(fs::exists(dir / "zip-ran"));
        EXPECT_EQ(result.error, fullStart + "0 Byte" + fullEnd);
        EXPECT_EQ(namesIn(dir / "Downloads"), std::vector<std::string>{"füllung"});
    }
    fs::remove(dir / "zip-ran");
    {
        SCOPED_TRACE("a folder that only allows appending");
        testsupport::AppendOnlyFolder appendOnly(dir / "Downloads");
        if (!appendOnly.available())
            SKIP_UNLESS_CI("no folder that only allows appending: " << appendOnly.reason());
        const auto result = ExportService::exportZip(m, options(notingZip(dir.path())));
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error, "„" + archive + "“ wurde nicht gespeichert: Im Downloads-Ordner „" +
                                    (dir / "Downloads").string() +
                                    "“ darf nichts umbenannt oder ersetzt werden (nur Anhängen erlaubt), und das "
                                    "ZIP-Archiv bekommt seinen Namen erst, wenn es vollständig ist. Erlaube dort wieder "
                                    "mehr als Anhängen (chattr -a) oder lege den Downloads-Ordner woanders hin "
                                    "(XDG_DOWNLOAD_DIR in user-dirs.dirs).");
        EXPECT_EQ(result.error.find("Schreibrecht"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "zip-ran"));
        EXPECT_TRUE(namesIn(dir / "Downloads").empty());
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_TRUE(workspace.revealed.empty());
}

// An export ended while it stages the documents or while zip writes: by the program's quit (the stop),
// or with the process by SIGTERM or SIGKILL, which leave no time to tidy up. The zip tool ends with
// the program, so nothing writes afterwards; once the program starts again (the leftover sweep),
// neither a staging folder nor a part of an archive is left.
TEST_F(ZipFixture, AnExportEndedWhileStagingOrZippingLeavesNothingOnceTheProgramStartsAgain)
{
    const fs::path pidFile = dir / "zip.pid";
    const fs::path slowZip = dir / "slow-zip";
    writeFile(slowZip, "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nprintf 'PK\\003\\004halb'\nexec sleep 60\n");
    fs::permissions(slowZip, fs::perms::owner_all);
    // Enough transcript that staging takes a moment the test can catch.
    Meeting m = minimalMeeting();
    m.transcript = Transcript{{}, "de"};
    for (int i = 0; i < 40000; ++i)
        m.transcript->segments.push_back(TranscriptSegment{Uuid::random(), std::string(200, 'w'), double(i),
                                                           double(i) + 1, "You", AudioSource::microphone});
    writeFile(dir / "mic.wav", "RIFFmic");
    m.micAudioPath = (dir / "mic.wav").string();
    const fs::path staging = dir / "tmp";
    const auto stagingStarted = [&] { return !fs::is_empty(staging); };
    const auto zipWrites = [&] {
        for (const std::string& name : namesIn(dir / "Downloads")) {
            std::error_code error;
            if (name.starts_with(".") && fs::file_size(dir / "Downloads" / name, error) > 0)
                return true;
        }
        return false;
    };

    enum class Ending { quit, terminate, kill };
    for (const bool whileStaging : {true, false}) {
        for (const Ending ending : {Ending::quit, Ending::terminate, Ending::kill}) {
            SCOPED_TRACE(std::string(whileStaging ? "while staging, " : "while zip writes, ") +
                         (ending == Ending::quit ? "quit" : ending == Ending::terminate ? "SIGTERM" : "SIGKILL"));
            bool caught = false;
            // The staging is quick: tried again where the end came only once zip had started.
            for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
                fs::remove(pidFile);
                ExportService::ZipOptions o = options(slowZip);
                const auto reached = [&] { return whileStaging ? stagingStarted() : zipWrites(); };
                if (ending == Ending::quit) {
                    std::stop_source stop;
                    o.stop = stop.get_token();
                    std::optional<ExportService::Result> result;
                    std::thread exporting([&] { result = ExportService::makeZipBundle(m, o); });
                    const bool seen = testsupport::waitFor(reached, std::chrono::seconds(60));
                    stop.request_stop();
                    exporting.join();
                    ASSERT_TRUE(seen);
                    caught = !whileStaging || !fs::exists(pidFile);
                    ASSERT_TRUE(result);
                    EXPECT_FALSE(*result);
                    EXPECT_EQ(result->error, "");
                } else {
                    const pid_t child = ::fork();
                    if (child == 0) {
                        ExportService::makeZipBundle(m, o);
                        ::_exit(0);
                    }
                    ASSERT_GT(child, 0);
                    const bool seen = testsupport::waitFor(reached, std::chrono::seconds(60));
                    ::kill(child, SIGSTOP);
                    caught = !whileStaging || !fs::exists(pidFile);
                    ::kill(child, ending == Ending::kill ? SIGKILL : SIGTERM);
                    ::kill(child, SIGCONT);
                    int status = 0;
                    ::waitpid(child, &status, 0);
                    ASSERT_TRUE(seen);
                    EXPECT_TRUE(WIFSIGNALED(status));
                }
                if (fs::exists(pidFile)) {
                    const pid_t zip = std::stoi(readFile(pidFile));
                    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(zip); }, std::chrono::seconds(20)))
                        << "the zip tool outlived the export";
                }
                ExportService::removeLeftovers(o); // the program's next start
                EXPECT_TRUE(namesIn(staging).empty());
                EXPECT_TRUE(namesIn(dir / "Downloads").empty());
            }
            EXPECT_TRUE(caught);
        }
    }
}

// Every failure is told in German to its end: the cause of a track gone while zip read it, or of a
// staging place that is a file, is said in German and no failure text carries the system's own
// (English) words, whatever the error.
TEST_F(ZipFixture, FailuresSayTheirCauseInGermanWithoutTheSystemsWords)
{
    // A track that goes while zip reads it: zip reports a file it could not read.
    writeFile(dir / "mic.wav", "RIFFmic");
    Meeting m = minimalMeeting();
    m.micAudioPath = (dir / "mic.wav").string();
    auto result = ExportService::exportZip(
        m, options(notingZip(dir.path(), "rm -f '" + (dir / "mic.wav").string() + "'\nexit 18")));
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "Das ZIP-Archiv wurde nicht erstellt: Die Aufnahme „audio/mic.wav“ („" +
                                (dir / "mic.wav").string() +
                                "“) lässt sich nicht lesen (sie ist während des Exports verschwunden). Prüfe die Datei "
                                "und exportiere noch einmal.");

    // The program's cache folder, where it stages, is a file.
    testsupport::ScopedEnvironment environment;
    environment.set("XDG_CACHE_HOME", (dir / "cache").string());
    writeFile(dir / "cache" / "Parlora", "kein Ordner");
    ExportService::ZipOptions o = options();
    o.stagingFolder.clear();
    result = ExportService::exportZip(minimalMeeting(), o);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "Das ZIP-Archiv wurde nicht erstellt: Im Ordner „" +
                                (dir / "cache" / "Parlora" / "export").string() +
                                "“, in dem Parlora das Archiv zusammenstellt, ließ sich nichts anlegen. Dort oder auf "
                                "dem Weg dorthin liegt eine Datei, wo ein Ordner sein müsste. Verschiebe sie und "
                                "exportiere noch einmal.");
    EXPECT_TRUE(namesIn(dir / "Downloads").empty());

    // The unfinished archive goes while zip writes it (another program tidies the downloads folder):
    // the folder is there, the archive is not.
    o = options(notingZip(dir.path(), "rm -f '" + (dir / "Downloads").string() + "'/.T_*\nexit 0"));
    result = ExportService::exportZip(minimalMeeting(), o);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "„" + (dir / "Downloads" / "T_2026-03-03T13-05-00Z.zip").string() +
                                "“ wurde nicht gespeichert: Das unfertige ZIP-Archiv im Downloads-Ordner „" +
                                (dir / "Downloads").string() + "“ wurde entfernt, während es entstand. Exportiere "
                                "noch einmal.");
    EXPECT_TRUE(namesIn(dir / "Downloads").empty());

    // Every error number, in every text: none carries the system's description of it.
    const fs::path archive = dir / "Downloads" / "T.zip";
    for (int error = 1; error < 134; ++error) {
        const std::string system = std::strerror(error);
        const std::string texts[] = {zipexport::zipFailureText(archive, error, 1000),
                                     zipexport::stagingFailureText({}, dir / "tmp", error),
                                     zipexport::stagingFailureText("summary.md", dir / "tmp", error),
                                     zipexport::trackFailureText("audio/mic.wav", dir / "mic.wav", error)};
        for (const std::string& text : texts)
            EXPECT_EQ(text.find(system), std::string::npos) << error << ": " << text;
    }
}

namespace {

// Starts `argv` (a program found on the path): its process id, or -1.
pid_t spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> words;
    for (const std::string& word : argv)
        words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(words[0], words.data());
        ::_exit(127);
    }
    return child;
}

// Waits for the process started by spawn(): its exit status, or -1 when it did not exit.
int exitStatus(pid_t child)
{
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// How this machine starts a program in a process namespace of its own in which the program gets the
// process id it is given (through ns_last_pid): the command's first words; none when it cannot.
std::optional<std::vector<std::string>> namespaceLauncher()
{
    const std::vector<std::vector<std::string>> ways = {
        {"unshare", "--pid", "--fork", "--kill-child"},
        {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child"}};
    for (const auto& way : ways) {
        std::vector<std::string> probe = way;
        probe.insert(probe.end(), {"/bin/sh", "-c", "echo 299 > /proc/sys/kernel/ns_last_pid && sh -c 'test $$ = 300'"});
        if (exitStatus(spawn(probe)) == 0)
            return way;
    }
    return std::nullopt;
}

// A process id that no process has here.
pid_t unusedProcessID()
{
    for (pid_t pid = 32000; pid > 300; --pid)
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return pid;
    return -1;
}

// A process id that a live process other than this one has here.
pid_t usedProcessID()
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && name.size() < 6) {
            const pid_t pid = std::stoi(name);
            if (pid > 1 && pid != ::getpid() && pid < 32000)
                return pid;
        }
    }
    return -1;
}

// Ends a process started by spawn() however the test ends, so that none is left behind.
struct EndsProcess {
    pid_t pid = -1;
    ~EndsProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            exitStatus(pid);
        }
    }
};

} // namespace

// A sweep takes a staging folder or a hidden part of an archive when no writer holds it, and never
// one a writer holds, whichever process id its name carries: an id that no process has here may be
// a live writer's in another process namespace or on another machine, and an id that a process has
// here may be a dead writer's from there. Only this process's own work it leaves to itself.
TEST_F(ZipFixture, ALeftoverGoesWhenNoWriterHoldsItWhateverProcessIdItsNameCarries)
{
    struct Case {
        std::string what;
        pid_t writer;
        bool held;
        bool old; // from before this process started
        bool removed;
    };
    const Case cases[] = {
        {"a writer that ended", testsupport::endedProcessID(), false, false, true},
        {"an id a live process has here, held by no one", usedProcessID(), false, false, true},
        {"an id no process has here, held by a writer", testsupport::endedProcessID(), true, false, false},
        {"an id a live process has here, held by a writer", usedProcessID(), true, false, false},
        {"this process's id, from before it started", ::getpid(), false, true, true},
        {"this process's own, at work", ::getpid(), false, false, false},
    };
    const fs::path staging = dir / "tmp";
    const fs::path downloads = dir / "Downloads";
    fs::create_directories(downloads);
    std::vector<int> locks;
    std::vector<std::pair<fs::path, fs::path>> left; // each case's staging folder and part of an archive
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ASSERT_GT(c.writer, 1) << c.what;
        const std::string id = std::to_string(c.writer);
        const fs::path folder = staging / ("zip-" + id + "-" + Uuid::random().uuidString());
        const fs::path partial = downloads / (".T_2026-03-03T13-05-00Z.zip.parlora-tmp-" + id + "-Fall0" + std::to_string(i));
        fs::create_directories(folder / "T_2026-03-03T13-05-00Z");
        writeFile(folder / "T_2026-03-03T13-05-00Z" / "transcript.txt", "geheim");
        writeFile(partial, "PK halb");
        if (c.held) // as a writer holds them: the folder through its lock file, the part itself
            for (const fs::path& held : {folder / ".parlora-lock", partial}) {
                locks.push_back(::open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0) << std::strerror(errno);
            }
        if (c.old)
            for (const fs::path& entry : {partial, folder})
                fs::last_write_time(entry, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        left.emplace_back(folder, partial);
    }

    ExportService::removeLeftovers(options());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(fs::exists(left[i].first), !cases[i].removed) << cases[i].what;
        EXPECT_EQ(fs::exists(left[i].second), !cases[i].removed) << cases[i].what;
    }
    // The writers end: what they held goes at the next start.
    for (const int lock : locks)
        ::close(lock);
    ExportService::removeLeftovers(options());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const bool own = cases[i].writer == ::getpid() && !cases[i].old;
        EXPECT_EQ(fs::exists(left[i].first), own) << cases[i].what;
        EXPECT_EQ(fs::exists(left[i].second), own) << cases[i].what;
    }
}

// A copy of the program in another process namespace (a sandboxed install sharing the home) exports
// while this one starts: the sweep here leaves its staging folder and its part of an archive alone,
// though no process here has the id their names carry, and its archive comes out whole. Killed with
// its namespace, what it left goes at the next start, though a live process here has its id.
TEST_F(ZipFixture, AnExportInAnotherProcessNamespaceKeepsWhatItHoldsFromTheSweep)
{
    const std::optional<std::vector<std::string>> launcher = namespaceLauncher();
    if (!launcher)
        SKIP_UNLESS_CI("no process namespace with a chosen process id can be made here (unshare --pid --fork, "
                       "nor in a user namespace); the sweep's table shows writers whose id it cannot see");
    const fs::path writer = fs::read_symlink("/proc/self/exe").parent_path() / "zip_export_writer";
    const fs::path gate = dir / "gate";
    const fs::path started = dir / "zip-started";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
    // Says that it runs, then waits until the test lets it go on.
    const fs::path heldZip = dir / "held-zip";
    writeFile(heldZip, "#!/bin/sh\ntouch '" + started.string() + "'\nread line < '" + gate.string() +
                           "'\nexec /usr/bin/zip \"$@\"\n");
    fs::permissions(heldZip, fs::perms::owner_all);
    const fs::path staging = dir / "tmp";
    const fs::path downloads = dir / "Downloads";
    const auto exportIn = [&](pid_t id) {
        std::vector<std::string> command = *launcher;
        command.insert(command.end(), {"/bin/sh", "-c",
                                       "echo $(($1 - 1)) > /proc/sys/kernel/ns_last_pid || exit 3\nshift\n"
                                       "\"$@\" &\nwait $!",
                                       "sh", std::to_string(id), writer.string(), downloads.string(),
                                       staging.string(), heldZip.string()});
        fs::remove(started);
        return spawn(command);
    };
    // The export's staging folder and part of an archive, once zip runs; each named with the writer's id.
    const auto atWork = [&](pid_t id) {
        EXPECT_TRUE(testsupport::waitFor([&] { return fs::exists(started); }, std::chrono::seconds(60)))
            << "the export in the other namespace never reached zip";
        const std::vector<std::string> held = {namesIn(staging).at(0), namesIn(downloads).at(0)};
        EXPECT_TRUE(held[0].starts_with("zip-" + std::to_string(id) + "-")) << held[0];
        EXPECT_NE(held[1].find(".parlora-tmp-" + std::to_string(id) + "-"), std::string::npos) << held[1];
        return held;
    };

    const pid_t unseen = unusedProcessID();
    ASSERT_GT(unseen, 0);
    EndsProcess live{exportIn(unseen)};
    ASSERT_GT(live.pid, 0);
    const std::vector<std::string> held = atWork(unseen);
    EXPECT_EQ(ExportService::removeLeftovers(options()), 0);
    EXPECT_EQ(namesIn(staging), std::vector<std::string>{held[0]});
    EXPECT_EQ(namesIn(downloads), std::vector<std::string>{held[1]});
    int opened = -1; // without waiting: a writer that is gone would hold the test here for good
    EXPECT_TRUE(testsupport::waitFor([&] { return (opened = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                                     std::chrono::seconds(60)));
    EXPECT_EQ(::write(opened, "weiter\n", 7), 7);
    ::close(opened);
    EXPECT_EQ(exitStatus(std::exchange(live.pid, -1)), 0) << "the export in the other namespace failed";
    const std::vector<std::string> archives = namesIn(downloads);
    ASSERT_EQ(archives, std::vector<std::string>{"Aus der Sandbox_2026-03-03T13-05-00Z.zip"});
    EXPECT_EQ(commandOutput("unzip -tq " + quoted(downloads / archives[0]) + " >/dev/null 2>&1 && echo ok"), "ok\n");
    EXPECT_TRUE(namesIn(staging).empty());

    fs::remove(downloads / archives[0]);
    const pid_t seen = usedProcessID();
    ASSERT_GT(seen, 0);
    EndsProcess killed{exportIn(seen)};
    ASSERT_GT(killed.pid, 0);
    atWork(seen);
    ::kill(killed.pid, SIGKILL); // the namespace ends with it, and every process in it
    exitStatus(std::exchange(killed.pid, -1));
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            ExportService::removeLeftovers(options());
            return namesIn(staging).empty() && namesIn(downloads).empty();
        },
        std::chrono::seconds(60)))
        << "left: " << namesIn(staging).size() << " staging folders, " << namesIn(downloads).size() << " files";
}

// The finished archive takes the first free name when it is complete: a file that appeared under the
// name meanwhile (another export of the same meeting) is not replaced.
TEST_F(ZipFixture, TheArchiveNeverReplacesAFileThatTookItsNameMeanwhile)
{
    const fs::path racingZip = dir / "racing-zip";
    const fs::path taken = dir / "Downloads" / "T_2026-03-03T13-05-00Z.zip";
    writeFile(racingZip, "#!/bin/sh\nprintf fremd > '" + taken.string() + "'\nexec /usr/bin/zip \"$@\"\n");
    fs::permissions(racingZip, fs::perms::owner_all);
    const auto result = ExportService::exportZip(minimalMeeting(), options(racingZip));
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.file->filename(), "T_2026-03-03T13-05-00Z-1.zip");
    EXPECT_EQ(readFile(taken), "fremd");
    EXPECT_EQ(commandOutput("unzip -tq " + quoted(*result.file) + " >/dev/null 2>&1 && echo ok"), "ok\n");
    EXPECT_EQ(namesIn(dir / "Downloads"), (std::vector<std::string>{"T_2026-03-03T13-05-00Z-1.zip",
                                                                    "T_2026-03-03T13-05-00Z.zip"}));
}

// The free name is the first for which nothing exists (a dangling link takes its name too); the search
// ends on any other answer and after a bounded number of names, never looping on a name the disk
// cannot hold.
TEST_F(ZipFixture, UniqueNameSkipsTakenFilesAndEndsOnAnyOtherAnswer)
{
    fs::create_directories(dir / "d");
    std::error_code error;
    EXPECT_EQ(ExportService::uniqueFileURL(dir / "d", "a", "zip", error), dir / "d" / "a.zip");
    EXPECT_FALSE(error);
    writeFile(dir / "d" / "a.zip", "");
    fs::create_symlink(dir / "nirgends", dir / "d" / "a-1.zip");
    EXPECT_EQ(ExportService::uniqueFileURL(dir / "d", "a", "zip", error), dir / "d" / "a-2.zip");
    EXPECT_FALSE(error);

    EXPECT_EQ(ExportService::uniqueFileURL(dir / "d", std::string(300, 'n'), "zip", error), fs::path());
    EXPECT_EQ(error, std::errc::filename_too_long);
    EXPECT_EQ(ExportService::uniqueFileURL(dir / "d" / "a.zip", "b", "zip", error), fs::path());
    EXPECT_EQ(error, std::errc::not_a_directory);

    fs::create_directories(dir / "voll");
    writeFile(dir / "voll" / "b.zip", "");
    for (int n = 1; n < ExportService::uniqueNameTries; ++n)
        writeFile(dir / "voll" / ("b-" + std::to_string(n) + ".zip"), "");
    EXPECT_EQ(ExportService::uniqueFileURL(dir / "voll", "b", "zip", error), fs::path());
    EXPECT_EQ(error, std::errc::file_exists);
}

// Titles of 200 to 400 bytes, in letters and in umlauts: the archive's name is cut at a character's
// start so that it, a number for a taken name and its hidden temporary all fit a file name, and the
// date stays whole. The archive's folder carries the same name; a second export takes the next one.
TEST_F(ZipFixture, LongTitlesGiveAnArchiveWhoseNameFits)
{
    const auto umlauts = [](std::size_t bytes) {
        std::string text = bytes % 2 ? "x" : "";
        while (text.size() < bytes)
            text += "ä";
        return text;
    };
    const std::string titles[] = {std::string(200, 'a'), std::string(231, 'b'), std::string(300, 'c'),
                                  std::string(400, 'd'), umlauts(200),         umlauts(232),
                                  umlauts(301),          umlauts(400)};
    const std::string date = "_2026-03-03T13-05-00Z";
    for (const std::string& title : titles) {
        SCOPED_TRACE(std::to_string(title.size()) + " bytes, starting " + title.substr(0, 3));
        fs::remove_all(dir / "Downloads");
        std::vector<fs::path> archives;
        for (int i = 0; i < 2; ++i) {
            const auto result = ExportService::exportZip(minimalMeeting(title), options());
            ASSERT_TRUE(result) << result.error;
            archives.push_back(*result.file);
        }
        const std::string name = archives[0].filename().string();
        ASSERT_TRUE(name.ends_with(date + ".zip")) << name;
        EXPECT_LE(name.size(), 255U);
        const std::string kept = name.substr(0, name.size() - date.size() - 4);
        EXPECT_TRUE(title.starts_with(kept));
        EXPECT_NE(static_cast<unsigned char>(title[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
        // Room for the hidden temporary (its mark and the longest process id) and a number.
        EXPECT_LE(name.size() + 1 + std::string(".parlora-tmp-").size() + 7 + 7 + 4, 255U);
        EXPECT_EQ(archives[1].filename().string(), name.substr(0, name.size() - 4) + "-1.zip");
        const std::string folder = name.substr(0, name.size() - 4);
        std::vector<std::string> expected = {folder + "/", folder + "/" + folder + ".md", folder + "/audio/",
                                             folder + "/meeting.json", folder + "/transcript.txt"};
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(entries(archives[0]) == expected) << "the archive's entries are not the bundle's";
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
}

// Downloads is shared with every other program: files there named like the temporaries of the
// program's earlier writers ("Bericht.pdf.tmp-a1B2c3", ".notizen.txt.tmpAbC123") are others', and
// stay through exports and starts (the leftover sweep). Only a hidden part of an archive with the
// program's mark whose writer has ended goes.
TEST_F(ZipFixture, OtherProgramsFilesNamedLikeTemporariesSurviveExportsAndStarts)
{
    const pid_t ended = testsupport::endedProcessID();
    const std::vector<std::string> others = {"Bericht.pdf.tmp-a1B2c3", "Foto.jpg.tmp-123456", ".notizen.txt.tmpAbC123",
                                             ".x.json.tmpQwErTy"};
    const std::string ours = ".T_2026-03-03T13-05-00Z.zip.parlora-tmp-" + std::to_string(ended) + "-Ab12Cd";
    fs::create_directories(dir / "Downloads");
    for (const std::string& name : others) {
        writeFile(dir / "Downloads" / name, "fremd");
        fs::last_write_time(dir / "Downloads" / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    }
    writeFile(dir / "Downloads" / ours, "PK halb");

    EXPECT_GE(ExportService::removeLeftovers(options()), 1);
    EXPECT_FALSE(fs::exists(dir / "Downloads" / ours));
    ASSERT_TRUE(ExportService::exportZip(minimalMeeting(), options()));
    writeFile(dir / "Downloads" / ours, "PK halb");
    ASSERT_TRUE(ExportService::exportZip(minimalMeeting(), options()));
    std::vector<std::string> expected = others;
    expected.push_back("T_2026-03-03T13-05-00Z-1.zip");
    expected.push_back("T_2026-03-03T13-05-00Z.zip");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(dir / "Downloads"), expected);
    for (const std::string& name : others)
        EXPECT_EQ(readFile(dir / "Downloads" / name), "fremd");
}

TEST(MailDraftTest, MailtoUrlDecodesBackToSubjectAndBody)
{
    Meeting m = fullMeeting();
    m.participants.push_back(Participant{Uuid::random(), "Ben Vogel", "Speaker B"});
    m.participants.push_back(Participant{Uuid::random(), "cleo+team@example.org", "You"});
    m.title = "Q&A = 100% ok?";
    RecordingWorkspace workspace;
    ASSERT_TRUE(ExportService::openMailDraft(m, workspace));
    ASSERT_EQ(workspace.urls.size(), 1U);

    const QUrl url(QString::fromStdString(workspace.urls[0]), QUrl::StrictMode);
    ASSERT_TRUE(url.isValid()) << workspace.urls[0];
    EXPECT_EQ(url.scheme(), "mailto");
    EXPECT_EQ(url.path(QUrl::FullyDecoded).toStdString(), "anna@example.com,cleo+team@example.org");
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded).toStdString(),
              "Protokoll: Q&A = 100% ok? vom Dienstag, 3. März 2026");
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded).toStdString(), ExportService::composeMailDraft(m));
    EXPECT_EQ(query.queryItems().size(), 2);

    EXPECT_TRUE(ExportService::mailDraftURL(minimalMeeting()).starts_with("mailto:?subject=Protokoll%3A%20T%20vom%20"));
}
