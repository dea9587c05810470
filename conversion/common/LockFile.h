#pragma once

#include <filesystem>

namespace convertwhisper {

// Whether a program holds the flock on `lockFile` now. A program killed during its install leaves
// its lock file behind but holds nothing, so the file's existence alone says nothing about another
// install at work. Probing takes a shared lock for a moment: an install starting in that moment is
// refused as one running elsewhere and waits for this one, as it would for any holder.
bool lockFileHeld(const std::filesystem::path& lockFile);

} // namespace convertwhisper
