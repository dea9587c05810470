/*
 * Asks the sound server which source to record, over a connection opened for one lookup and closed
 * after it. lookUp() sends its queries one after another, since each needs the name the previous
 * one returned. The callbacks run on the connection's loop thread, store their answer in a shared
 * Query and signal the loop, which wakes the waiting await().
 */
#include "platform/audio/SoundSources.h"

#include "platform/audio/PulseConnection.h"

namespace platform {

namespace {

struct Query {
    pa_threaded_mainloop* mainloop = nullptr;
    std::optional<std::string> defaultSource;
    std::optional<std::string> defaultSink;
    std::optional<std::string> monitorOfSink;
    std::optional<AudioSourceInfo> source;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    // A null or empty name leaves the field absent, so lookUp() ends there and does not query by
    // it.
    if (info && info->default_source_name && *info->default_source_name)
        query->defaultSource = info->default_source_name;
    if (info && info->default_sink_name && *info->default_sink_name)
        query->defaultSink = info->default_sink_name;
    pa_threaded_mainloop_signal(query->mainloop, 0);
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int end, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    // The entry comes with end at 0, then a closing call has it nonzero, negative on failure. The
    // name is copied because info lasts only for the callback.
    if (!end && info && info->monitor_source_name) query->monitorOfSink = info->monitor_source_name;
    if (end) pa_threaded_mainloop_signal(query->mainloop, 0);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int end, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    if (!end && info)
        query->source = AudioSourceInfo{info->index, info->name ? info->name : "", info->sample_spec.rate,
                                        info->sample_spec.channels, info->monitor_of_sink != PA_INVALID_INDEX};
    if (end) pa_threaded_mainloop_signal(query->mainloop, 0);
}

// Looks up the default source, or the monitor of the default sink.
std::optional<AudioSourceInfo> lookUp(bool monitorOfDefaultSink)
{
    PulseConnection connection(monitorOfDefaultSink ? "Parlora system audio lookup" : "Parlora input lookup");
    Query query;
    query.mainloop = connection.mainloop();
    // Declared after the connection so that it unlocks first: release() stops the loop, which
    // would deadlock with the lock still held. While await() waits, the lock is free for the
    // callbacks.
    PulseLock lock(connection);
    connection.await(pa_context_get_server_info(connection.context(), onServerInfo, &query));
    std::optional<std::string> sourceName = query.defaultSource;
    if (monitorOfDefaultSink) {
        if (!query.defaultSink) return std::nullopt;
        connection.await(pa_context_get_sink_info_by_name(connection.context(), query.defaultSink->c_str(), onSinkInfo, &query));
        // Overwrites the default source even when absent, so a sink without a monitor never yields
        // the microphone.
        sourceName = query.monitorOfSink;
    }
    if (!sourceName) return std::nullopt;
    connection.await(pa_context_get_source_info_by_name(connection.context(), sourceName->c_str(), onSourceInfo, &query));
    return query.source;
}

} // namespace

std::optional<AudioSourceInfo> defaultInputSource()
{
    return lookUp(false);
}

std::optional<AudioSourceInfo> defaultOutputMonitor()
{
    return lookUp(true);
}

bool isAccessDenied(const AudioError& error)
{
    // Connection failures carry the server's own error text; access refusals have exactly this one.
    return error.kind() == AudioError::Kind::deviceUnavailable
        && std::string(error.what()).find(pa_strerror(PA_ERR_ACCESS)) != std::string::npos;
}

} // namespace platform
