/*
 * Builds the text of a Magpie error from two strings and two numbers whose meaning depends on the
 * kind; a kind that needs fewer ignores the rest. The constructor calls it while building the base
 * class, so it must not depend on the object's fields.
 */
#include "toolkit/tts/common/MagpieError.h"

namespace sonexa {

std::string MagpieError::describe(Kind kind, const std::string& first, const std::string& second, int number,
                                  int maxLength) {
    switch (kind) {
    case Kind::modelFileNotFound: return "Magpie model file not found: " + first;
    case Kind::corruptedModel: return "Magpie model appears corrupted: " + first + " (" + second + ")";
    case Kind::downloadFailed: return "Magpie download failed: " + first;
    case Kind::invalidConstants: return "Magpie constants invalid: " + first;
    case Kind::unsupportedLanguage: return "Magpie does not support language code: " + first;
    case Kind::tokenizerDataMissing: return "Tokenizer data missing for " + first + ": " + second;
    case Kind::textTooLong:
        // With number 300 and maxLength 256 this reads "Text produced 300 tokens; Magpie accepts
        // at most 256."
        return "Text produced " + std::to_string(number) + " tokens; Magpie accepts at most " +
               std::to_string(maxLength) + ".";
    case Kind::invalidNpyFile: return "Invalid .npy file at " + first + ": " + second;
    case Kind::inferenceFailed: return "Magpie " + first + " inference failed: " + second;
    // The bound is the number of built-in speakers, whatever number of embeddings is loaded.
    case Kind::invalidSpeakerIndex:
        // The range is half-open: 0 to 4 are valid and 5 is not.
        return "Invalid Magpie speaker index " + std::to_string(number) + " (valid range: 0..<5).";
    case Kind::notInitialized: return "Magpie TTS manager has not been initialized. Call initialize() first.";
    }
    return {};
}

} // namespace sonexa
