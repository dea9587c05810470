#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/magpie/MagpieChunker.h"
#include "toolkit/tts/magpie/MagpieModelStore.h"
#include "toolkit/tts/magpie/MagpiePrefill.h"
#include "toolkit/tts/magpie/MagpieTokenizer.h"

// The Magpie pipeline: text encoder once, speaker prefill into the decoder cache, one decoder step and
// one local-sampler frame per audio frame, then the codec. Every call keeps its caches, arrays and
// random source to itself, so calls from several threads do not disturb each other.
// Models (feature names and shapes):
//   text_encoder  "text_tokens" int32 [1, 256], "text_mask" float32 [1, 256] -> "encoder_output".
//   decoder_step  "audio_embed" float32 [1, 1, D], "encoder_output", "encoder_mask" [1, 256], the cache's
//                 "cache_k<i>", "cache_v<i>", "position<i>" -> the cache outputs and "input" float16
//                 [1, 1, D], the hidden state the local sampler draws a frame from.
// Thread rule: immutable references only; any number of concurrent calls.
namespace sonexa {

class MagpieSynthesizer {
public:
    struct ChunkFrames {
        std::vector<std::vector<std::int32_t>> codebookRows; // [numCodebooks][numFrames]
        int numFrames = 0;
        bool finishedOnEos = false;
        double textEncoderSeconds = 0, prefillSeconds = 0, arLoopSeconds = 0, decoderStepSeconds = 0,
               samplerSeconds = 0;
    };

    // Called with each streamed chunk in order; returning false means the listener has gone away.
    using ChunkHandler = std::function<bool(const MagpieAudioChunk&)>;

    MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store, std::shared_ptr<MagpieTokenizer> tokenizer);

    void warmUp();
    MagpieSynthesisResult synthesize(const std::string& text, MagpieSpeaker speaker, MagpieLanguage language,
                                     const MagpieSynthesisOptions& options);
    // Chunks with a short first one; codes of later chunks are generated while earlier ones decode.
    // Stops between chunks when `stop` is requested or the handler returns false; errors are thrown
    // after the chunks delivered before them.
    void stream(const std::string& text, MagpieSpeaker speaker, MagpieLanguage language,
                const MagpieSynthesisOptions& options, const ChunkHandler& onChunk, std::stop_token stop = {});
    MagpieSynthesisResult synthesizePhonemes(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                             const MagpieSynthesisOptions& options);
    MagpieSynthesisResult synthesizeTokens(const MagpieTokenizedText& tokens, MagpieSpeaker speaker,
                                           const MagpieSynthesisOptions& options);
    ChunkFrames generateCodes(const MagpieTokenizedText& tokens, MagpieSpeaker speaker,
                              const MagpieSynthesisOptions& options);

    // The speaker's row in the bundle's speaker embeddings; a speaker the bundle has no embedding for
    // is refused with invalidSpeakerIndex.
    static std::size_t speakerIndex(MagpieSpeaker speaker, const MagpieConstantsBundle& bundle);
    // Decodes all frames, 256 at a time: frames past one codec window are not dropped.
    static std::vector<float> decodeAll(const MagpieNanocodec& codec, const std::vector<std::vector<std::int32_t>>& rows);
    static void peakNormalize(std::vector<float>& samples);
    // 110-sample fades (shorter for short audio) so chunk edges do not click.
    static void fadeEdges(std::vector<float>& samples);
    static int pauseSamples(int pauseAfterMs);

    const std::shared_ptr<MagpieTokenizer>& tokenizer() const { return tokenizer_; }

private:
    AppLogger logger_{"MagpieSynthesizer"};
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
};

} // namespace sonexa
