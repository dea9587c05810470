/*
 * Pins the fixed facts of each model variant: raw name, display name, repository and folder. One
 * table drives every lookup, and its rows must stand in the order of allCases, since both are
 * walked by the same index.
 */
#include "toolkit/asr/vocabulary/CtcModelVariant.h"

#include <gtest/gtest.h>

namespace sonexa {
namespace {

TEST(CtcModelVariantTest, CasesNameTheirRepositories) {
    struct Case {
        CtcModelVariant variant;
        std::string raw, display, repository, folder;
    };
    const std::vector<Case> cases = {
        {CtcModelVariant::ctc110m, "ctc110m", "Parakeet CTC 110M (hybrid)", "Tidewell/parakeet-ctc-110m-coreml",
         "parakeet-ctc-110m-coreml"},
        {CtcModelVariant::ctc06b, "ctc06b", "Parakeet CTC 0.6B (pure)", "Tidewell/parakeet-ctc-0.6b-coreml",
         "parakeet-ctc-0.6b-coreml"},
    };
    // Stops the test on a size mismatch, because the loop indexes allCases by positions in the
    // table.
    ASSERT_EQ(CtcModelVariants::allCases().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(CtcModelVariants::allCases()[i], c.variant);
        EXPECT_EQ(CtcModelVariants::rawValue(c.variant), c.raw);
        EXPECT_EQ(CtcModelVariants::fromRawValue(c.raw), c.variant);
        EXPECT_EQ(CtcModelVariants::displayName(c.variant), c.display);
        EXPECT_EQ(CtcModelVariants::repo(c.variant).rawValue(), c.repository);
        EXPECT_EQ(CtcModelVariants::repo(c.variant).folderName(), c.folder);
    }
    // Parsing is an exact match: another case, a trailing space or a mere prefix such as "ctc06"
    // gives no variant.
    for (const char* raw : {"", "CTC110M", "ctc110m ", "ctc06"}) EXPECT_FALSE(CtcModelVariants::fromRawValue(raw)) << raw;
}

} // namespace
} // namespace sonexa
