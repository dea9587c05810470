/*
 * Checks the tokenizer stage by stage on a tiny vocabulary whose ids can be followed by hand:
 * splitting text into pieces, mapping bytes to symbols, merging symbols by rank, and cutting out
 * special tokens. Tests that need a loaded tokenizer write vocab.json and merges.txt into a
 * temporary folder through loadTokenizer. The byte alphabet and the merge parser are static and
 * are called without any files, and the last test feeds load missing or malformed ones.
 */
#include "toolkit/tts/cosyvoice3/Qwen2BpeTokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace sonexa {
namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    // The random suffix keeps folders of parallel runs apart.
    TempFolder() : path_(fs::temp_directory_path() / ("qwen2bpe-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(path_);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void write(const std::string& name, const std::string& content) const {
        // Binary mode keeps line ends as given. The temporary stream closes at the end of the
        // statement, so the content is on disk before load reads it.
        std::ofstream(path_ / name, std::ios::binary) << content;
    }

private:
    fs::path path_;
};

// "Ġ" is U+0120, the byte alphabet's blank.
const std::string vocabJson = R"({"h":0,"e":1,"l":2,"o":3,"w":4,"r":5,"d":6,"he":7,"ll":8,"hell":9,"hello":10,
  "Ġ":11,"Ġw":12,"Ġworld":13,"or":14,"wor":15,"world":16,"a":17,"b":18,"2":19,"0":20,"4":21,"I":22,"'m":23,"'M":24,"'":25,"m":26,"M":27,"x":28})";
// Line order is the merge rank. For " world" the steps are "o r", "w or", "Ġ wor", "l d" and "Ġwor
// ld", which end in id 13. The intermediate "ld" and "Ġwor" have no id, which does no harm because
// they are merged further.
const std::string mergesText = "#version: 0.2\nh e\nl l\nhe ll\nhell o\no r\nw or\nĠ wor\nl d\nĠwor ld\n' m\n' M\n";

std::unique_ptr<Qwen2BpeTokenizer> loadTokenizer(const TempFolder& folder, std::map<std::string, std::int32_t> special = {}) {
    folder.write("vocab.json", vocabJson);
    folder.write("merges.txt", mergesText);
    return Qwen2BpeTokenizer::load(folder.path(), std::move(special));
}

TEST(Qwen2BpeTokenizerTest, PretokenizesWordsDigitsAndContractions) {
    TempFolder folder;
    const auto tokenizer = loadTokenizer(folder);
    using V = std::vector<std::string>;
    // A single blank belongs to the word after it, so pieces joined together give the input back.
    EXPECT_EQ(tokenizer->pretokenize("hello world"), (V{"hello", " world"}));
    EXPECT_EQ(tokenizer->pretokenize("2024"), (V{"2", "0", "2", "4"}));
    EXPECT_EQ(tokenizer->pretokenize("I'm"), (V{"I", "'m"}));
    EXPECT_EQ(tokenizer->pretokenize("I'M"), (V{"I", "'M"}));
    // The whitespace run is cut after the newline, which leaves the last blank to go with "b".
    EXPECT_EQ(tokenizer->pretokenize("a  \n b"), (V{"a", "  \n", " b"}));
}

TEST(Qwen2BpeTokenizerTest, ByteAlphabet) {
    // Bytes without a printable form are numbered in order from U+0100. 0x0A is number 10, hence
    // U+010A. 0xAD follows 33 such bytes up to 0x20 and 34 from 0x7F to 0xA0, so it is number 67,
    // hence U+0143. Printable bytes such as "a" and 0xFF keep their own code.
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(0x0A), U'\u010A');
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(0x09), U'\u0109');
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(0x20), U'\u0120');
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(0xAD), U'\u0143');
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(0x00), U'\u0100');
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode('a'), U'a');
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(0xFF), U'\u00FF');
    EXPECT_EQ(Qwen2BpeTokenizer::byteEncode(" w"), "Ġw");
}

TEST(Qwen2BpeTokenizerTest, EncodesByMergeRank) {
    TempFolder folder;
    const auto tokenizer = loadTokenizer(folder);
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(tokenizer->encode(""), V{});
    EXPECT_EQ(tokenizer->encode("hello world"), (V{10, 13}));
    EXPECT_EQ(tokenizer->encode("2024"), (V{19, 20, 19, 21}));
    EXPECT_EQ(tokenizer->encode("I'm"), (V{22, 23}));
    EXPECT_EQ(tokenizer->encode("I'M"), (V{22, 24}));
    // No symbol of "zz" is known: nothing is emitted for it.
    EXPECT_EQ(tokenizer->encode("zz"), V{});
}

TEST(Qwen2BpeTokenizerTest, SpecialTokensCutFirstLongestWins) {
    TempFolder folder;
    const auto tokenizer = loadTokenizer(folder, {{"<|endoftext|>", 100}, {"<|im_start|>", 101}, {"<|a|>", 102}, {"<|a|>x", 103}});
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(tokenizer->encode("a<|im_start|>b"), (V{17, 101, 18}));
    // Both "<|a|>" and "<|a|>x" match here. Taking the shorter would give 102 and then 28 for "x".
    EXPECT_EQ(tokenizer->encode("<|a|>x"), V{103});
    EXPECT_EQ(tokenizer->encode("<|a|>"), V{102});
    EXPECT_EQ(tokenizer->encode("<|endoftext|><|endoftext|>"), (V{100, 100}));
}

TEST(Qwen2BpeTokenizerTest, MergeFileParsing) {
    using P = std::vector<std::pair<std::string, std::string>>;
    // A leading "#" marks a header on the first line only; "#c d" further down is an ordinary
    // merge.
    EXPECT_EQ(Qwen2BpeTokenizer::parseMerges("#header\na b\n#c d\n"), (P{{"a", "b"}, {"#c", "d"}}));
    // Empty lines are skipped, and a line is split at its first blank, so the right half may
    // contain another.
    EXPECT_EQ(Qwen2BpeTokenizer::parseMerges("\n\na b c\n"), (P{{"a", "b c"}}));
    // Outer blanks are trimmed, and a line without two halves is dropped.
    EXPECT_EQ(Qwen2BpeTokenizer::parseMerges("single\n  x y\na \n"), (P{{"x", "y"}}));
    EXPECT_EQ(Qwen2BpeTokenizer::parseMerges("a b\n#not header"), (P{{"a", "b"}, {"#not", "header"}}));
}

TEST(Qwen2BpeTokenizerTest, LoadFailures) {
    TempFolder folder;
    try {
        // With both files missing, the error names vocab.json.
        Qwen2BpeTokenizer::load(folder.path(), {});
        FAIL() << "expected fileNotFound";
    } catch (const Qwen2BpeTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), Qwen2BpeTokenizer::Error::Kind::fileNotFound);
        EXPECT_EQ(std::string(error.what()), "file not found: " + (folder.path() / "vocab.json").string());
    }
    // The merges are valid, so a failure below can come only from the vocabulary.
    folder.write("merges.txt", "a b\n");
    // The last two ids lie just one step outside the signed 32-bit range.
    for (const char* vocab : {R"(["a"])", R"({"a":"1"})", R"({"a":1.5})", R"({"a":2147483648})", R"({"a":-2147483649})"}) {
        folder.write("vocab.json", vocab);
        try {
            Qwen2BpeTokenizer::load(folder.path(), {});
            ADD_FAILURE() << vocab << " accepted";
        } catch (const Qwen2BpeTokenizer::Error& error) {
            EXPECT_EQ(error.kind(), Qwen2BpeTokenizer::Error::Kind::invalidJSON) << vocab;
            EXPECT_STREQ(error.what(), "invalid JSON: vocab.json is not {String: Int}");
        }
    }
    // The largest 32-bit id still loads, and so does a negative one.
    folder.write("vocab.json", R"({"a":2147483647,"b":-5})");
    EXPECT_EQ(Qwen2BpeTokenizer::load(folder.path(), {})->encode("a"), std::vector<std::int32_t>{2147483647});
}

} // namespace
} // namespace sonexa
