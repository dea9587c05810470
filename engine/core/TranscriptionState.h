/*
 * Defines the stages of a transcription, a list for iterating over them, and their display text.
 */
#pragma once

#include <array>
#include <string>

namespace auralex {

enum class TranscriptionState { convertingAudio, transcribing, finished };

// The size is explicit, so a new enumerator needs its own entry and a larger count.
inline constexpr std::array<TranscriptionState, 3> allTranscriptionStates = {
    TranscriptionState::convertingAudio, TranscriptionState::transcribing, TranscriptionState::finished};

// "Converting Audio", "Transcribing", "Finished".
std::string toString(TranscriptionState state);

} // namespace auralex
