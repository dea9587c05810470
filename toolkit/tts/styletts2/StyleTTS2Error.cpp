/*
 * Builds the user-facing text of an error from its kind and message; depending on the kind, the
 * message is a trailing detail or a model name set inside the sentence.
 */
#include "toolkit/tts/styletts2/StyleTTS2Error.h"

namespace sonexa {

std::string StyleTTS2Error::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::downloadFailed: return "StyleTTS2 download failed: " + message;
    case Kind::corruptedModel: return "StyleTTS2 model " + message + " is corrupted";
    case Kind::modelNotFound: return "StyleTTS2 model " + message + " not found";
    case Kind::processingFailed: return "StyleTTS2 processing failed: " + message;
    case Kind::invalidConfiguration: return "StyleTTS2 invalid configuration: " + message;
    }
    // Reached only with a value outside the enumerators, such as one made by a cast.
    return "StyleTTS2 error: " + message;
}

} // namespace sonexa
