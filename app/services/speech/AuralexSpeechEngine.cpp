#include "app/services/speech/TranscriptionService.h"

namespace parlora {

// The engine class of the speech-recognition engine is not part of this build yet; until it is,
// a load fails the way a missing engine does and the caller reports it.
std::shared_ptr<SpeechEngine> makeAuralexEngine(const auralex::AuralexConfig&) {
    throw TranscriptionError(TranscriptionError::Kind::modelUnavailable);
}

} // namespace parlora
