/*
 * Detects the spoken language from a single window of audio, given as a file or as samples. The
 * file path is decoded to floats and joins the sample path, which pads the window, computes its
 * mel spectrogram, encodes it and asks the decoder for the language and its probabilities.
 */
#include "engine/auralex/Auralex.h"

#include "engine/core/WhisperError.h"
#include "engine/core/audio/AudioProcessor.h"
#include "engine/decoding/GreedyTokenSampler.h"

namespace auralex {

Auralex::LanguageDetection Auralex::detectLanguage(const std::string& audioPath) {
    platform::AVAudioPCMBuffer buffer = AudioProcessor::loadAudio(audioPath, AudioInputConfig::SumChannels{}, 0.0, 30.0);
    return detectLanguageInSamples(AudioProcessor::convertBufferToArray(buffer, 1024));
}

Auralex::LanguageDetection Auralex::detectLanguageInSamples(const std::vector<float>& audioArray) {
    using Kind = WhisperError::Kind;
    // Has to come first: loading sets the decoder's multilingual flag and supplies the tokenizer,
    // both checked next.
    ensureModelsLoaded();
    const auto decoder = textDecoder();
    if (!decoder->isModelMultilingual()) throw WhisperError(Kind::decodingFailed, "Language detection not supported for this model");
    const auto currentTokenizer = tokenizer();
    if (!currentTokenizer) throw WhisperError(Kind::tokenizerUnavailable, "Tokenizer is unavailable");

    DecodingOptions options;
    options.verbose = vantor::Logging::shared().logLevel() != vantor::Logging::LogLevel::none;
    const SpecialTokens& special = currentTokenizer->specialTokens();
    // The prompt holds only the start token because in Whisper the language token comes right
    // after it.
    const std::shared_ptr<DecodingInputs> inputs = decoder->prepareDecoderInputs({special.startOfTranscriptToken});

    const auto window = paddedWindow(audioArray, windowSampleCount());
    if (!window) throw WhisperError(Kind::transcriptionFailed, "Audio samples are nil");
    const auto mel = featureExtractor()->logMelSpectrogram(window);
    if (!mel) throw WhisperError(Kind::transcriptionFailed, "Mel output is nil");
    const auto encoded = audioEncoder()->encodeFeatures(mel);
    if (!encoded) throw WhisperError(Kind::transcriptionFailed, "Encoder output is nil");

    GreedyTokenSampler sampler(platform::Float16(0), special.endToken, options);
    DecodingResult result;
    try {
        // Any standard exception from the decoder reaches the caller as decodingFailed with a
        // fixed message.
        result = decoder->detectLanguage(encoded, inputs, sampler, options, 0.0f);
    } catch (const std::exception&) {
        throw WhisperError(Kind::decodingFailed, "Language detection failed");
    }
    return {result.language, result.languageProbs};
}

} // namespace auralex
