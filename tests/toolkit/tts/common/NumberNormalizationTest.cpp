/*
 * Checks how numbers in a text are turned into words before speech synthesis. The steps for
 * currency, clock times, decimals, units and integers are called one by one to pin down what each
 * changes and what it leaves alone. preprocess() is then called on whole texts to show the steps
 * working together, where one step's leftover digits are spelled by another.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/common/TtsTextPreprocessor.h"

using namespace sonexa;
namespace P = sonexa::TtsTextPreprocessor;

TEST(NumberNormalizationTest, CurrencyAmounts) {
    // Rounding works on the amount as a whole: "$2.999" becomes 300 cents and carries into "three
    // dollars". With a scale word the fraction is read digit by digit instead of as cents, and the
    // scale must be a full word, so "millionaire" stays outside the amount.
    const std::pair<const char*, const char*> cases[] = {
        {"$5", "five dollars"},
        {"$1", "one dollar"},
        {"$3.50", "three dollars and fifty cents"},
        {"\u20AC1.01", "one euro and one cent"},
        {"\u00A32.00", "two pounds"},
        {"$5 and $3.50", "five dollars and three dollars and fifty cents"},
        {"$0.50", "zero dollars and fifty cents"},
        {"$1.00", "one dollar"},
        {"$3.05", "three dollars and five cents"},
        // One fraction digit counts tens of cents; longer fractions round to the cent.
        {"$2.5", "two dollars and fifty cents"},
        {"$2.505", "two dollars and fifty-one cents"},
        {"$2.504", "two dollars and fifty cents"},
        {"$2.999", "three dollars"},
        {"$0.01", "zero dollars and one cent"},
        // Scale words belong to the amount.
        {"$5 million", "five million dollars"},
        {"$1.5 billion", "one point five billion dollars"},
        {"$2 hundred thousand", "two hundred thousand dollars"},
        {"$5 millionaire", "five dollars millionaire"},
        // Pence is the plural; one of them is a penny.
        {"\u00A30.05", "zero pounds and five pence"},
        {"\u00A31.01", "one pound and one penny"},
    };
    for (const auto& [text, spoken] : cases) EXPECT_EQ(P::expandCurrency(text), spoken) << text;
    // The yen sign is not handled by this step. In the full run below, the sign stays and just its
    // digit is spelled.
    EXPECT_EQ(P::expandCurrency("\u00A55"), "\u00A55");
    // This amount is too large for a 64-bit integer and is left as it was.
    EXPECT_EQ(P::expandCurrency("$99999999999999999999"), "$99999999999999999999");
    EXPECT_EQ(P::preprocess("\u00A55").text, "\u00A5five");
}

TEST(NumberNormalizationTest, ClockTimesLeaveDigitsForTheIntegerStep) {
    EXPECT_EQ(P::expandClockTimes("3:00 3:05 10:30 12:59"), "3 o'clock 3 oh 5 10 30 12 59");
    // Hours run from 1 to 12 and minutes up to 59; anything else keeps its colon. In the full run
    // the integer step then spells both sides, as in "thirteen:thirty".
    EXPECT_EQ(P::expandClockTimes("13:30 0:30 3:60"), "13:30 0:30 3:60");
    const std::pair<const char*, const char*> cases[] = {
        {"3:05", "three oh five"}, {"13:30", "thirteen:thirty"}, {"0:30", "zero:thirty"}, {"at 3:00", "at three o'clock"}};
    for (const auto& [text, spoken] : cases) EXPECT_EQ(P::preprocess(text).text, spoken) << text;
}

TEST(NumberNormalizationTest, Decimals) {
    EXPECT_EQ(P::expandDecimals("3.14"), "three point one four");
    EXPECT_EQ(P::expandDecimals("0.5 m"), "zero point five m");
    // A space is put between the number and the letters that touch it.
    EXPECT_EQ(P::expandDecimals("2.5kg"), "two point five kg");
    // A second point after the digits blocks the match, and so does a missing digit before the
    // point in the next case.
    EXPECT_EQ(P::expandDecimals("2.5."), "2.5.");
    EXPECT_EQ(P::expandDecimals("v .5"), "v .5");
    EXPECT_EQ(P::expandDecimals("no digits."), "no digits.");
}

TEST(NumberNormalizationTest, UnitsAfterDigitsAndNumberWords) {
    // The singular needs a count of exactly "1" or "one": "1.0" and "ONE" take the plural. "in" is
    // a unit after a number but stays a word before one, and "kgs" is no known abbreviation while
    // "lbs" is.
    const std::pair<const char*, const char*> cases[] = {
        {"2.5kg", "two point five kilograms"},
        {"1 kg", "one kilogram"},
        {"0 kg", "zero kilograms"},
        {"It weighs 5 kg", "It weighs five kilograms"},
        {"10 km and 3 mi", "ten kilometers and three miles"},
        {"5 kgs", "five kgs"},
        {"5 mins", "five mins"},
        {"in 1990", "in one thousand nine hundred ninety"},
        {"2 fl oz", "two fluid ounces"},
        {"3 in", "three inches"},
        {"6 ft", "six feet"},
        {"1 ft", "one foot"},
        {"1 \u00B0C", "one degree Celsius"},
        {"30 \u00B0C", "thirty degrees Celsius"},
        {"1 lbs", "one pound"},
        {"5 lbs", "five pounds"},
        {"1.0 h", "one point zero hours"},
        {"ONE km", "ONE kilometers"},
    };
    for (const auto& [text, spoken] : cases) EXPECT_EQ(P::preprocess(text).text, spoken) << text;
    EXPECT_EQ(P::expandUnits("5kg 1kg 1.0kg", P::massUnits()), "5 kilograms 1 kilogram 1.0 kilogram");
    EXPECT_EQ(P::expandUnits("one km", P::lengthUnits()), "one kilometer");
    // Every run of words before an abbreviation is found, however many there are.
    EXPECT_EQ(P::expandUnits("five kg, then six kg; seven  kg.kg", P::massUnits()),
              "five kilograms, then six kilograms; seven kilograms.kg");
    // The count is the whole run "twenty one", so its last word does not make the unit singular.
    EXPECT_EQ(P::expandUnits("twenty one km", P::lengthUnits()), "twenty one kilometers");
}

TEST(NumberNormalizationTest, PluralsOfUnitNames) {
    // A "y" turns into "ies" after a consonant, as in "city", but not after a vowel or when it
    // stands alone. Names that are already plural come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"inch", "inches"},  {"box", "boxes"},     {"dish", "dishes"},   {"day", "days"},
        {"city", "cities"},  {"leaf", "leaves"},   {"knife", "knives"},  {"gram", "grams"},
        {"fluid ounce", "fluid ounces"}, {"foot", "feet"}, {"pounds", "pounds"},
        {"degrees Celsius", "degrees Celsius"}, {"y", "ys"}};
    for (const auto& [name, plural] : cases) EXPECT_EQ(P::pluralizeUnit(name), plural) << name;
    EXPECT_EQ(P::unitNameForCount("degrees Kelvin", true), "degree Kelvin");
}

TEST(NumberNormalizationTest, Integers) {
    EXPECT_EQ(P::expandIntegers("42"), "forty-two");
    // The sign is kept as a character and only the digits are spelled.
    EXPECT_EQ(P::expandIntegers("-7"), "-seven");
    EXPECT_EQ(P::expandIntegers("2nd"), "2nd");
    // The value is above the largest signed 64-bit integer, about 9.22e18, so the digits stay.
    EXPECT_EQ(P::expandIntegers("12345678901234567890"), "12345678901234567890");
    EXPECT_EQ(P::expandIntegers("no digits"), "no digits");
}

TEST(NumberNormalizationTest, UnitsNextToOtherScriptsStillMatch) {
    // A no-break space is white space to the pattern, and a Kelvin sign is a "k" in any letter case.
    EXPECT_EQ(P::expandUnits("5\u00A0kg", P::massUnits()), "5 kilograms");
    EXPECT_EQ(P::expandUnits("five\u00A0kg", P::massUnits()), "five kilograms");
    EXPECT_EQ(P::expandUnits("two \u212Am", P::lengthUnits()), "two kilometers");
    // The single ligature character matches the two letters "fl".
    EXPECT_EQ(P::expandUnits("two \uFB02 oz", P::volumeUnits()), "two fluid ounces");
    // The abbreviation must end at a word boundary and directly follow the number, so a trailing
    // "s" or digit, or a leading "m", prevents the match.
    EXPECT_EQ(P::expandUnits("5kgs 5 kg5 mkg", P::massUnits()), "5kgs 5 kg5 mkg");
}
