#include <memory>
#include <string>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "testing/TestPaths.h"
#include "toolkit/shared/text/TextNormalizer.h"

using sonexa::ASRResult;
using sonexa::TextNormalizer;

namespace {

// The stand-in libraries built beside this test (tests/toolkit/shared/CMakeLists.txt): "full",
// "noversion" or "nosentence".
std::string itnLibrary(const std::string& variant) {
    return (testsupport::binaryDir() / "tests/toolkit/shared" / ("libsonexa_test_itn_" + variant + ".so")).string();
}

// A library opened privately, so its symbols reach only the normaliser built over it.
struct Library {
    // RTLD_LOCAL keeps the symbols out of the process scope that a default-built normalizer
    // searches. RTLD_NOW makes an unresolved function fail here, at opening, and not at a later
    // call.
    explicit Library(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    // Closing may unload the code a normalizer calls into. The tests declare the Library before
    // its normalizer, and since locals are destroyed in reverse order, the library goes last.
    ~Library() {
        if (handle) dlclose(handle);
    }
    TextNormalizer::SymbolLookup lookup() const {
        // The handle is captured by value, so the lookup needs the library to stay open but keeps
        // no pointer to this object.
        return [h = handle](const char* name) { return dlsym(h, name); };
    }
    void* handle;
};

ASRResult sampleResult(std::string text) {
    // The optional members are filled as well, so that comparing whole results notices when
    // normalizing drops or alters one.
    ASRResult r;
    r.text = std::move(text);
    r.confidence = 0.9f;
    r.duration = 2.5;
    r.processingTime = 0.1;
    r.tokenTimings = std::vector<sonexa::TokenTiming>{{"▁twenty", 7, 0.0, 0.08, 0.8f}};
    r.performanceMetrics = sonexa::ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 4.0f, 100.0f, std::nullopt};
    r.ctcDetectedTerms = std::vector<std::string>{"Parlora"};
    r.ctcAppliedTerms = std::vector<std::string>{};
    return r;
}

} // namespace

TEST(TextNormalizerTest, WithoutTheLibraryTextPassesThrough) {
    // This test binary does not link the library, so the process scope lacks it.
    TextNormalizer normalizer;
    EXPECT_FALSE(normalizer.isNativeAvailable());
    // This text has the word dash and uneven spaces, which would be tidied if a library were
    // present; without one, even that step has to be left out.
    const std::string text = "  one  dash   two ";
    EXPECT_EQ(normalizer.normalize(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text, 4), text);
    EXPECT_EQ(normalizer.normalizeRaw(text), text);
    EXPECT_FALSE(normalizer.version());
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_FALSE(normalizer.removeRule("x"));
    const ASRResult result = sampleResult("five percent");
    EXPECT_EQ(normalizer.normalizeResult(result), result);
}

TEST(TextNormalizerTest, LibraryWithoutVersionCountsAsMissing) {
    Library library(itnLibrary("noversion"));
    // The handle has to be checked before the lookup is used: with glibc a null handle means the
    // default search scope, so dlsym would search the whole process and not fail.
    ASSERT_TRUE(library.handle) << dlerror();
    TextNormalizer normalizer(library.lookup());
    EXPECT_FALSE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.normalize("a dash b"), "a dash b");
    EXPECT_EQ(normalizer.normalizeRaw("a"), "a");
}

TEST(TextNormalizerTest, CandidateOrderAndPreparation) {
    Library full(itnLibrary("full")), noSentence(itnLibrary("nosentence"));
    ASSERT_TRUE(full.handle && noSentence.handle) << dlerror();
    TextNormalizer withAll(full.lookup()), withoutSentence(noSentence.lookup());
    ASSERT_TRUE(withAll.isNativeAvailable());
    ASSERT_TRUE(withoutSentence.isNativeAvailable());

    struct Case {
        const TextNormalizer* normalizer;
        std::string input, normalizeOut, sentenceOut, rawOut;
    };
    // Spaces are collapsed and trimmed only when a trigger word such as dash, Percent or slash
    // stands alone between spaces, in either case. "dashes", "period." and a word joined by a tab
    // do not trigger it, so their double spaces stay. Without the sentence functions both calls
    // fall back to "[n]". When the library gives NULL, the tidied text comes back, but
    // normalizeRaw returns the untouched input.
    const Case cases[] = {
        {&withAll, "a  dash b", "[s]a dash b", "[m3]a dash b", "[n]a  dash b"},
        {&withAll, "Percent  x", "[s]Percent x", "[m3]Percent x", "[n]Percent  x"},
        {&withAll, "two  dashes ", "[s]two  dashes ", "[m3]two  dashes ", "[n]two  dashes "},
        {&withAll, "period. x  y", "[s]period. x  y", "[m3]period. x  y", "[n]period. x  y"},
        {&withAll, "a\tdash  b", "[s]a\tdash  b", "[m3]a\tdash  b", "[n]a\tdash  b"},
        {&withoutSentence, " x  slash y", "[n]x slash y", "[n]x slash y", "[n] x  slash y"},
        {&withAll, "RETURN_NULL  dash", "RETURN_NULL dash", "RETURN_NULL dash", "RETURN_NULL  dash"},
        {&withAll, "RETURN_NULL  x", "RETURN_NULL  x", "RETURN_NULL  x", "RETURN_NULL  x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.normalizer->normalize(c.input), c.normalizeOut);
        EXPECT_EQ(c.normalizer->normalizeSentence(c.input, 3), c.sentenceOut);
        EXPECT_EQ(c.normalizer->normalizeRaw(c.input), c.rawOut);
    }
    EXPECT_EQ(withAll.version(), "fake-itn 1.0");
}

TEST(TextNormalizerTest, RulesAndResults) {
    Library full(itnLibrary("full"));
    ASSERT_TRUE(full.handle) << dlerror();
    TextNormalizer normalizer(full.lookup());
    // Rules live in the library and not in the normalizer, so the count below is reliable only
    // after clearing what may be left.
    normalizer.clearRules();
    normalizer.addRule("five", "5");
    normalizer.addRule("percent", "%");
    EXPECT_EQ(normalizer.ruleCount(), 2);
    // percent is a trigger word, so the two spaces become one before the library replaces both
    // words; otherwise the result would be "[s]5  %".
    EXPECT_EQ(normalizer.normalize("five  percent"), "[s]5 %");

    const ASRResult input = sampleResult("five percent");
    const ASRResult output = normalizer.normalizeResult(input);
    EXPECT_EQ(output.text, "[s]5 %");
    // When the text changes, the performance metrics are dropped, while timings, term lists,
    // confidence and duration are carried over.
    EXPECT_FALSE(output.performanceMetrics);
    EXPECT_EQ(output.tokenTimings, input.tokenTimings);
    EXPECT_EQ(output.ctcDetectedTerms, input.ctcDetectedTerms);
    EXPECT_EQ(output.ctcAppliedTerms, input.ctcAppliedTerms);
    EXPECT_EQ(output.confidence, input.confidence);
    EXPECT_EQ(output.duration, input.duration);

    EXPECT_TRUE(normalizer.removeRule("five"));
    EXPECT_FALSE(normalizer.removeRule("five"));
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
    // A result the library leaves unchanged comes back as it was, metrics included.
    const ASRResult unchanged = sampleResult("RETURN_NULL");
    EXPECT_EQ(normalizer.normalizeResult(unchanged), unchanged);
}

TEST(TextNormalizerTest, ProcessScopeFindsAGloballyLoadedLibrary) {
    // RTLD_GLOBAL puts the symbols into the process scope, where a default-built normalizer looks,
    // so this has to come before the normalizer is made. The handle stays open until the process
    // ends.
    void* handle = dlopen(itnLibrary("full").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_TRUE(handle) << dlerror();
    TextNormalizer normalizer;
    EXPECT_TRUE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.normalizeRaw("x"), "[n]x");
    // The shared instance keeps whatever it found first; only its identity is checked here.
    EXPECT_EQ(&TextNormalizer::shared(), &TextNormalizer::shared());
}
