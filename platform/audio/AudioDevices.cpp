/*
 * Queries the PulseAudio server for its sources: the whole list without monitors, or one source by
 * index. Each function opens its own connection, takes the lock, starts a query and waits, while a
 * callback fills a struct on the waiting function's stack and signals the mainloop when the query
 * ends.
 */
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
    // A non-zero end closes the list, positive after the last source and negative on failure. Both
    // wake the waiter, so a failed query returns what was gathered until then.
    if (end || !info) {
        pa_threaded_mainloop_signal(listing->mainloop, 0);
        return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    listing->devices.push_back({info->index, info->name ? info->name : "", info->description ? info->description : ""});
}

struct Lookup {
    pa_threaded_mainloop* mainloop;
    AudioSourceLookup result;
};

void takeSource(pa_context* context, const pa_source_info* info, int end, void* userdata)
{
    auto* lookup = static_cast<Lookup*>(userdata);
    if (end < 0) lookup->result.error = pa_context_errno(context);
    // A source without a name gives an empty string, not nullopt, because a set name means the
    // source was found.
    if (!end && info) lookup->result.name = info->name ? info->name : "";
    if (end) pa_threaded_mainloop_signal(lookup->mainloop, 0);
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

AudioSourceLookup findAudioSource(std::uint32_t index)
{
    PulseConnection connection("Parlora device lookup");
    Lookup lookup{connection.mainloop(), {}};
    PulseLock lock(connection);
    connection.await(pa_context_get_source_info_by_index(connection.context(), index, takeSource, &lookup));
    if (!lookup.result.name && lookup.result.error == 0) lookup.result.error = pa_context_errno(connection.context());
    // Keeps the rule that a result without a name has a non-zero error.
    if (!lookup.result.name && lookup.result.error == 0) lookup.result.error = PA_ERR_NOENTITY;
    return lookup.result;
}

} // namespace platform
