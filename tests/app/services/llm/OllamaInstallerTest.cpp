/*
 * Runs the installer against archives packed on the spot and served from a loopback port, so
 * download, unpacking and copying are exercised for real. The fixture points the download address,
 * the install path and the work folder into a temporary directory. A test packs a file tree with
 * tar, puts the bytes into the server's body, runs the installer and checks the final phase, the
 * installed files and what is left behind. The remaining tests cover the error wording shown to
 * the user, the checks on links, the thread that receives signals and the rule for download
 * addresses.
 */
#include "app/services/llm/OllamaInstaller.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <functional>
#include <map>
#include <thread>

#include "app/services/llm/ToolRun.h"
#include "platform/net/NetError.h"
#include "testing/TempDir.h"

namespace parlora {
namespace {

namespace fs = std::filesystem;
using Kind = OllamaInstaller::Phase::Kind;

// Serves one archive (or a status) on 127.0.0.1 and counts the requests.
class ArchiveServer {
public:
    ArchiveServer() {
        // The handler reads body and status at the time of each request, so a test can change both
        // between two installs. They are not locked and must not be changed while a download runs.
        server_.Get("/download/ollama-linux-amd64.tgz", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.status = status;
            res.set_content(body, "application/gzip");
        });
        // Binding to any free port lets several test runs work side by side. On failure the port
        // is not positive, no thread is started and ok() returns false.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ > 0) {
            // Listening blocks, so it gets its own thread. The constructor then waits until the
            // server runs, so that neither a request nor the destructor's stop() comes too early.
            thread_ = std::thread([this] { server_.listen_after_bind(); });
            while (!server_.is_running()) std::this_thread::yield();
        }
    }
    ~ArchiveServer() {
        // stop() makes the listening call return, which the join needs. Destroying a thread that
        // is still joinable would end the program.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return port_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/download/ollama-linux-amd64.tgz"; }

    std::string body;
    int status = 200;
    // Atomic, because the server's threads count while the test thread reads.
    std::atomic<int> requests{0};

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

class OllamaInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without
        // a server.
        if (!server_.ok()) FAIL() << "cannot bind a loopback port for the archive server";
        // Has to exist before workFolders() walks it; a directory_iterator throws on a missing
        // folder.
        fs::create_directories(dir_ / "tmp");
        options_.downloadURL = server_.url();
        // The folders above the binary are not created here, so the installer has to make them
        // itself.
        options_.installPath = dir_ / "data" / "Parlora" / "bin" / "ollama";
        options_.temporaryFolder = dir_ / "tmp";
    }
    // Packs files (path -> (contents, mode)) into the served archive.
    void serveArchive(const std::map<std::string, std::pair<std::string, int>>& files) {
        testsupport::TempDir tree;
        for (const auto& [path, file] : files) {
            fs::create_directories((tree / path).parent_path());
            testsupport::writeFile(tree / path, file.first);
            // tar stores the mode, and the executable bit decides whether the installer accepts a
            // file as the binary.
            chmod((tree / path).c_str(), file.second);
        }
        // Packs from inside the tree with ".", so the entries have relative paths and nothing of
        // the temporary folder's own path.
        auto tar = ToolRun::run("/usr/bin/tar", {"-czf", (dir_ / "a.tgz").string(), "-C", tree.path().string(), "."});
        ASSERT_EQ(tar.exitStatus, 0) << tar.standardError;
        server_.body = testsupport::readFile(dir_ / "a.tgz");
    }
    // Runs one install to its end on this thread. Each call makes a new installer, so whether
    // Ollama counts as installed can only come from the disk. If seen is given, it receives a copy
    // of the phase at each signal.
    OllamaInstaller::Phase install(std::vector<OllamaInstaller::Phase>* seen = nullptr) {
        OllamaInstaller installer(options_);
        QObject::connect(&installer, &OllamaInstaller::phaseChanged, [&] {
            if (seen) seen->push_back(installer.phase());
        });
        installer.installIfNeeded();
        return installer.phase();
    }
    std::vector<fs::path> workFolders() {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir_ / "tmp")) out.push_back(e.path());
        return out;
    }

    ArchiveServer server_;
    testsupport::TempDir dir_;
    OllamaInstaller::Options options_;
};

TEST_F(OllamaInstallerTest, InstallsTheBinaryWithItsLibraries) {
    serveArchive({{"bin/ollama", {"#!/bin/sh\necho server\n", 0755}},
                  {"lib/ollama/libggml-cpu.so", {"lib", 0644}},
                  {"ollama-readme", {"text", 0644}}});
    std::vector<OllamaInstaller::Phase> seen;
    auto phase = install(&seen);
    ASSERT_EQ(phase.kind, Kind::finished) << phase.message;
    EXPECT_EQ(testsupport::readFile(options_.installPath), "#!/bin/sh\necho server\n");
    EXPECT_EQ(fs::status(options_.installPath).permissions() & fs::perms::all, fs::perms(0755));
    // The libraries go to lib/ollama next to the bin folder, the same layout as in the archive.
    EXPECT_EQ(testsupport::readFile(dir_ / "data" / "Parlora" / "lib" / "ollama" / "libggml-cpu.so"), "lib");
    EXPECT_TRUE(workFolders().empty()) << "the work folder is removed";
    // Guards the access to the second-to-last element below.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), OllamaInstaller::Phase::downloading(0.0));
    // The last phase is finished, so extracting has to come right before it.
    EXPECT_EQ(seen[seen.size() - 2].kind, Kind::extracting);
    EXPECT_NE(std::find(seen.begin(), seen.end(), OllamaInstaller::Phase::downloading(1.0)), seen.end());

    // Installed and executable: no download the next time.
    EXPECT_EQ(install().kind, Kind::finished);
    EXPECT_EQ(server_.requests, 1);
}

TEST_F(OllamaInstallerTest, ANonExecutableLeftoverIsReplaced) {
    fs::create_directories(options_.installPath.parent_path());
    // An existing file without the executable bit does not count as installed, so the download
    // still happens.
    testsupport::writeFile(options_.installPath, "old");
    // The binary is found by its name and executable bit at any depth: bin/ollama lacks the bit
    // and is passed over for the deeper one.
    serveArchive({{"deep/down/ollama", {"new", 0755}}, {"bin/ollama", {"not executable", 0644}}});
    auto phase = install();
    ASSERT_EQ(phase.kind, Kind::finished) << phase.message;
    EXPECT_EQ(testsupport::readFile(options_.installPath), "new");
}

TEST_F(OllamaInstallerTest, Failures) {
    // Each row causes one failure and gives both texts for it: the technical message, compared by
    // its start, and the reason, compared in full. An empty url means the archive server's own
    // address.
    struct Case {
        const char* name;
        int status;
        std::map<std::string, std::pair<std::string, int>> files;
        std::string corruptBody;
        std::string url;
        std::string messageStart;
        std::string reason; // what the screen says
    } cases[] = {
        {"not found", 404, {}, "", "", "Download fehlgeschlagen (HTTP 404)",
         "Der Download-Server hat das Archiv nicht geliefert (HTTP 404)."},
        {"no executable ollama", 200, {{"bin/ollama", {"x", 0644}}, {"ollama.txt", {"x", 0755}}}, "", "",
         "ollama binary not found in download", "Im heruntergeladenen Archiv fehlt das Programm „ollama“."},
        {"corrupt archive", 200, {}, "this is not gzip", "", "/usr/bin/tar failed: ",
         "Das heruntergeladene Archiv ließ sich nicht entpacken."},
        {"plain HTTP to another host", 200, {}, "", "http://example.com/ollama.tgz",
         "Download-Adresse nicht erlaubt: http://example.com/ollama.tgz",
         "Die Download-Adresse ist nicht erlaubt (nur HTTPS)."},
        // The library's own words stay in the message; the screen gets German ones.
        {"nothing listens", 200, {}, "", "http://127.0.0.1:1/download/ollama-linux-amd64.tgz", "",
         "Keine Verbindung zum Download-Server — bist du online?"},
    };
    for (const auto& c : cases) {
        // Clears leftovers, so that one failing row does not make the following ones fail too.
        for (auto& w : workFolders()) fs::remove_all(w);
        server_.status = c.status;
        // A row with neither files nor a corrupt body keeps the body of the row before. That does
        // no harm, since those rows fail by their status or address.
        if (!c.files.empty()) serveArchive(c.files);
        if (!c.corruptBody.empty()) server_.body = c.corruptBody;
        options_.downloadURL = c.url.empty() ? server_.url() : c.url;
        auto phase = install();
        EXPECT_EQ(phase.kind, Kind::failed) << c.name;
        // rfind with position 0 tests for a prefix. An empty messageStart matches any message,
        // which is why the next check asks that there is one.
        EXPECT_EQ(phase.message.rfind(c.messageStart, 0), 0u) << c.name << ": " << phase.message;
        EXPECT_FALSE(phase.message.empty()) << c.name;
        EXPECT_EQ(phase.reason, c.reason) << c.name << ": " << phase.message;
        EXPECT_TRUE(workFolders().empty()) << c.name << ": a failed install removes its work folder";
        EXPECT_FALSE(fs::exists(options_.installPath)) << c.name;
    }
}

// Causes the archive server cannot produce: a full disk, a closed folder, a server gone silent.
TEST(OllamaInstallerReasonTest, EveryCauseHasGermanWords) {
    // Builds the error a failed copy would throw. Only the code differs between the rows, so the
    // reason has to be chosen by the code: a full disk and missing rights have their own words,
    // and the I/O error gets the general text about copying.
    const auto files = [](std::errc code) {
        return fs::filesystem_error("copy", "/x", std::make_error_code(code));
    };
    struct Case {
        std::function<void()> raise;
        std::string reason;
    } cases[] = {
        {[&] { throw files(std::errc::no_space_on_device); }, "Zu wenig freier Speicherplatz."},
        {[&] { throw files(std::errc::permission_denied); }, "Keine Schreibrechte im Programmordner von Parlora."},
        {[&] { throw files(std::errc::io_error); }, "Ollama ließ sich nicht in den Programmordner von Parlora kopieren."},
        {[] { throw platform::NetError(platform::NetError::Kind::timeout, "Timeout was reached"); },
         "Der Download-Server antwortet nicht."},
        {[] { throw platform::NetError(platform::NetError::Kind::transport, "Connection reset"); },
         "Der Download ist abgebrochen."},
        {[] { throw std::runtime_error("something else"); }, "Die Installation ist fehlgeschlagen."},
    };
    for (const Case& c : cases) {
        try {
            // Thrown and caught by reference, so reasonFor() receives the real type behind
            // std::exception and can tell file, network and other errors apart.
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(OllamaInstaller::reasonFor(e), c.reason) << e.what();
        }
    }
}

// A library copy that fails leaves no binary behind: the binary is what counts as installed, and a
// server without its libraries would count as finished for good.
TEST_F(OllamaInstallerTest, AFailedInstallLeavesNothingThatCountsAsInstalled) {
    // Built by hand, because serveArchive() can only pack regular files and this tree needs a
    // FIFO.
    testsupport::TempDir tree;
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "lib" / "ollama");
    testsupport::writeFile(tree / "bin" / "ollama", "#!/bin/sh\n");
    chmod((tree / "bin" / "ollama").c_str(), 0755);
    testsupport::writeFile(tree / "lib" / "ollama" / "libggml-base.so", "lib");
    ASSERT_EQ(mkfifo((tree / "lib" / "ollama" / "pipe").c_str(), 0644), 0); // no library copies a FIFO
    auto tar = ToolRun::run("/usr/bin/tar", {"-czf", (dir_ / "a.tgz").string(), "-C", tree.path().string(), "."});
    ASSERT_EQ(tar.exitStatus, 0) << tar.standardError;
    server_.body = testsupport::readFile(dir_ / "a.tgz");

    // The second round is the real proof: had the first left a binary behind, this install would
    // finish without a download and the request count would stay at 1.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(install().kind, Kind::failed);
        EXPECT_FALSE(fs::exists(options_.installPath));
        EXPECT_EQ(server_.requests, attempt) << "the next start tries again";
    }
    // Entries starting with a dot would be half-copied files left next to the final folders.
    for (const auto& entry : fs::directory_iterator(dir_ / "data" / "Parlora"))
        EXPECT_NE(entry.path().filename().string().front(), '.') << "staging left: " << entry.path();
}

TEST_F(OllamaInstallerTest, ABinaryThatIsASymbolicLinkIsRefused) {
    testsupport::TempDir tree;
    fs::create_directories(tree / "bin");
    // The target is an existing executable, so a check that follows links would accept it as the
    // binary.
    fs::create_symlink("/bin/sh", tree / "bin" / "ollama");
    auto tar = ToolRun::run("/usr/bin/tar", {"-czf", (dir_ / "a.tgz").string(), "-C", tree.path().string(), "."});
    ASSERT_EQ(tar.exitStatus, 0) << tar.standardError;
    server_.body = testsupport::readFile(dir_ / "a.tgz");
    const auto phase = install();
    EXPECT_EQ(phase.kind, Kind::failed);
    EXPECT_EQ(phase.message, "bin/ollama in the download is a symbolic link");
    EXPECT_EQ(phase.reason, "Das heruntergeladene Archiv enthält Verknüpfungen nach außen und wurde verworfen.");
    // Asks for the status of the path itself. A plain exists() follows links and would miss a
    // dangling one at the install path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(options_.installPath)));
}

// The libraries are copied with their links as links: a link that leads out of the download's
// lib/ollama would have the installed server load whatever lies there.
TEST_F(OllamaInstallerTest, LibraryLinksThatLeaveTheDownloadAreRefused) {
    testsupport::TempDir outside;
    // A folder apart from the packed tree, with a library of an expected name. Its content is
    // compared after each row, so a copy that writes through a link would be noticed.
    fs::create_directories(outside / "evil");
    testsupport::writeFile(outside / "evil" / "libggml-cpu.so", "not ours");
    struct Case {
        const char* name;
        // Adds the row's lib part to a tree that already has an executable bin/ollama, so the
        // links alone decide the outcome.
        std::function<void(const fs::path& tree)> make;
        std::string message; // empty: installed
    };
    const Case cases[] = {
        {"lib/ollama links to a folder outside",
         [&](const fs::path& tree) {
             fs::create_directories(tree / "lib");
             fs::create_directory_symlink(outside / "evil", tree / "lib" / "ollama");
         },
         "lib/ollama in the download is a symbolic link"},
        {"lib links to a folder outside",
         [&](const fs::path& tree) {
             // Gives the outer lib folder its own ollama folder, so that lib/ollama exists when
             // the link is followed. The check has to look at each step of the path, not only at
             // the last one.
             fs::create_directories(outside / "lib" / "ollama");
             fs::create_directory_symlink(outside / "lib", tree / "lib");
         },
         "lib in the download is a symbolic link"},
        {"a library links to an absolute path",
         [&](const fs::path& tree) {
             fs::create_directories(tree / "lib" / "ollama");
             // The link is absolute and its name looks like an ordinary library; only its target
             // gives it away.
             fs::create_symlink(outside / "evil" / "libggml-cpu.so", tree / "lib" / "ollama" / "libggml-cpu.so");
         },
         "lib/ollama/libggml-cpu.so in the download links out of lib/ollama"},
        {"a library climbs out with ..",
         [&](const fs::path& tree) {
             fs::create_directories(tree / "lib" / "ollama" / "cuda");
             testsupport::writeFile(tree / "bin" / "secret", "x");
             // The three steps up lead from lib/ollama/cuda to lib/ollama, to lib and to the root
             // of the tree. The target bin/secret is part of the download, which shows that links
             // must stay inside lib/ollama and not just inside the archive.
             fs::create_symlink("../../../bin/secret", tree / "lib" / "ollama" / "cuda" / "libcudart.so");
         },
         "lib/ollama/cuda/libcudart.so in the download links out of lib/ollama"},
        {"versioned names linking inside are kept",
         [&](const fs::path& tree) {
             fs::create_directories(tree / "lib" / "ollama" / "cuda");
             testsupport::writeFile(tree / "lib" / "ollama" / "libggml-base.so.1", "lib");
             fs::create_symlink("libggml-base.so.1", tree / "lib" / "ollama" / "libggml-base.so");
             // One step up from cuda ends in lib/ollama, which is still inside. So ".." alone is
             // no reason to refuse; what counts is where the link ends.
             fs::create_symlink("../libggml-base.so.1", tree / "lib" / "ollama" / "cuda" / "libbase.so");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has to start without an installed binary, or the installer would finish before
        // it downloads anything.
        fs::remove_all(dir_ / "data");
        testsupport::TempDir tree;
        fs::create_directories(tree / "bin");
        testsupport::writeFile(tree / "bin" / "ollama", "#!/bin/sh\n");
        chmod((tree / "bin" / "ollama").c_str(), 0755);
        c.make(tree.path());
        auto tar = ToolRun::run("/usr/bin/tar", {"-czf", (dir_ / "a.tgz").string(), "-C", tree.path().string(), "."});
        ASSERT_EQ(tar.exitStatus, 0) << tar.standardError;
        server_.body = testsupport::readFile(dir_ / "a.tgz");

        const auto phase = install();
        const fs::path installedLibraries = dir_ / "data" / "Parlora" / "lib" / "ollama";
        if (c.message.empty()) {
            ASSERT_EQ(phase.kind, Kind::finished) << phase.message;
            // Both names are links, so reading the content through them shows that they still
            // resolve at the installed place.
            EXPECT_EQ(testsupport::readFile(installedLibraries / "libggml-base.so"), "lib");
            EXPECT_EQ(testsupport::readFile(installedLibraries / "cuda" / "libbase.so"), "lib");
        } else {
            EXPECT_EQ(phase.kind, Kind::failed);
            EXPECT_EQ(phase.message, c.message);
            EXPECT_FALSE(fs::exists(options_.installPath));
            // Looks at the path itself, so a link left there is found as well, even if it leads
            // nowhere.
            EXPECT_FALSE(fs::exists(fs::symlink_status(installedLibraries)));
        }
        // Holds for both outcomes: the work folder goes away after a refusal as well as after a
        // success.
        EXPECT_TRUE(workFolders().empty());
        EXPECT_EQ(testsupport::readFile(outside / "evil" / "libggml-cpu.so"), "not ours");
    }
}

TEST_F(OllamaInstallerTest, RunsOffTheCallingThreadAndSignalsOnIt) {
    serveArchive({{"bin/ollama", {"bin", 0755}}});
    OllamaInstaller installer(options_);
    std::vector<std::thread::id> signalThreads;
    // Connected without a context object, the lambda runs on the thread that emits the signal. The
    // recorded ids therefore show where the installer emits, which must be the calling thread.
    QObject::connect(&installer, &OllamaInstaller::phaseChanged,
                     [&] { signalThreads.push_back(std::this_thread::get_id()); });
    // The work reaches this thread through its event loop, so the test has to process events while
    // it waits. Blocking on the future would hold the signals back.
    auto future = installer.installIfNeededAsync();
    while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // One more pass for events that were posted just before the future finished.
    QCoreApplication::processEvents();
    EXPECT_EQ(installer.phase().kind, Kind::finished);
    // Without this check the loop below would pass even if no signal had come.
    ASSERT_FALSE(signalThreads.empty());
    for (auto id : signalThreads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(OllamaInstallerUrlTest, OnlyHttpsOrThisMachine) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {{"https://ollama.com/download/ollama-linux-amd64.tgz", true},
                 {"http://127.0.0.1:8080/x.tgz", true},
                 {"http://localhost/x.tgz", true},
                 {"http://ollama.com/x.tgz", false},
                 {"ftp://127.0.0.1/x.tgz", false},
                 {"file:///tmp/x.tgz", false},
                 {"not a url", false}};
    for (const auto& c : cases) EXPECT_EQ(OllamaInstaller::isAllowedDownloadURL(c.url), c.allowed) << c.url;
    // The built-in address has to pass the same rule, or an install with default options would be
    // refused.
    EXPECT_TRUE(OllamaInstaller::isAllowedDownloadURL(OllamaInstaller::defaultDownloadURL()));
    // The path ends in bin/ollama, so its last part is ollama and not the bin folder.
    EXPECT_EQ(OllamaInstaller::installDirectory().filename(), "ollama");
    EXPECT_EQ(OllamaInstaller::installDirectory().parent_path().filename(), "bin");
}

} // namespace
} // namespace parlora
