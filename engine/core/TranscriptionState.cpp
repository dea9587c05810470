/*
 * Maps each transcription state to fixed display text; a value outside the three enumerators gives
 * an empty string.
 */
#include "engine/core/TranscriptionState.h"

namespace auralex {

std::string toString(TranscriptionState state) {
    switch (state) {
    case TranscriptionState::convertingAudio: return "Converting Audio";
    case TranscriptionState::transcribing: return "Transcribing";
    case TranscriptionState::finished: return "Finished";
    }
    return {};
}

} // namespace auralex
