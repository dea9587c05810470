/*
 * Creates the pipeline's shared logger on first use, once across all threads.
 */
#include "toolkit/tts/kokoro/KokoroSynthesizerLogger.h"

namespace sonexa::KokoroSynthesizer {

const AppLogger& logger() {
    static const AppLogger instance("KokoroSynthesizer");
    return instance;
}

} // namespace sonexa::KokoroSynthesizer
