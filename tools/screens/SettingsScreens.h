#pragma once

#include <vector>

#include "tools/screens/ScreenCatalog.h"

namespace parlora::screens {

// The settings' AI tab in full (speech models loading, an Ollama pull under way, the Azure form,
// the own voice), the enrollment sheet and every onboarding step.
std::vector<ScreenState> settingsScreenStates();
// The settings' "Eigene Stimme" sheet as its window comes up, in each of its states: recording,
// saving, each way it fails, and after one and five retries that failed again.
std::vector<ScreenState> enrollmentSheetStates();

} // namespace parlora::screens
