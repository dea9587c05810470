/*
 * Checks how written numbers, dates, times and fractions become English words. The first group
 * calls the number helpers directly; the second goes through interpret, which picks a reading from
 * the kind and an optional format. Most cases are tables of input and expected words, looped over
 * with the input streamed so that a failure names its row. A rule that runs through them is that
 * content which cannot be read mostly comes back unchanged instead of raising an error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "toolkit/tts/common/SayAsInterpreter.h"

using namespace sonexa;
namespace S = sonexa::SayAsInterpreter;

TEST(SpokenNumbersTest, OrdinalWords) {
    // Only the last word takes the ordinal form: 101 is "one hundred first". The rows 111 to 113
    // guard the teens, which must not follow the endings of 1, 2 and 3.
    const std::pair<std::int64_t, const char*> cases[] = {
        {1, "first"},          {12, "twelfth"},           {19, "nineteenth"},           {20, "twentieth"},
        {21, "twenty-first"},  {22, "twenty-second"},     {23, "twenty-third"},         {24, "twenty-fourth"},
        {55, "fifty-fifth"},   {68, "sixty-eighth"},      {99, "ninety-ninth"},         {100, "one hundredth"},
        {101, "one hundred first"}, {111, "one hundred eleventh"}, {112, "one hundred twelfth"},
        {113, "one hundred thirteenth"}, {0, "zeroth"},   {1000, "one thousandth"}};
    for (const auto& [n, words] : cases) EXPECT_EQ(S::ordinalWord(n), words) << n;
    // Negative remainders match no ending of the table; the words just gain "th".
    EXPECT_EQ(S::ordinalWord(-3), "minus threeth");
    // The number travels with its words because it decides the ending; here the words simply gain
    // "th".
    EXPECT_EQ(S::cardinalToOrdinal("minus eleven", -11), "minus eleventh");
}

TEST(SpokenNumbersTest, YearWords) {
    // From 1000 to 9999 a year is split into two pairs: 1984 reads as 19 and 84. A second pair of
    // 00 becomes "hundred" and one below ten gains "oh". The years 2000 to 2009 are the exception
    // and read as plain numbers, as do years with fewer or more digits.
    const std::pair<std::int64_t, const char*> cases[] = {
        {2000, "two thousand"},    {2009, "two thousand nine"},    {2010, "twenty ten"},
        {1000, "ten hundred"},     {1001, "ten oh one"},           {9999, "ninety-nine ninety-nine"},
        {10000, "ten thousand"},   {999, "nine hundred ninety-nine"}, {1900, "nineteen hundred"},
        {2100, "twenty-one hundred"}, {1984, "nineteen eighty-four"}, {1905, "nineteen oh five"},
        {2024, "twenty twenty-four"}, {2105, "twenty-one oh five"}};
    for (const auto& [year, words] : cases) EXPECT_EQ(S::yearWords(year), words) << year;
}

TEST(SpokenNumbersTest, CardinalWordsKeepWhatDoesNotParse) {
    // Grouping commas and trailing words drop out, so "21 apples" gives twenty-one, but a doubled
    // or inner sign leaves the text as it was. Twenty digits overflow 64 bits and also stay. The
    // largest 64-bit value does parse, yet is expected as grouped digits and not as words.
    const std::pair<const char*, const char*> cases[] = {
        {"1,234", "one thousand two hundred thirty-four"},
        {"+5", "five"},
        {"-7", "minus seven"},
        {"--5", "--5"},
        {"1-2", "1-2"},
        {"\u00BD", "\u00BD"},
        {"", ""},
        {"abc", "abc"},
        {"12345678901234567890", "12345678901234567890"},
        {"9223372036854775807", "9,223,372,036,854,775,807"},
        {"21 apples", "twenty-one"}};
    for (const auto& [text, words] : cases) EXPECT_EQ(S::cardinalWords(text), words) << text;
}

TEST(SpokenNumbersTest, DigitWordsAndIntegerParsing) {
    EXPECT_EQ(S::digitWords(""), "");
    // Everything but ASCII digits is skipped, so letters and hyphens leave no trace in the words.
    EXPECT_EQ(S::digitWords("a1b2"), "one two");
    EXPECT_EQ(S::digitWords("555-0100"), "five five five zero one zero zero");
    EXPECT_EQ(S::digitWords("\u0663"), ""); // an Arabic-Indic three is not an ASCII digit
    // Both ends of the signed 64-bit range count: the minimum parses, and one above the maximum
    // gives no value instead of wrapping round.
    EXPECT_EQ(S::parseInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(S::parseInteger("9223372036854775808"), std::nullopt);
    // A sign needs at least one digit after it, and in the next case a leading space is not
    // trimmed away.
    EXPECT_EQ(S::parseInteger("+"), std::nullopt);
    EXPECT_EQ(S::parseInteger(" 1"), std::nullopt);
    EXPECT_EQ(digitWordTable()[9], "nine");
}

TEST(SpokenNumbersTest, SharedFormatterServesManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread keeps asking for its own number, 1234 + t, and compares with entry t. If
            // calls on the shared formatter disturbed each other, a thread could see another's
            // words.
            for (int i = 0; i < 200; ++i)
                if (S::spellOutFormatter().string(1234 + t) != std::vector<std::string>{
                        "one thousand two hundred thirty-four", "one thousand two hundred thirty-five",
                        "one thousand two hundred thirty-six", "one thousand two hundred thirty-seven"}[t])
                    ++wrong;
        });
    // Joining first means that no thread still counts when wrong is read, and that no joinable
    // thread is destroyed, which would end the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    // Equal addresses show that the accessor hands out one shared object, the one the threads
    // above were using together.
    EXPECT_EQ(&S::spellOutFormatter(), &S::spellOutFormatter());
}

TEST(SayAsInterpreterTest, KindsAreLowerCasedAndTrimmed) {
    EXPECT_EQ(S::interpret(" 42 ", " Cardinal ", std::nullopt), "forty-two");
    // The kind must have its hyphen. An unknown kind returns the content with its spaces, whereas
    // the known kind above works on trimmed content.
    EXPECT_EQ(S::interpret(" 42 ", "spell out", std::nullopt), " 42 ");
    EXPECT_EQ(S::interpret("ABC", "characters", std::nullopt), "A B C");
    EXPECT_EQ(S::interpret("R2D2", "spell-out", std::nullopt), "R 2 D 2");
    EXPECT_EQ(S::interpret("", "characters", std::nullopt), "");
    EXPECT_EQ(S::interpret("21st", "ordinal", std::nullopt), "twenty-first");
    // The minus sign is lost on this path: interpret gives "third", while ordinalWord(-3) called
    // directly keeps "minus".
    EXPECT_EQ(S::interpret("-3", "ordinal", std::nullopt), "third");
    EXPECT_EQ(S::interpret("first", "ordinal", std::nullopt), "first");
    EXPECT_EQ(S::interpret("12-34", "digits", std::nullopt), "one two three four");
    EXPECT_EQ(S::interpret("+1 (555) 010-4477", "telephone", std::nullopt),
              "one five five five zero one zero four four seven seven");
    // Without a digit, telephone gives an empty string and not the original content, unlike
    // ordinal with "first" above.
    EXPECT_EQ(S::interpret("no number", "telephone", std::nullopt), "");
}

TEST(SayAsInterpreterTest, Dates) {
    struct Case {
        const char* content;
        std::optional<std::string> format;
        const char* words;
    };
    // The format fixes both the order of reading and the order of speaking. 13/01/2024 has no
    // month 13 under the default order and stays as written, but under dmy it becomes the
    // thirteenth of January. Two parts are too few for the default order, so "7/4" is read only
    // when the format is "md".
    const Case cases[] = {
        {"12/25/2023", std::nullopt, "December twenty-fifth twenty twenty-three"},
        {"13/01/2024", std::nullopt, "13/01/2024"},
        {"13/01/2024", "DMY", "thirteenth January twenty twenty-four"},
        {"25.12.2023", "dmy", "twenty-fifth December twenty twenty-three"},
        {"2023-12-25", "ymd", "twenty twenty-three December twenty-fifth"},
        {"1999", "y", "nineteen ninety-nine"},
        {"7", "m", "July"},
        {"3", "d", "third"},
        {"7/4", "md", "July fourth"},
        {"4/7", "dm", "fourth July"},
        {"7/4/1776", "xyz", "July fourth seventeen seventy-six"},
        {"7/4", std::nullopt, "7/4"},
        {"today", std::nullopt, "today"},
        // The format is lower-cased but not trimmed; an unknown format reads as "mdy".
        {"4/7/1776", " DMY", "April seventh seventeen seventy-six"},
        {"\u0663/4/2000", std::nullopt, "\u0663/4/2000"},
    };
    for (const Case& c : cases) EXPECT_EQ(S::interpret(c.content, "date", c.format), c.words) << c.content;
}

TEST(SayAsInterpreterTest, TimesAndDurations) {
    // An apostrophe marks minutes and a double quote seconds, and only the digits right before the
    // mark count: "1:30'" is thirty minutes. Zero parts are left out, and if nothing remains the
    // content returns unchanged. With a colon, minutes are not limited to 59 and seconds are
    // ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"1:30'", "thirty minutes"},      {"2'", "two minutes"},          {"1'30\"", "one minute thirty seconds"},
        {"45\"", "forty-five seconds"},   {"0'1\"", "one second"},        {"0'0\"", "0'0\""},
        {"13:45", "thirteen forty-five"}, {"3:00", "three o'clock"},      {"3:05", "three oh five"},
        {"3 : 15", "three fifteen"},      {"10:75", "ten seventy-five"},  {"12:30:15", "twelve thirty"},
        {"3:15 pm", "3:15 pm"},           {"noon", "noon"},               {"0:00", "zero o'clock"}};
    for (const auto& [content, words] : cases) EXPECT_EQ(S::interpret(content, "time", std::nullopt), words) << content;
}

TEST(SayAsInterpreterTest, Fractions) {
    // Two and four have words of their own; other denominators use the ordinal. The plural depends
    // on the numerator being anything but 1, hence "zero fifths" and "minus one halves". A zero
    // denominator leaves the text alone.
    const std::pair<const char*, const char*> cases[] = {
        {"1/2", "one half"},        {"3/4", "three quarters"},    {"2/3", "two thirds"},
        {"1/8", "one eighth"},      {"5/16", "five sixteenths"},  {"0/5", "zero fifths"},
        {"1/1", "one first"},       {"3 / 4", "three quarters"},  {"1 1/2", "one and one half"},
        {"2+3/4", "two and three quarters"}, {"-1/2", "minus one halves"}, {"3/0", "3/0"}, {"a/b", "a/b"}};
    for (const auto& [content, words] : cases)
        EXPECT_EQ(S::interpret(content, "fraction", std::nullopt), words) << content;
}
