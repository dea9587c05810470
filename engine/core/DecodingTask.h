#pragma once

#include "engine/core/JSONForm.h"

#include <array>
#include <string>

namespace auralex {

// Transcribe in the spoken language, or translate into English.
enum class DecodingTask { transcribe, translate };

inline constexpr std::array<DecodingTask, 2> allDecodingTasks = {DecodingTask::transcribe, DecodingTask::translate};

// "transcribe" or "translate".
std::string toString(DecodingTask task);

// Written as {"transcribe": {}} or {"translate": {}}.
AURALEX_JSON_FORM(DecodingTask)

} // namespace auralex
