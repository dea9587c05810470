#include "engine/decoding/WriteJSON.h"
#include "engine/decoding/WriteSRT.h"
#include "engine/decoding/WriteVTT.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using auralex::ResultWriting;

// Binary mode keeps line endings as written, so a stray carriage return shows up as a difference.
// A file that cannot be opened reads as an empty string.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

auralex::TranscriptionResult sampleResult() {
    auralex::TranscriptionSegment first;
    first.id = 0;
    first.start = 0.0f;
    first.end = 2.5f;
    first.text = " Hello world";
    first.tokens = {300, 301};
    first.tokenLogProbs = {{{300, -0.25f}}, {{301, -0.5f}}};
    first.words = std::vector<auralex::WordTiming>{{" Hello", {300}, 0.0f, 1.0f, 0.5f}, {" world", {301}, 1.0f, 2.5f, 0.75f}};
    auralex::TranscriptionSegment second;
    second.id = 1;
    second.seek = 480000;
    // 3723.5 s is 1 h 2 min 3.5 s, past the first hour. Float holds these times exactly, so no
    // rounding creeps into the golden text.
    second.start = 3723.5f;
    second.end = 3725.25f;
    second.text = " Bye";
    second.tokens = {309};
    second.tokenLogProbs = {{{309, -1.0f}}};
    // Present but empty, which is not the same as an unset list.
    second.words = std::vector<auralex::WordTiming>{};
    auralex::TranscriptionTimings timings;
    timings.pipelineStart = 100.0;
    timings.firstTokenTime = 101.0;
    timings.fullPipeline = 2.0;
    return auralex::TranscriptionResult("Hello world Bye", {first, second}, "en", timings, std::nullopt);
}

TEST(ResultWriting, FormatsTimes) {
    struct Case {
        float seconds;
        bool hours;
        const char* marker;
        const char* text;
    };
    // The flag forces an hour field, as in "00:00:00,000", but leaving it off does not drop an
    // hour that is needed: 3600 s still gives "01:00:00.000". 59.999 s must not roll over into the
    // next minute.
    for (const auto& c : std::vector<Case>{{3723.5f, true, ",", "01:02:03,500"},
                                           {62.25f, false, ".", "01:02.250"},
                                           {0.0f, true, ",", "00:00:00,000"},
                                           {3600.0f, false, ".", "01:00:00.000"},
                                           {59.999f, false, ".", "00:59.999"}}) {
        EXPECT_EQ(ResultWriting::formatTime(c.seconds, c.hours, c.marker), c.text) << c.seconds;
    }
}

TEST(ResultWriters, MatchTheGoldenFiles) {
    testsupport::TempDir folder;
    const std::filesystem::path golden = testsupport::sourceDir() / "tests/engine/decoding/golden";
    auralex::WriteJSON json(folder.path().string());
    auralex::WriteSRT srt(folder.path().string());
    auralex::WriteVTT vtt(folder.path().string());
    for (ResultWriting* writer : std::vector<ResultWriting*>{&json, &srt, &vtt}) {
        const auto written = writer->write(sampleResult(), "result");
        ASSERT_TRUE(std::holds_alternative<std::string>(written));
        const std::filesystem::path path = std::get<std::string>(written).substr(std::string("file://").size());
        EXPECT_EQ(path.parent_path(), std::filesystem::absolute(folder.path()).lexically_normal());
        // A format without a golden file still fails, but its output is first copied out of the
        // temporary folder, and the other formats get their turn.
        if (!std::filesystem::exists(golden / path.filename())) {
            std::filesystem::copy_file(path, testsupport::binaryDir() / path.filename(),
                                       std::filesystem::copy_options::overwrite_existing);
            ADD_FAILURE() << "no golden file " << path.filename() << "; the written one is in the build folder";
            continue;
        }
        EXPECT_EQ(read(path), read(golden / path.filename())) << path.filename();
    }
}

TEST(ResultWriters, EmptyResultsAndMissingFolders) {
    testsupport::TempDir folder;
    // With no segments the SRT file has no cue to number and stays empty, while VTT still needs
    // its header and blank line.
    const auralex::TranscriptionResult empty("", {}, "en", {}, std::nullopt);
    auralex::WriteSRT srt(folder.path().string());
    auralex::WriteVTT vtt(folder.path().string());
    EXPECT_EQ(read(std::get<std::string>(srt.write(empty, "a")).substr(7)), "");
    EXPECT_EQ(read(std::get<std::string>(vtt.write(empty, "a")).substr(7)), "WEBVTT\n\n");

    const auto missing = folder.path() / "missing";
    auralex::WriteJSON json(missing.string());
    EXPECT_TRUE(std::holds_alternative<std::error_code>(json.write(sampleResult(), "a")));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ResultWriters, JsonReplacesAnExistingFileWhole) {
    testsupport::TempDir folder;
    // The old content is far longer than the new JSON, so overwriting without truncating would
    // leave a tail of "x" and the parse below would throw. The temporary stream closes at the end
    // of the statement, before the writer runs.
    std::ofstream(folder.path() / "r.json") << std::string(100000, 'x');
    auralex::WriteJSON json(folder.path().string());
    ASSERT_TRUE(std::holds_alternative<std::string>(json.write(sampleResult(), "r")));
    const auto text = read(folder.path() / "r.json");
    EXPECT_EQ(nlohmann::json::parse(text)["text"], "Hello world Bye");
    // Nothing but the written file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

} // namespace
