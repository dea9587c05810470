/*
 * Mends a WAV header that understates its samples, then judges the result by reading the file
 * through AVAudioFile before and after. The old layout is taken first, because undoing needs its
 * sizes.
 */
#include "platform/audio/WavHeaderMend.h"

#include "platform/audio/AVAudioFile.h"
#include "platform/audio/WavLayout.h"

#include <optional>

namespace platform {

namespace {

// The frames the program's reader takes from the file; -1 when it cannot open it.
std::int64_t framesRead(const std::filesystem::path& path)
{
    try {
        return AVAudioFile(path).length();
    } catch (const std::exception&) {
        return -1;
    }
}

} // namespace

WavHeaderMend::Outcome WavHeaderMend::mend(const std::filesystem::path& path)
{
    const std::optional<WavLayout> before = WavLayout::of(path);
    if (!before || !before->understates())
        return Outcome::unneeded;
    const std::int64_t framesBefore = framesRead(path);
    // False here means a fresh look found nothing to mend, so nothing was written.
    if (!WavLayout::mendSizes(path))
        return Outcome::unneeded;
    // Going from 1000 frames to -1 is undone; from -1, any result counts as mended.
    if (framesRead(path) >= framesBefore)
        return Outcome::mended;
    WavLayout::restoreSizes(path, *before);
    return Outcome::undone;
}

const char* toString(WavHeaderMend::Outcome outcome)
{
    switch (outcome) {
    case WavHeaderMend::Outcome::unneeded: return "unneeded";
    case WavHeaderMend::Outcome::mended: return "mended";
    case WavHeaderMend::Outcome::undone: return "undone";
    }
    return "";
}

} // namespace platform
