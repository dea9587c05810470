/*
 * Maps each CTC model variant to its identifier, display name and repository. The two-way choices
 * treat anything but ctc110m as ctc06b, so a new variant needs its own branch in them and an entry
 * in allCases.
 */
#include "toolkit/asr/vocabulary/CtcModelVariant.h"

namespace sonexa::CtcModelVariants {

std::string rawValue(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

// Matching is exact and case-sensitive, and must mirror rawValue.
std::optional<CtcModelVariant> fromRawValue(std::string_view raw) {
    if (raw == "ctc110m") return CtcModelVariant::ctc110m;
    if (raw == "ctc06b") return CtcModelVariant::ctc06b;
    return std::nullopt;
}

const std::vector<CtcModelVariant>& allCases() {
    static const std::vector<CtcModelVariant> cases = {CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
    return cases;
}

std::string displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? Repo(Repo::parakeetCtc110m) : Repo(Repo::parakeetCtc06b);
}

} // namespace sonexa::CtcModelVariants
