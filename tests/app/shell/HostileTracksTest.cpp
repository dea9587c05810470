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

#include "platform/audio/WavLayout.h"
#include "tests/app/shell/RecoveryEngine.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/HostileWav.h"
#include "tests/support/SkipUnlessCI.h"

namespace shelltest {
namespace {

using testsupport::HostileWav;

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
            30s));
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
    }
    if (!sox) SKIP_UNLESS_CI("no sox: what other programs read of the mended files was not checked");
}

} // namespace
} // namespace shelltest
