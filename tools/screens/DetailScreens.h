#pragma once

#include <vector>

#include "tools/screens/ScreenCatalog.h"

namespace parlora::screens {

// The meeting detail screen: every fixture meeting on every tab, the processing and error
// banners, and the live transcript of a running recording.
std::vector<ScreenState> detailScreenStates();

// A window with the detail screen of one meeting; its properties are "viewModel", "services" and
// "meetingID".
extern const char* const detailWindowQml;

} // namespace parlora::screens
