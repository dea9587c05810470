/*
 * Builds the pipeline's errors, each factory pairing one kind with a finished English sentence.
 * Arguments such as paths, counts and reasons survive only inside that text, so code that must
 * tell cases apart uses the kind. The braced returns call the private constructor, which static
 * members may reach.
 */
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"

#include "toolkit/tts/kokoro-ane/KokoroAneConstants.h"

namespace sonexa {

// The argument is free text: the model store passes a stage's file name, "vocab.json" or a note
// about the voice pack.
KokoroAneError KokoroAneError::modelNotLoaded(const std::string& what) {
    return {Kind::modelNotLoaded, "KokoroAne model '" + what + "' not loaded. Call initialize() first."};
}

KokoroAneError KokoroAneError::downloadFailed(const std::string& reason) {
    return {Kind::downloadFailed, "KokoroAne download failed: " + reason};
}

KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& location) {
    return {Kind::vocabMissing, "KokoroAne vocab.json not found at " + location.string() + "."};
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& location, const std::string& reason) {
    return {Kind::vocabParseFailed, "KokoroAne vocab.json at " + location.string() + " is malformed: " + reason};
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& location) {
    return {Kind::voicePackMissing, "KokoroAne voice pack not found at " + location.string() + "."};
}

KokoroAneError KokoroAneError::invalidVoicePack(const std::string& reason) {
    return {Kind::invalidVoicePack, "KokoroAne voice pack is invalid: " + reason};
}

// The limit is read from the constants, so text and constant can't drift apart. A count of 600
// reads "has 600 characters (max 510)."
KokoroAneError KokoroAneError::phonemeSequenceTooLong(std::int64_t count) {
    return {Kind::phonemeSequenceTooLong, "KokoroAne phoneme sequence has " + std::to_string(count) +
                                              " characters (max " +
                                              std::to_string(KokoroAneConstants::maxPhonemeLength) + ")."};
}

KokoroAneError KokoroAneError::inputProcessingFailed(const std::string& reason) {
    return {Kind::inputProcessingFailed, "KokoroAne input processing failed: " + reason};
}

// Here the caller supplies the cap as well, unlike the phoneme limit above, which is fixed. 2100
// frames against 2000 read "T_a=2100 frames > MAX_FRAMES=2000".
KokoroAneError KokoroAneError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    return {Kind::acousticFramesExceedCap, "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
                                               " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input."};
}

KokoroAneError KokoroAneError::predictionFailed(const std::string& stage, const std::string& underlying) {
    return {Kind::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + underlying};
}

// Both shapes are plain descriptions, not parsed or compared here. An output missing from a stage,
// for instance, arrives with "nil" as the shape received.
KokoroAneError KokoroAneError::unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                     const std::string& got) {
    return {Kind::unexpectedOutputShape,
            "KokoroAne stage '" + stage + "' returned unexpected shape (expected " + expected + ", got " + got + ")."};
}

KokoroAneError KokoroAneError::audioConversionFailed(const std::string& reason) {
    return {Kind::audioConversionFailed, "KokoroAne audio conversion failed: " + reason};
}

} // namespace sonexa
