#pragma once

#include "app/model/Uuid.h"

namespace parlora {

class MeetingListViewModel;

// The floating panels of a running recording, as the screens supply them: the recorder panel and the
// live-agent panel. A view model opens both when its capture has started and closes both at the stop.
// Showing a panel that is open does nothing; closing one that is not open does nothing.
// Thread rule: the UI thread.
class RecordingPanels {
public:
    virtual ~RecordingPanels() = default;
    virtual void showRecorder(MeetingListViewModel& viewModel) = 0;
    virtual void closeRecorder() = 0;
    virtual void showAgentOverlay(MeetingListViewModel& viewModel, const Uuid& meetingID) = 0;
    virtual void closeAgentOverlay() = 0;
};

} // namespace parlora
