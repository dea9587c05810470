/*
 * Checks the readers of two small files: a JSON vocabulary that maps characters to token ids, and
 * a binary voice style of 256 floats. Tests write their input into a temporary folder with write()
 * and load it from there, so the error texts can be compared with a known file name. errorOf()
 * turns a StyleTTS2Error into its text and lets other exceptions through, which is why malformed
 * JSON is checked with EXPECT_THROW.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "toolkit/tts/styletts2/StyleTTS2Error.h"
#include "toolkit/tts/styletts2/StyleTTS2Vocab.h"

namespace sonexa {
namespace {

namespace fs = std::filesystem;

class StyleTTS2FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = fs::temp_directory_path() / ("styletts2-vocab-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path file = dir_ / name;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is returned. An existing file of that name is replaced.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    std::string errorOf(const fs::path& file) {
        try {
            StyleTTS2Vocab::load(file);
        } catch (const StyleTTS2Error& e) {
            return e.what();
        }
        // Matches none of the expected error texts, so a load that wrongly succeeds fails the
        // comparison.
        return "loaded";
    }
    fs::path dir_;
};

TEST_F(StyleTTS2FilesTest, VocabularyKeepsOneCharacterIntegerMembers) {
    // Eight of the thirteen members are kept. "ab" and the empty key are not one character, and
    // 3.5, "3" and true are not integers.
    const auto file = write("vocab.json", R"({"token_to_id": {
        "$": 0, "h": 5, "ə": 6, "l": 7, "o": 8, "ʊ": 9, "é": 10, " ": 11,
        "ab": 20, "": 21, "x": 3.5, "y": "3", "z": true}, "pad_token": "$ab"})");
    const auto vocab = StyleTTS2Vocab::load(file);
    EXPECT_EQ(vocab.map.size(), 8u);
    EXPECT_EQ(vocab.padTokenId, 0);
    EXPECT_EQ(vocab.encode("həloʊ"), (std::vector<std::int32_t>{5, 6, 7, 8, 9}));
    // A character missing from the vocabulary is skipped, here the question mark, and the ids
    // around it close up.
    EXPECT_EQ(vocab.encode("hə?oʊ"), (std::vector<std::int32_t>{5, 6, 8, 9}));
    EXPECT_TRUE(vocab.encode("").empty());
    // A decomposed key is found through the precomposed scalar.
    const auto decomposed = StyleTTS2Vocab::load(write("d.json", "{\"token_to_id\": {\"e\\u0301\": 4, \"!\": 2}, \"pad_token\": \"!\"}"));
    // The key was written as "e" plus a combining accent, while these two bytes are the single
    // character é in UTF-8.
    EXPECT_EQ(decomposed.encode("\xC3\xA9"), (std::vector<std::int32_t>{4}));
    EXPECT_EQ(decomposed.padTokenId, 2);
}

TEST_F(StyleTTS2FilesTest, PadTokenFallsBackToZero) {
    // An unknown character, an empty string, a number and no member at all. The only id in the map
    // is 4, so a 0 can come only from the fallback.
    for (const std::string pad : {R"(, "pad_token": "q")", R"(, "pad_token": "")", R"(, "pad_token": 7)", ""}) {
        const auto vocab = StyleTTS2Vocab::load(write("v.json", R"({"token_to_id": {"a": 4})" + pad + "}"));
        EXPECT_EQ(vocab.padTokenId, 0) << pad;
    }
    const auto vocab = StyleTTS2Vocab::load(write("v.json", R"({"token_to_id": {"a": 4}, "pad_token": "abc"})"));
    // A longer pad token is looked up by its first character: "abc" gives the id of "a".
    EXPECT_EQ(vocab.padTokenId, 4);
}

TEST_F(StyleTTS2FilesTest, VocabularyErrorsNameTheFile) {
    EXPECT_EQ(errorOf(dir_ / "missing.json"), "StyleTTS2 model missing.json not found");
    EXPECT_EQ(errorOf(write("a.json", "[1, 2]")),
              "StyleTTS2 invalid configuration: a.json: expected top-level JSON object");
    EXPECT_EQ(errorOf(write("b.json", R"({"token_to_id": ["a"]})")),
              "StyleTTS2 invalid configuration: b.json: missing or invalid token_to_id field");
    EXPECT_THROW(StyleTTS2Vocab::load(write("c.json", "not json")), nlohmann::json::parse_error);
}

TEST_F(StyleTTS2FilesTest, VoiceStyleIsExactly256LittleEndianFloats) {
    std::string bytes(1024, '\0');
    const float first = 1.5f;
    const float last = -2.25f;
    std::memcpy(bytes.data(), &first, 4);
    // The last of 256 four-byte floats starts at byte 255 * 4 = 1020.
    std::memcpy(bytes.data() + 1020, &last, 4);
    const auto style = StyleTTS2VoiceStyle::load(write("voice.bin", bytes));
    ASSERT_EQ(style.concatenated().size(), 256u);
    EXPECT_EQ(style.concatenated()[0], 1.5f);
    EXPECT_EQ(style.concatenated()[255], -2.25f);
    // Equal addresses show that the halves are views into the style's own values, so they must not
    // be used after it is gone.
    EXPECT_EQ(style.leadingHalf().data(), style.concatenated().data());
    EXPECT_EQ(style.leadingHalf().size(), 128u);
    EXPECT_EQ(style.trailingHalf().data(), style.concatenated().data() + 128);
    EXPECT_EQ(style.trailingHalf().back(), -2.25f);

    // One byte too few, and one whole float too many: a size divisible by four is not enough.
    for (const std::size_t size : {1023u, 1028u}) {
        try {
            StyleTTS2VoiceStyle::load(write("voice.bin", std::string(size, '\0')));
            FAIL() << size;
        } catch (const StyleTTS2Error& e) {
            EXPECT_EQ(e.message(), "voice.bin: expected 1024 bytes (256 fp32), got " + std::to_string(size));
        }
    }
    EXPECT_THROW(StyleTTS2VoiceStyle::load(dir_ / "none.bin"), StyleTTS2Error);
    // The constructor checks the count as well, so a style not read from a file cannot have
    // another length.
    EXPECT_THROW(StyleTTS2VoiceStyle(std::vector<float>(128)), StyleTTS2Error);
}

} // namespace
} // namespace sonexa
