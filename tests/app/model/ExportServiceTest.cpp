#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include <QLocale>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "app/model/ExportService.h"
#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "platform/log/LogCapture.h"
#include "testing/TempDir.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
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

struct ZipFixture : ::testing::Test {
    testsupport::TempDir dir;
    RecordingWorkspace workspace;
    platform::LogCapture log;

    ExportService::ZipOptions options(const fs::path& program = "/usr/bin/zip")
    {
        ExportService::ZipOptions o;
        o.destinationFolder = dir / "Downloads";
        o.temporaryFolder = dir / "tmp";
        fs::create_directories(o.temporaryFolder);
        o.zipProgram = program;
        o.workspace = &workspace;
        return o;
    }
    std::vector<std::string> entries(const fs::path& archive)
    {
        std::vector<std::string> names;
        const std::string listing = commandOutput("unzip -Z1 " + quoted(archive));
        std::size_t start = 0;
        while (start < listing.size()) {
            const std::size_t end = listing.find('\n', start);
            names.push_back(listing.substr(start, end - start));
            start = end == std::string::npos ? listing.size() : end + 1;
        }
        std::sort(names.begin(), names.end());
        return names;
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

TEST_F(ZipFixture, UniqueNameSkipsTakenFiles)
{
    fs::create_directories(dir / "d");
    EXPECT_EQ(ExportService::uniqueFileURL(dir / "d", "a", "zip"), dir / "d" / "a.zip");
    writeFile(dir / "d" / "a.zip", "");
    writeFile(dir / "d" / "a-1.zip", "");
    EXPECT_EQ(ExportService::uniqueFileURL(dir / "d", "a", "zip"), dir / "d" / "a-2.zip");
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
