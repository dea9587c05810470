#pragma once

#include "toolkit/tts/common/TTSError.h"

namespace sonexa {

// PocketTTS fails with the same four cases and texts as the other speech engines.
using PocketTTSError = TTSError;

} // namespace sonexa
