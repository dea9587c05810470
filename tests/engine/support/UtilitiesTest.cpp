/*
 * Checks the number, text and device helpers against small tables of inputs and expected results.
 * The tests share no state; a table test loops over its rows and streams part of the row into the
 * failure message, so a failing row can be told from the others while the rest still run. The path
 * and device tests take their expected values from the running machine: the working directory,
 * HOME, the firmware's product name and uname.
 */
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "engine/support/ConcurrencyUtilities.h"
#include "engine/support/DeviceInfo.h"
#include "engine/support/NumericUtilities.h"
#include "engine/support/TextUtilities.h"

using namespace vantor;
using Strings = std::vector<std::string>;

TEST(NumericUtilitiesTest, RoundedToDecimalPlaces) {
    struct Case {
        float value;
        int places;
        float expected;
    };
    // Ties go away from zero: 2.5 gives 3, not the even 2, and -2.5 gives -3. EXPECT_FLOAT_EQ
    // allows a few units in the last place and treats 0.0 and -0.0 as equal, so the last row does
    // not pin the sign of zero.
    const Case cases[] = {
        {1.23456f, 3, 1.235f}, {2.5f, 0, 3.0f},     {-2.5f, 0, -3.0f}, {0.125f, 2, 0.13f},
        {-1.005f, 1, -1.0f},   {12.3449f, 2, 12.34f}, {7.0f, 2, 7.0f},   {-0.4f, 0, -0.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(roundedToDecimalPlaces(c.value, c.places), c.expected) << c.value;
}

TEST(NumericUtilitiesTest, Batched) {
    struct Case {
        std::vector<int> values;
        std::size_t size;
        std::vector<std::vector<int>> expected;
    };
    // The last batch may be short, as the {5} here. Empty input gives no batches at all rather
    // than one empty batch, and a size above the element count gives a single batch.
    const Case cases[] = {
        {{1, 2, 3, 4, 5}, 2, {{1, 2}, {3, 4}, {5}}},
        {{}, 3, {}},
        {{1, 2, 3, 4}, 4, {{1, 2, 3, 4}}},
        {{1, 2, 3}, 1, {{1}, {2}, {3}}},
        {{1, 2}, 5, {{1, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(batched(c.values, c.size), c.expected) << c.values.size();
}

TEST(NumericUtilitiesTest, Uniqued) {
    // Repeats are dropped even when they are not neighbours: the second "a" and the second "b"
    // both go.
    EXPECT_EQ(uniqued(Strings{"a", "b", "a", "c", "b"}), (Strings{"a", "b", "c"}));
    EXPECT_EQ(uniqued(std::vector<int>{}), std::vector<int>{});
    EXPECT_EQ(uniqued(std::vector<int>{3, 3, 3}), std::vector<int>{3});
}

TEST(TextUtilitiesTest, TrimmingTrailing) {
    struct Case {
        std::string text, character;
        int count;
        std::string expected;
    };
    // The count is an upper limit: with 1, "//" keeps one slash; with 5, the two that exist go and
    // nothing else.
    const Case cases[] = {
        {"/models/base/", "/", 1, "/models/base"},
        {"/models/base//", "/", 1, "/models/base/"},
        {"/models/base//", "/", 5, "/models/base"},
        {"/models/base/", "/", 0, "/models/base/"},
        {"", "/", 3, ""},
        {"///", "/", 10, ""},
        {"abc", "/", 1, "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimmingTrailing(c.text, c.character, c.count), c.expected) << c.text << " " << c.count;
}

TEST(TextUtilitiesTest, FilterByGlob) {
    const Strings names{"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
                        "distil-whisper_distil-large-v3", "sub/dir/file.bin", ".hidden"};
    struct Case {
        std::string pattern;
        Strings expected;
    };
    // Results are compared as vectors, so matches must keep the order of names. The doubled
    // backslash is one backslash in the pattern, which makes the dot literal.
    const Case cases[] = {
        {"*", names},
        {"*tiny*", {"openai_whisper-tiny", "openai_whisper-tiny.en"}},
        {"openai_whisper-?ase", {"openai_whisper-base"}},
        {"sub*bin", {"sub/dir/file.bin"}},      // "*" also crosses "/"
        {"*hidden", {".hidden"}},               // a leading "." needs no explicit match
        {"*large-v[0-9]", {"distil-whisper_distil-large-v3"}},
        {"openai_whisper-tiny\\.en", {"openai_whisper-tiny.en"}},
        {"nothing*", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(filterByGlob(c.pattern, names), c.expected) << c.pattern;
}

TEST(TextUtilitiesTest, ResolveAbsolutePath) {
    const std::string current = std::filesystem::current_path().string();
    const char* home = std::getenv("HOME");
    // This has to be fatal, because building a std::string from a null pointer in the table below
    // is undefined.
    ASSERT_NE(home, nullptr);
    struct Case {
        std::string path, expected;
    };
    const Case cases[] = {
        {"/already/absolute", "/already/absolute"},
        {"models", current + "/models"},
        {"a/b", current + "/a/b"},
        {"~", std::string(home)},
        {"~/models", std::string(home) + "/models"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveAbsolutePath(c.path), c.expected) << c.path;
}

TEST(TextUtilitiesTest, LastSentence) {
    // The splitter is handed to lastSentence, so it decides what counts towards the minimum. It
    // splits at spaces alone: punctuation and line breaks stay in the word, and "and then. Ok" has
    // three words.
    auto words = [](const std::string& text) {
        Strings result;
        std::string word;
        for (char c : text) {
            if (c == ' ') {
                if (!word.empty()) result.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (!word.empty()) result.push_back(word);
        return result;
    };
    struct Case {
        std::size_t minimum;
        std::string text;
        std::optional<std::string> expected;
    };
    // Sentence marks are preferred to clause marks, and these to the last space. In the "Hello"
    // row the four words after the full stop win over the later comma; in the "One. Two" row four
    // and then three words both miss the minimum of five.
    const Case cases[] = {
        {1, "First one. Second one", "Second one"},
        {1, "Only", std::nullopt},
        {1, "Ask this? And then that\n", "that"},        // nothing after the line break: last space
        {2, "First part, and then. Ok", "and then. Ok"},  // sentence part too short: clause
        {2, "Hello. Hello, world is here", "Hello, world is here"},
        {5, "One. Two, three and four", std::nullopt},    // nothing reaches five words
        {1, "Eins \xE2\x80\x93 zwei drei", "zwei drei"},  // en dash is a clause mark
        {1, "a b c", "c"},
        {2, "a b c", std::nullopt},
        {1, "Ends with a mark.", "mark."},                 // empty after ".", last space then
    };
    for (const auto& c : cases) EXPECT_EQ(lastSentence(c.minimum, words, c.text), c.expected) << c.text;
}

TEST(TextUtilitiesTest, StringFromCBuffer) {
    const char withZero[] = {'h', 'w', '\0', 'x'};
    EXPECT_EQ(stringFromCBuffer(withZero), "hw");
    const char noZero[] = {'a', 'b'};
    EXPECT_EQ(stringFromCBuffer(noZero), "ab");
    // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The expected literal is
    // split before "b" because the hex escape would otherwise swallow it as another digit.
    const char invalid[] = {'a', '\xFF', 'b', '\0'};
    EXPECT_EQ(stringFromCBuffer(invalid), "a\xEF\xBF\xBD" "b");
    const char umlaut[] = "Gr\xC3\xBC\xC3\x9F" "e";
    EXPECT_EQ(stringFromCBuffer(umlaut), "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(repairedUtf8("\xC3"), "\xEF\xBF\xBD");             // cut sequence
    EXPECT_EQ(repairedUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong form
    // Comparing three bytes leaves open how many replacements a surrogate yields.
    EXPECT_EQ(repairedUtf8("\xED\xA0\x80").substr(0, 3), "\xEF\xBF\xBD"); // surrogate
}

TEST(DeviceInfoTest, KernelKeys) {
    EXPECT_EQ(sysctlString("kernel.ostype"), "Linux");
    // An unknown key gives an empty string, not an exception, and so does a key shaped like a
    // path.
    EXPECT_EQ(sysctlString("no.such.key"), "");
    EXPECT_EQ(sysctlString("../../etc/passwd"), "");

    // The model identifier is the firmware's product name, else the machine name.
    std::string product;
    // Without this file, or with a blank name in it, product stays empty and the machine name is
    // expected. fgets keeps the line break, so it is stripped before comparing.
    if (FILE* f = std::fopen("/sys/class/dmi/id/product_name", "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, f)) product = line;
        std::fclose(f);
        while (!product.empty() && (product.back() == '\n' || product.back() == ' ')) product.pop_back();
    }
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(deviceModelIdentifier(), product.empty() ? std::string(names.machine) : product);
    // Equal addresses mean both calls return a reference to the same stored string.
    EXPECT_EQ(&deviceModelIdentifier(), &deviceModelIdentifier());

    EXPECT_EQ(cpuThreadCount(), std::to_string(ConcurrencyUtilities::activeProcessorCount()));
    EXPECT_GE(std::stoi(cpuCoreCount()), 1);
    // The core count varies by machine, so only a range is checked: with 8 active processors, 1 to
    // 16 pass.
    EXPECT_LE(std::stoi(cpuCoreCount()), ConcurrencyUtilities::activeProcessorCount() * 2);
}
