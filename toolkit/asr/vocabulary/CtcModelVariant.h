#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/shared/download/Repo.h"

namespace sonexa {

// The CTC model pairs that vocabulary boosting can run on.
enum class CtcModelVariant { ctc110m, ctc06b };

namespace CtcModelVariants {

// "ctc110m", "ctc06b"
std::string rawValue(CtcModelVariant variant);
std::optional<CtcModelVariant> fromRawValue(std::string_view raw);
const std::vector<CtcModelVariant>& allCases();
std::string displayName(CtcModelVariant variant);
Repo repo(CtcModelVariant variant);

} // namespace CtcModelVariants

} // namespace sonexa
