// Recorded tracks in layouts that other programs, or a writer cut off, leave, through the recovery of
// a cut-off recording.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/shell/meetings/RecordedTracks.h"
#include "platform/audio/WavLayout.h"
#include "tests/app/shell/RecoveryEngine.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/HostileWav.h"
#include "tests/support/SkipUnlessCI.h"

namespace shelltest {
namespace {

using testsupport::HostileWav;

// How long the meetings of a test may take to be processed before the test gives up on them: each
// processing saves its meeting a few times, and the meetings take turns; on a disk whose syncs take
// a good part of a second that is most of a minute, so this only stops a test that would hang.
constexpr std::chrono::seconds kProcessingGivenUpAfter{180};

std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool soxAvailable() { return std::system("sox --version >/dev/null 2>&1") == 0; }

// The frames another program finds in the file: sox, as a person would ask it. None when sox refuses
// the file.
std::optional<long> soxFrames(const std::filesystem::path& file) {
    FILE* pipe = ::popen(("sox --i -s '" + file.string() + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    long frames = -1;
    const int read = std::fscanf(pipe, "%ld", &frames);
    const int status = ::pclose(pipe);
    if (read != 1 || status != 0) return std::nullopt;
    return frames;
}

// The files in a folder that were closed after being opened for writing, as the kernel reports them.
class WriteWatch {
public:
    explicit WriteWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE);
    }
    ~WriteWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }
    std::set<std::string> written() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) names_.insert(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        return names_;
    }

private:
    int fd_;
    std::set<std::string> names_;
};

class HostileTracksTest : public ::testing::Test {
protected:
    HostileTracksTest() {
        h.options.transcription.engineFactory = [this](const auralex::AuralexConfig&) { return engine; };
        h.build();
    }
    std::shared_ptr<RecoveryEngine> engine = std::make_shared<RecoveryEngine>();
    ShellHarness h;
};

// Each track is read whole, the meeting completes with its length, and the header is mended only
// where that lets other programs read it whole too: a mend that would make the file read fewer
// frames is undone, and the meeting says that other programs may not read it whole. A whole track is
// only read, never opened for writing (a read-only folder would refuse that for every track).
TEST_F(HostileTracksTest, RecoveryReadsEveryFrameAndMendsAHeaderOnlyWhereThatMakesTheFileNoWorse) {
    engine->ready = true;
    enum class Header { mended, leftAsItWas };
    const std::string undoneNote = "Aufnahme: Der Dateikopf der Mikrofon-Spur (mic.wav) nennt weniger Audio, als sie "
                                   "enthält. Parlora liest sie ganz, andere Programme womöglich nicht.";
    struct Case {
        HostileWav kind;
        Header header;
        std::string note;
    } cases[] = {
        {HostileWav::tagListAfterSizesZero, Header::mended, ""},
        {HostileWav::tagListAfterStaleSizes, Header::mended, ""},
        {HostileWav::loudSamplesAtStaleEnd, Header::mended, ""},
        {HostileWav::threeChannelsEmptyDataAtEnd, Header::leftAsItWas, undoneNote},
        {HostileWav::blockAlignFourForMono16, Header::mended, ""},
        {HostileWav::emptyChunksBeforeFormat, Header::mended, ""},
        {HostileWav::oddEightBitThenTagList, Header::leftAsItWas, ""},
        {HostileWav::oddEightBitStaleThenPadAndTagList, Header::mended, ""},
        {HostileWav::whole, Header::leftAsItWas, ""},
    };
    struct Left {
        const Case* c;
        Meeting meeting;
        std::filesystem::path mic;
        std::string bytes;
        std::unique_ptr<WriteWatch> watch;
    };
    std::vector<Left> left;
    for (const Case& c : cases) {
        Meeting m = h.storeMeeting(toString(c.kind), h.now);
        m.status = MeetingStatus::recording;
        const auto folder = h.services->storage().audioDirectory(m.id);
        const auto mic = folder / "mic.wav";
        const std::string bytes = testsupport::hostileWavBytes(c.kind);
        std::ofstream(mic, std::ios::binary) << bytes;
        ASSERT_TRUE(h.services->storage().save(m));
        left.push_back({&c, m, mic, bytes, std::make_unique<WriteWatch>(folder)});
        ASSERT_TRUE(left.back().watch->watching()) << "inotify: " << std::strerror(errno);
    }

    const bool sox = soxAvailable();
    MeetingListViewModel vm(*h.services);
    EXPECT_EQ(vm.resumeInterruptedMeetings(), int(left.size()));
    for (Left& l : left) {
        const Case& c = *l.c;
        SCOPED_TRACE(toString(c.kind));
        ASSERT_TRUE(waitForEvents(
            [&] {
                const MeetingStatus now = h.onDisk(l.meeting.id)->status;
                return !vm.isBusy(l.meeting.id) && (now == MeetingStatus::completed || now == MeetingStatus::failed);
            },
            kProcessingGivenUpAfter));
        const Meeting done = *h.onDisk(l.meeting.id);
        const std::size_t frames = testsupport::hostileWavFrames(c.kind);
        EXPECT_EQ(done.status, MeetingStatus::completed) << done.errorMessage.value_or("");
        EXPECT_EQ(done.micAudioPath, l.mic.string()) << "a track that holds audio stays";
        EXPECT_EQ(engine->framesRead(l.mic), frames);
        EXPECT_DOUBLE_EQ(done.duration, double(frames) / 16000);
        EXPECT_EQ(done.errorMessage.value_or(""), c.note);
        if (c.header == Header::mended) {
            const std::optional<platform::WavLayout> layout = platform::WavLayout::of(l.mic);
            EXPECT_TRUE(layout && !layout->understates()) << "the header states every frame";
            if (sox) {
                EXPECT_EQ(soxFrames(l.mic), std::optional<long>(long(frames))) << "another program reads every frame";
            }
        } else {
            EXPECT_TRUE(bytesOf(l.mic) == l.bytes) << "a byte of the file changed";
        }
        if (c.kind == HostileWav::whole) {
            EXPECT_FALSE(l.watch->written().contains("mic.wav")) << "a whole track was opened for writing";
        }
        // The next start's recovery, or a retry, finds the file as this one left it.
        const std::string recovered = bytesOf(l.mic);
        mendTrackHeader(l.mic, l.mic.parent_path());
        EXPECT_TRUE(bytesOf(l.mic) == recovered) << "a second mend changed the file";
    }
    if (!sox) SKIP_UNLESS_CI("no sox: what other programs read of the mended files was not checked");
}

// A track that is a link to a file outside the data folder (a symbolic link, or a second name of the
// same file), whose header states 0.5 s of the 2 s it holds: read whole on the recovery of a cut-off
// recording and on a retry, and never written through: the file outside stays as it was.
TEST_F(HostileTracksTest, ATrackLinkedToAFileOutsideTheDataFolderIsReadWholeAndNeverWrittenThrough) {
    namespace fs = std::filesystem;
    engine->ready = true;
    enum class Link { symbolic, secondName };
    enum class Road { recovery, retry };
    struct Case {
        const char* name;
        Link link;
        Road road;
    } cases[] = {
        {"a symbolic link, recovered", Link::symbolic, Road::recovery},
        {"a symbolic link, retried", Link::symbolic, Road::retry},
        {"a second name, recovered", Link::secondName, Road::recovery},
        {"a second name, retried", Link::secondName, Road::retry},
    };
    const fs::path outside = h.temp.path() / "anderswo";
    fs::create_directories(outside);
    const std::string bytes = testsupport::hostileWavBytes(HostileWav::tagListAfterStaleSizes);
    struct Left {
        const Case* c;
        Uuid id;
        fs::path mic, target;
    };
    std::vector<Left> left;
    for (const Case& c : cases) {
        Meeting m = h.storeMeeting(c.name, h.now);
        const fs::path target = outside / (m.id.uuidString() + ".wav");
        testsupport::writeFile(target, bytes);
        const fs::path mic = h.services->storage().audioDirectory(m.id) / "mic.wav";
        if (c.link == Link::symbolic)
            fs::create_symlink(target, mic);
        else
            fs::create_hard_link(target, mic);
        if (c.road == Road::recovery) {
            m.status = MeetingStatus::recording;
        } else {
            // A run that failed before its transcript, as one without a model does.
            m.status = MeetingStatus::failed;
            m.micAudioPath = mic.string();
            m.errorMessage = "Transkription: Modell fehlt";
        }
        ASSERT_TRUE(h.services->storage().save(m));
        left.push_back({&c, m.id, mic, target});
    }

    MeetingListViewModel vm(*h.services);
    vm.resumeInterruptedMeetings();
    for (const Left& l : left)
        if (l.c->road == Road::retry) vm.retryProcessing(text(l.id));
    const std::size_t frames = testsupport::hostileWavFrames(HostileWav::tagListAfterStaleSizes);
    for (const Left& l : left) {
        SCOPED_TRACE(l.c->name);
        ASSERT_TRUE(waitForEvents(
            [&] { return !vm.isBusy(l.id) && h.onDisk(l.id)->status == MeetingStatus::completed; },
            kProcessingGivenUpAfter))
            << h.onDisk(l.id)->errorMessage.value_or("");
        const Meeting done = *h.onDisk(l.id);
        EXPECT_EQ(engine->framesRead(l.mic), frames) << "every frame the track holds";
        EXPECT_DOUBLE_EQ(done.duration, double(frames) / 16000);
        EXPECT_TRUE(bytesOf(l.target) == bytes) << "the file outside the data folder was written";
        EXPECT_EQ(done.errorMessage.value_or(""),
                  "Aufnahme: Der Dateikopf der Mikrofon-Spur (mic.wav) nennt weniger Audio, als sie enthält. "
                  "Parlora liest sie ganz, andere Programme womöglich nicht.");
    }
}

} // namespace
} // namespace shelltest
