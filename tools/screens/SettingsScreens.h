#pragma once

#include <vector>

#include "tools/screens/ScreenCatalog.h"

namespace parlora::screens {

// The settings' AI tab in full (speech models loading, an Ollama pull under way, the Azure form,
// the own voice), the enrollment sheet and every onboarding step.
std::vector<ScreenState> settingsScreenStates();

} // namespace parlora::screens
