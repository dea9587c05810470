#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QTest>

#include "app/services/speech/StreamingTranscriber.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "platform/defaults/UserDefaults.h"
#include "tools/screens/FixtureApp.h"

namespace parlora::ui::detailtest {

// Starts a recording titled `title` in `viewModel` (the app's own, or one of its own as the tray
// panel has), without the disclosure reminder; the meeting's id, or none when it did not start.
inline std::optional<Uuid> startRecording(screens::FixtureApp& app, MeetingListViewModel& viewModel, const QString& title)
{
    app.services().defaults().set("disableDisclosureReminder", true);
    viewModel.startRecordingTitled(title);
    if (!QTest::qWaitFor([&] { return viewModel.isRecording(); }, 5000))
        return std::nullopt;
    return *viewModel.currentMeetingID();
}

// Hands the live transcript one chunk's audio and waits for its line, then a second more that only
// the stop transcribes; false when the line did not come.
[[nodiscard]] inline bool makeOneLiveLine(StreamingTranscriber& live)
{
    live.appendSamples(std::vector<float>(16000 * 5, 0.1f), AudioSource::microphone);
    if (!QTest::qWaitFor([&] { return live.partialSegments().size() == 1; }, 5000))
        return false;
    live.appendSamples(std::vector<float>(16000, 0.1f), AudioSource::microphone);
    return true;
}

} // namespace parlora::ui::detailtest
