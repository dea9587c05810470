#include "platform/audio/AudioDevices.h"

#include "platform/audio/PulseConnection.h"

namespace platform {

namespace {

struct Listing {
    pa_threaded_mainloop* mainloop;
    std::vector<AudioInputDevice> devices;
};

void collectSource(pa_context*, const pa_source_info* info, int end, void* userdata)
{
    auto* listing = static_cast<Listing*>(userdata);
    if (end || !info) {
        pa_threaded_mainloop_signal(listing->mainloop, 0);
        return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    listing->devices.push_back({info->index, info->name ? info->name : "", info->description ? info->description : ""});
}

} // namespace

std::vector<AudioInputDevice> listAudioInputDevices()
{
    PulseConnection connection("Parlora device list");
    Listing listing{connection.mainloop(), {}};
    PulseLock lock(connection);
    connection.await(pa_context_get_source_info_list(connection.context(), collectSource, &listing));
    return std::move(listing.devices);
}

} // namespace platform
