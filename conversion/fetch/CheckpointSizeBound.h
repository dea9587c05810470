#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parlora {

// The most the fetched files of a published checkpoint can take together, judged from the model the
// repository claims to hold, with generous room: a listing far beyond it is no checkpoint of that
// model, and fetching it would only fill the disk and, for the speaker models, the memory of the
// conversion. Absent for a repository whose model is not known here.
std::optional<std::uint64_t> largestCheckpointBytes(std::string_view repository);

} // namespace parlora
