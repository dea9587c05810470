#pragma once

#include "engine/core/JSONForm.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace auralex {

// Whether long audio is cut at silences before transcription.
enum class ChunkingStrategy { none, vad };

inline constexpr std::array<ChunkingStrategy, 2> allChunkingStrategies = {ChunkingStrategy::none, ChunkingStrategy::vad};

// "none" or "vad".
std::string toString(ChunkingStrategy strategy);
// Exactly "none" or "vad"; absent for any other text.
std::optional<ChunkingStrategy> chunkingStrategyFromString(std::string_view text);

// Written as its text.
AURALEX_JSON_FORM(ChunkingStrategy)

} // namespace auralex
