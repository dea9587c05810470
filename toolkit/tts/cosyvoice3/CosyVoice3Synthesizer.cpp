/*
 * Turns one prepared prompt into audio samples by passing it through four models in a fixed order.
 * synthesize() drives the stages: prefill yields the logits for the first token and the prompt's
 * key/value cache, seedDecodeState copies that cache into a state object, and a loop feeds each
 * sampled token back through decode. The collected tokens go to runFlow, and runHiFT renders the
 * part of its mel that follows the prompt. The state object, made anew for each call, carries the
 * context from one decode step to the next.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3Synthesizer.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLState.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Constants.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3RasSampler.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Shapes.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace sonexa {
namespace {

namespace C = CosyVoice3Constants;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

std::shared_ptr<MLMultiArray> array(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    return std::make_shared<MLMultiArray>(std::move(shape), type); // owned arrays start zero-filled
}

// Shape [1], the form in which the models take their lengths and positions. The value is narrowed
// to 32 bits without a range check, so callers pass small counts.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto a = array({1}, MLMultiArrayDataType::int32);
    a->data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return a;
}

// Gives null when the model has no output of that name. Callers test for null and turn it into an
// error that names the stage.
std::shared_ptr<MLMultiArray> output(const platform::MLFeatureProvider& outputs, const char* name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// Error messages show the numeric value of the enum, not a type name.
std::string code(MLMultiArrayDataType type) { return std::to_string(static_cast<std::int32_t>(type)); }

// A model output of another rank or type than the contract is refused before it is read.
void requireRank(const MLMultiArray& a, std::size_t minimumRank, const std::string& what) {
    if (a.shape().size() < minimumRank || a.strides().size() < minimumRank)
        throw CosyVoice3Error::invalidShape(what + " has shape " + formatShape(a.shape()) + ", expected at least " +
                                            std::to_string(minimumRank) + " dimensions");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

CosyVoice3Synthesizer::CosyVoice3Synthesizer(CosyVoice3Models models,
                                             std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings)
    : logger_("com.sonexa.tts", "CosyVoice3Synthesizer"), models_(std::move(models)), embeddings_(std::move(embeddings)) {}

CosyVoice3SynthesisResult CosyVoice3Synthesizer::synthesize(const CosyVoice3FrontendFixture& fixture,
                                                            std::optional<int> maxNewTokens, std::uint64_t seed,
                                                            bool replayDecodedTokens) const {
    const int promptTokens = static_cast<int>(fixture.promptSpeechIds.size());
    // At least one slot of the flow model's token input must remain for a generated token: with a
    // capacity of 250, a prompt of 249 tokens passes and one of 250 is refused.
    if (promptTokens > C::flowTokenCapacity - 1) throw CosyVoice3Error::sequenceTooLong(promptTokens);
    int budget = C::flowTokenCapacity - promptTokens;
    // A limit can only lower the budget. With 87 prompt tokens the capacity leaves 163; a limit of
    // 100 gives 100, a limit of 400 still gives 163, and zero or a negative limit is ignored.
    if (maxNewTokens && *maxNewTokens >= 1) budget = std::min(budget, *maxNewTokens);

    // Built per call, so the seed and the sampling history of one utterance do not reach another.
    CosyVoice3RasSampler sampler(C::rasTopP, C::rasTopK, C::rasWinSize, C::rasTauR, C::speechVocabSize, seed);
    if (replayDecodedTokens) sampler.setReplayTokens(fixture.decodedTokens);

    // The same mark is reset before each stage; the differences end up in the STAGES log line.
    auto mark = Clock::now();
    const auto prefilled = prefill(fixture);
    const double prefillSeconds = seconds(Clock::now() - mark);

    mark = Clock::now();
    const auto state = models_.decode->makeState();
    // Has to come before the first decode call, which continues from the prompt's keys and values
    // held in this state.
    seedDecodeState(*state, *prefilled.kvK, *prefilled.kvV);
    const double seedSeconds = seconds(Clock::now() - mark);

    // These two inputs are allocated once and overwritten before each decode step.
    auto curLen = array({1}, MLMultiArrayDataType::int32);
    auto inputsEmbeds = array({1, 1, C::embedDim}, MLMultiArrayDataType::float32);

    const auto& logits = *prefilled.speechLogits;
    std::vector<float> row(C::speechVocabSize);
    // The row of the last valid prompt position predicts the first speech token; later rows belong
    // to padding. For tPre = 57 this is row 56. prefill() has already refused tPre below 1, so the
    // index is not negative.
    const std::int64_t rowIndex = fixture.tPre - 1;
    for (int i = 0; i < C::speechVocabSize; ++i)
        row[static_cast<std::size_t>(i)] = logits.data<float>()[rowIndex * logits.strides()[1] + i * logits.strides()[2]];
    std::vector<std::int32_t> tokens;
    const std::int32_t first = sampler.sample(row, tokens);
    // A stop token in first place leaves nothing for the later stages, so it is an error here,
    // whereas in the loop below it ends the speech normally.
    if (C::isStopToken(first)) {
        logger_.info("First token " + std::to_string(first) + " is a stop token; no speech generated");
        throw CosyVoice3Error::predictionFailed("LLM produced no speech tokens");
    }
    tokens.push_back(first);

    mark = Clock::now();
    int steps = 0;
    // The first token already counts against the budget, so a budget of 1 skips the loop.
    // Otherwise it ends at a stop token, at the budget or by an exception.
    for (int step = 1; budget > 1; ++step) {
        embeddings_->fillEmbedding(tokens.back(), *inputsEmbeds);
        // Prefill filled cache positions 0 to tPre - 1, so step 1 uses position tPre: with tPre =
        // 57, step 1 gives 57 and step 2 gives 58.
        const std::int64_t position = fixture.tPre + step - 1;
        if (position >= C::kvCacheLength) throw CosyVoice3Error::sequenceTooLong(position + 1);
        curLen->data<std::int32_t>()[0] = static_cast<std::int32_t>(position);
        // The sampler also receives the tokens accepted so far, so a new one must be appended only
        // after this call.
        const auto next = sampler.sample(decode(inputsEmbeds, curLen, *state), tokens);
        if (C::isStopToken(next)) {
            logger_.info("EOS at step " + std::to_string(step) + " (token=" + std::to_string(next) + ")");
            // The stop token is not stored, but the decode call that produced it counts as a step
            // for the speed figure.
            steps = step;
            break;
        }
        tokens.push_back(next);
        // After the push there are step + 1 tokens. With a budget of 3, step 2 adds the third
        // token and the loop ends after two decode calls, hence budget - 1.
        if (step + 1 == budget) {
            steps = budget - 1;
            break;
        }
    }
    const double decodeSeconds = seconds(Clock::now() - mark);

    mark = Clock::now();
    const auto flowed = runFlow(fixture.promptSpeechIds, tokens, fixture.promptMel, fixture.promptMelFrames,
                                fixture.spkEmbedding);
    const double flowSeconds = seconds(Clock::now() - mark);

    mark = Clock::now();
    // The expected number of new frames follows from the generated tokens alone; the frames of the
    // prompt are skipped by starting at numPromptMel.
    auto samples = runHiFT(*flowed.mel, flowed.numPromptMel, C::tokenMelRatio * static_cast<int>(tokens.size()));
    const double hiftSeconds = seconds(Clock::now() - mark);

    char line[256];
    std::snprintf(line, sizeof line,
                  "STAGES prefill=%.3fs seed=%.3fs decode=%.3fs(%d steps, %.2f tok/s) flow=%.3fs hift=%.3fs",
                  prefillSeconds, seedSeconds, decodeSeconds, steps,
                  steps > 0 && decodeSeconds > 0 ? steps / decodeSeconds : 0.0, flowSeconds, hiftSeconds);
    logger_.info(line);

    CosyVoice3SynthesisResult result;
    result.samples = std::move(samples);
    result.sampleRate = C::sampleRate;
    // Read before the next line moves the vector away.
    result.generatedTokenCount = static_cast<int>(tokens.size());
    result.decodedTokens = std::move(tokens);
    return result;
}

CosyVoice3Synthesizer::PrefillOutput CosyVoice3Synthesizer::prefill(const CosyVoice3FrontendFixture& fixture) const {
    if (fixture.tPre > C::prefillLength) throw CosyVoice3Error::prefillTooLong(fixture.tPre);
    // Row tPre - 1 gives the first token: an empty prompt has none.
    if (fixture.tPre < 1) throw CosyVoice3Error::invalidShape("prefill needs at least one row, got tPre=" + std::to_string(fixture.tPre));
    // The source is a flat list, row after row: tPre = 57 needs 57 * 896 = 51072 values. Extra
    // values are ignored.
    if (fixture.lmInputEmbeds.size() < static_cast<std::size_t>(fixture.tPre) * C::embedDim)
        throw CosyVoice3Error::invalidShape("lmInputEmbeds holds " + std::to_string(fixture.lmInputEmbeds.size()) +
                                            " values, tPre=" + std::to_string(fixture.tPre) + " needs " +
                                            std::to_string(fixture.tPre * C::embedDim));
    // Rows from tPre up to the fixed length of 256 stay zero, and input_len tells the model how
    // many rows are real.
    auto embeds = array({1, C::prefillLength, C::embedDim}, MLMultiArrayDataType::float32);
    float* data = embeds->data<float>();
    for (int r = 0; r < fixture.tPre; ++r)
        for (int j = 0; j < C::embedDim; ++j)
            data[r * embeds->strides()[1] + j * embeds->strides()[2]] =
                fixture.lmInputEmbeds[static_cast<std::size_t>(r) * C::embedDim + static_cast<std::size_t>(j)];
    const platform::MLDictionaryFeatureProvider inputs(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"inputs_embeds", embeds}, {"input_len", int32Scalar(fixture.tPre)}});
    const auto outputs = models_.prefill->prediction(inputs);
    PrefillOutput result{output(*outputs, "speech_logits"), output(*outputs, "kv_k"), output(*outputs, "kv_v")};
    if (!result.speechLogits || !result.kvK || !result.kvV) throw CosyVoice3Error::predictionFailed("prefill: missing outputs");
    if (result.speechLogits->dataType() != MLMultiArrayDataType::float32)
        throw CosyVoice3Error::predictionFailed("prefill: speech_logits dtype " + code(result.speechLogits->dataType()) +
                                                " (expected fp32)");
    requireRank(*result.speechLogits, 3, "prefill speech_logits");
    // More rows than tPre are fine, since the caller reads just row tPre - 1. The vocabulary size
    // must match exactly, because it fixes the length of the row given to the sampler.
    if (result.speechLogits->shape()[1] < fixture.tPre || result.speechLogits->shape()[2] != C::speechVocabSize)
        throw CosyVoice3Error::invalidShape("prefill speech_logits has shape " + formatShape(result.speechLogits->shape()) +
                                            " for tPre=" + std::to_string(fixture.tPre));
    return result;
}

// Copies the prompt's cache from two arrays covering all layers into one pair of state arrays per
// layer, narrowing float32 to float16. The source is checked in full before any state is touched.
void CosyVoice3Synthesizer::seedDecodeState(platform::MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV) {
    if (kvK.dataType() != MLMultiArrayDataType::float32 || kvV.dataType() != MLMultiArrayDataType::float32)
        throw CosyVoice3Error::predictionFailed("seedDecodeState: expected fp32 KV from prefill (kv_k=" +
                                                code(kvK.dataType()) + " kv_v=" + code(kvV.dataType()) + ")");
    const std::vector<std::int64_t> cacheShape = {C::numLayers, 1, C::numKvHeads, C::kvCacheLength, C::headDim};
    for (const auto* source : {&kvK, &kvV}) {
        requireRank(*source, 5, "prefill KV cache");
        // Larger dimensions pass, because the copy reads only the part described by cacheShape.
        for (std::size_t d = 0; d < 5; ++d)
            if (source->shape()[d] < cacheShape[d])
                throw CosyVoice3Error::invalidShape("prefill KV cache has shape " + formatShape(source->shape()) +
                                                    ", expected " + formatShape(cacheShape));
    }
    // Inside the callback a problem is recorded instead of thrown. The loop goes on through the
    // remaining arrays, and the first problem recorded is the one reported at the end.
    std::string firstProblem;
    for (int layer = 0; layer < C::numLayers; ++layer) {
        for (const auto& [prefix, source] : {std::pair{"kv_k_", &kvK}, std::pair{"kv_v_", &kvV}}) {
            const std::string name = prefix + std::to_string(layer);
            state.withMultiArray(name, [&](MLMultiArray& target) {
                if (target.dataType() != MLMultiArrayDataType::float16) {
                    if (firstProblem.empty()) firstProblem = name + " expected fp16 state, got " + code(target.dataType());
                    return;
                }
                // Here the sizes must be equal, unlike the source check: the state has to be
                // exactly the cache the decode step is driven with.
                const std::vector<std::int64_t> stateShape = {1, C::numKvHeads, C::kvCacheLength, C::headDim};
                if (target.shape().size() < 4 || target.strides().size() < 4 ||
                    !std::equal(stateShape.begin(), stateShape.end(), target.shape().begin())) {
                    if (firstProblem.empty()) firstProblem = name + " has shape " + formatShape(target.shape());
                    return;
                }
                const float* from = source->data<float>();
                const auto& s = source->strides();
                const auto& t = target.strides();
                auto* to = target.data<platform::Float16>();
                // All 768 positions are copied, not just the first tPre. The batch index is 0 on
                // both sides, so s[1] and t[0] do not appear in the offsets.
                for (int head = 0; head < C::numKvHeads; ++head)
                    for (int position = 0; position < C::kvCacheLength; ++position)
                        for (int value = 0; value < C::headDim; ++value)
                            to[head * t[1] + position * t[2] + value * t[3]] = static_cast<platform::Float16>(
                                from[layer * s[0] + head * s[2] + position * s[3] + value * s[4]]);
            });
        }
    }
    if (!firstProblem.empty()) throw CosyVoice3Error::predictionFailed("seedDecodeState: " + firstProblem);
}

// Runs one step and returns its logits as a packed row. The prediction works on the passed state,
// so calls for one utterance must follow each other in token order.
std::vector<float> CosyVoice3Synthesizer::decode(const std::shared_ptr<MLMultiArray>& inputsEmbeds,
                                                 const std::shared_ptr<MLMultiArray>& curLen,
                                                 platform::MLState& state) const {
    const platform::MLDictionaryFeatureProvider inputs(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"inputs_embeds", inputsEmbeds}, {"cur_len", curLen}});
    const auto outputs = models_.decode->prediction(inputs, state);
    const auto logits = output(*outputs, "speech_logits");
    if (!logits) throw CosyVoice3Error::predictionFailed("decode: missing speech_logits");
    if (logits->dataType() != MLMultiArrayDataType::float32)
        throw CosyVoice3Error::predictionFailed("decode: speech_logits dtype " + code(logits->dataType()) + " (expected fp32)");
    if (logits->shape().empty() || logits->shape().back() != C::speechVocabSize)
        throw CosyVoice3Error::invalidShape("decode speech_logits has shape " + formatShape(logits->shape()));
    // Only the last dimension is walked, from the start of the data, so leading dimensions are
    // read at index 0 whatever their number.
    const std::int64_t stride = logits->strides().empty() ? 1 : logits->strides().back();
    std::vector<float> row(C::speechVocabSize);
    const float* data = logits->data<float>();
    for (int i = 0; i < C::speechVocabSize; ++i) row[static_cast<std::size_t>(i)] = data[i * stride];
    return row;
}

CosyVoice3Synthesizer::FlowOutput CosyVoice3Synthesizer::runFlow(const std::vector<std::int32_t>& promptSpeechIds,
                                                                 const std::vector<std::int32_t>& tokens,
                                                                 const std::vector<float>& promptMel, int promptMelFrames,
                                                                 const std::vector<float>& spkEmbedding) const {
    // Repeats the capacity rule for the combined length, so the slot writes below stay in bounds
    // even when this method is called directly.
    const std::size_t total = promptSpeechIds.size() + tokens.size();
    if (total > static_cast<std::size_t>(C::flowTokenCapacity))
        throw CosyVoice3Error::sequenceTooLong(static_cast<std::int64_t>(total));
    if (spkEmbedding.size() < static_cast<std::size_t>(C::speakerEmbeddingDim))
        throw CosyVoice3Error::invalidShape("speaker embedding has " + std::to_string(spkEmbedding.size()) + " values, expected 192");
    auto tokenTotal = array({1, C::flowTokenCapacity}, MLMultiArrayDataType::int32);
    std::int32_t* slots = tokenTotal->data<std::int32_t>();
    const std::int64_t slotStride = tokenTotal->strides()[1];
    std::size_t slot = 0;
    // Prompt ids come first and generated ids follow without a gap; num_prompt_tokens marks the
    // border. Slots after the last id stay zero.
    for (std::int32_t id : promptSpeechIds) slots[slotStride * static_cast<std::int64_t>(slot++)] = id;
    for (std::int32_t id : tokens) slots[slotStride * static_cast<std::int64_t>(slot++)] = id;

    auto feat = array({1, C::hiftMelFrames, C::melBins}, MLMultiArrayDataType::float32);
    // A longer prompt mel is cut to the model's 500 frames: 620 frames give 500, and a negative
    // count gives 0. The size check below therefore asks only for the frames that will be copied.
    const int frames = std::clamp(promptMelFrames, 0, C::hiftMelFrames);
    if (promptMel.size() < static_cast<std::size_t>(frames) * C::melBins)
        throw CosyVoice3Error::invalidShape("prompt mel holds " + std::to_string(promptMel.size()) + " values for " +
                                            std::to_string(promptMelFrames) + " frames");
    float* featData = feat->data<float>();
    // The source holds one frame after another with 80 bins each, so bin 5 of frame 2 is value 2 *
    // 80 + 5 = 165.
    for (int f = 0; f < frames; ++f)
        for (int b = 0; b < C::melBins; ++b)
            featData[f * feat->strides()[1] + b * feat->strides()[2]] = promptMel[static_cast<std::size_t>(f * C::melBins + b)];
    auto embedding = array({1, C::speakerEmbeddingDim}, MLMultiArrayDataType::float32);
    for (int i = 0; i < C::speakerEmbeddingDim; ++i)
        embedding->data<float>()[i * embedding->strides()[1]] = spkEmbedding[static_cast<std::size_t>(i)];

    const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"token_total", tokenTotal},
        {"num_prompt_tokens", int32Scalar(static_cast<std::int64_t>(promptSpeechIds.size()))},
        {"prompt_feat", feat},
        {"embedding", embedding}});
    const auto outputs = models_.flow->prediction(inputs);
    auto mel = output(*outputs, "mel");
    auto numPromptMel = output(*outputs, "num_prompt_mel");
    if (!mel || !numPromptMel || numPromptMel->count() < 1) throw CosyVoice3Error::predictionFailed("flow: missing outputs");
    // The prompt's length in frames is taken from the model's own output, not computed from the
    // token count; runHiFT checks its range and the mel's layout.
    return {mel, static_cast<std::int64_t>(numPromptMel->value(std::int64_t{0}))};
}

std::vector<float> CosyVoice3Synthesizer::runHiFT(const MLMultiArray& mel, std::int64_t newMelStart, int numNewMel) const {
    // The fallback only keeps this read in bounds for a mel of lower rank, which requireRank
    // refuses further down.
    const std::int64_t frames = mel.shape().size() >= 3 ? mel.shape()[2] : C::hiftMelFrames;
    if (newMelStart < 0 || newMelStart > frames)
        throw CosyVoice3Error::invalidShape("runHiFT: newMelStart=" + std::to_string(newMelStart) + " out of range [0, " +
                                            std::to_string(frames) + "]");
    if (mel.dataType() != MLMultiArrayDataType::float16 && mel.dataType() != MLMultiArrayDataType::float32)
        throw CosyVoice3Error::predictionFailed("runHiFT: unexpected Flow mel dtype " + code(mel.dataType()) +
                                                " (expected fp16 or fp32)");
    requireRank(mel, 3, "flow mel");
    if (mel.shape()[1] < C::melBins) throw CosyVoice3Error::invalidShape("flow mel has shape " + formatShape(mel.shape()));
    // The smallest of three limits: frames left after the prompt, frames expected for the new
    // tokens, and the vocoder's capacity. With 500 mel frames, a start of 180 and 400 expected
    // frames, n is 320. A start equal to frames gives n = 0.
    const int n = static_cast<int>(std::min<std::int64_t>({frames - newMelStart, numNewMel, C::hiftMelFrames}));
    auto input = array({1, C::melBins, C::hiftMelFrames}, MLMultiArrayDataType::float32);
    float* to = input->data<float>();
    const auto& s = mel.strides();
    for (int bin = 0; bin < C::melBins; ++bin)
        for (int t = 0; t < n; ++t) {
            // Source frame newMelStart + t lands in input frame t, so the new speech starts at the
            // vocoder's first frame. The mel is laid out bins first, unlike the prompt mel given
            // to the flow model.
            const std::int64_t at = bin * s[1] + (newMelStart + t) * s[2];
            to[bin * input->strides()[1] + t * input->strides()[2]] =
                mel.dataType() == MLMultiArrayDataType::float16 ? static_cast<float>(mel.data<platform::Float16>()[at])
                                                                : mel.data<float>()[at];
        }
    // Input frames from n onward are zero; num_valid_frames gives the model the count of real
    // ones.
    const platform::MLDictionaryFeatureProvider inputs(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"mel", input}, {"num_valid_frames", int32Scalar(n)}});
    const auto outputs = models_.hift->prediction(inputs);
    const auto audio = output(*outputs, "audio");
    const auto length = output(*outputs, "audio_length_samples");
    if (!audio || !length || length->count() < 1) throw CosyVoice3Error::predictionFailed("hift: missing outputs");
    if (audio->dataType() != MLMultiArrayDataType::float32)
        throw CosyVoice3Error::predictionFailed("hift: audio dtype " + code(audio->dataType()) + " (expected fp32)");
    requireRank(*audio, 2, "hift audio");
    // The audio array may be longer than the speech, so the reported length decides how many
    // samples are kept. It is checked against the array's size before it sizes the result, and
    // zero gives an empty result.
    const std::int64_t samples = static_cast<std::int64_t>(length->value(std::int64_t{0}));
    if (samples < 0 || samples > audio->shape()[1])
        throw CosyVoice3Error::invalidShape("hift audio_length_samples=" + std::to_string(samples) +
                                            " exceeds the audio's " + std::to_string(audio->shape()[1]) + " samples");
    std::vector<float> out(static_cast<std::size_t>(samples));
    const float* from = audio->data<float>();
    for (std::int64_t i = 0; i < samples; ++i) out[static_cast<std::size_t>(i)] = from[i * audio->strides()[1]];
    return out;
}

} // namespace sonexa
