// The spotter's audio side: CTC log-probabilities from the mel model and the encoder with its CTC head.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dispatch/Cancellation.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLPredictionOptions.h"
#include "toolkit/asr/vocabulary/CtcKeywordSpotter.h"
#include "toolkit/asr/vocabulary/CtcModels.h"
#include "toolkit/shared/ml/ASRError.h"

namespace sonexa {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Probabilities of exactly 0 would give -infinity, which poisons every sum of the alignment.
constexpr float probabilityFloor = 1e-10f;

std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
    array->setValue(0, static_cast<double>(value));
    return array;
}

// Used for error messages. The separator precedes every dimension but the first, so an empty shape
// reads "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// A missing feature and one of another type both come back as null, so callers handle them alike:
// required features raise an error, optional ones fall back.
std::shared_ptr<MLMultiArray> multiArrayOutput(const platform::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value || value->type() != platform::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

// The returned reference does not keep the model alive; it relies on the spotter's models_ still
// holding it after the pointer passed in is gone.
const platform::MLModel& modelOrFail(const std::shared_ptr<platform::MLModel>& model, const char* name) {
    if (!model) throw ASRError::processingFailed(std::string("CTC ") + name + " model is not loaded");
    return *model;
}

} // namespace

std::shared_ptr<MLMultiArray> CtcKeywordSpotter::makeAudioInput(std::span<const float> samples) const {
    // Samples past the model's fixed length are ignored here, so longer audio has to be split
    // beforehand.
    const auto valid = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), maxModelSamples_);
    std::size_t rank = 1;
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    // Without a loaded model or a declared constraint for "audio", the block stays one-dimensional
    // float32.
    if (models_ && models_->melSpectrogram) {
        const auto& inputs = models_->melSpectrogram->modelDescription().inputDescriptionsByName;
        const auto audio = inputs.find("audio");
        if (audio != inputs.end() && audio->second.multiArrayConstraint) {
            rank = audio->second.multiArrayConstraint->shape.size();
            if (audio->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16)
                type = MLMultiArrayDataType::float16;
        }
    }
    auto array = std::make_shared<MLMultiArray>(
        rank == 2 ? std::vector<std::int64_t>{1, maxModelSamples_} : std::vector<std::int64_t>{maxModelSamples_}, type);
    // The padding is written as well: the model must never see what a fresh buffer happens to hold.
    std::vector<float> block(static_cast<std::size_t>(maxModelSamples_), 0.0f);
    std::copy_n(samples.begin(), valid, block.begin());
    // The type argument describes the source block, which is float32 even when the array itself is
    // float16.
    array->copyElementsFrom(block.data(), MLMultiArrayDataType::float32);
    return array;
}

// Runs audio through the mel model, feeds its features to the encoder, and converts the CTC head
// into rows of log-probabilities. Both models are checked first, so a missing encoder fails before
// the mel model has run.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::runChunk(std::span<const float> samples) const {
    const platform::MLModel& melModel = modelOrFail(models_ ? models_->melSpectrogram : nullptr, "MelSpectrogram");
    const platform::MLModel& encoder = modelOrFail(models_ ? models_->encoder : nullptr, "AudioEncoder");
    // This is the same clamp as in makeAudioInput; the two must agree, or the declared length
    // would not match where the padding begins.
    const auto valid = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), maxModelSamples_);

    const platform::MLDictionaryFeatureProvider melInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"audio", makeAudioInput(samples)}, {"audio_length", int32Scalar(valid)}});
    const auto melOutput = melModel.prediction(melInput, platform::MLPredictionOptions{});
    const auto mel = multiArrayOutput(*melOutput, "melspectrogram_features");
    if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    const std::vector<std::int64_t>& melShape = mel->shape();
    // The frame count comes from "mel_length" if present, else from the last dimension. A rank-4
    // shape overrides both: [1, 1, 1500, 80] gives 1500 whatever "mel_length" says.
    std::optional<std::int64_t> melLength;
    if (const auto length = multiArrayOutput(*melOutput, "mel_length"); length && length->count() > 0)
        melLength = static_cast<std::int64_t>(length->value(0));
    else if (!melShape.empty())
        melLength = melShape.back();
    if (melShape.size() == 4) melLength = melShape[2];
    const std::int64_t frames = melLength.value_or(melShape.empty() ? 0 : melShape.back());
    // A shape without dimensions yields 0 and ends here too, so the encoder is never given a
    // length below one.
    if (frames < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    std::map<std::string, std::shared_ptr<MLMultiArray>> encoderFeatures{{"melspectrogram_features", mel},
                                                                         {"mel_length", int32Scalar(frames)}};
    auto one = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, 1}, MLMultiArrayDataType::float16);
    one->setValue(0, 1.0);
    encoderFeatures.emplace("input_1", std::move(one));
    const auto encoderOutput =
        encoder.prediction(platform::MLDictionaryFeatureProvider(encoderFeatures), platform::MLPredictionOptions{});

    // The flag records which head was found, because logits go straight into the softmax while
    // probabilities must first return to the log domain.
    bool probabilities = false;
    auto head = multiArrayOutput(*encoderOutput, "ctc_head_raw_output");
    if (!head) {
        head = multiArrayOutput(*encoderOutput, "ctc_head_output");
        probabilities = true;
    }
    if (!head)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

    // Trimming comes before the duration is computed, since the duration spreads the valid samples
    // over the rows that remain.
    LogProbs rows = trimToValidFrames(logProbsFromOutput(*head, probabilities), valid);
    CtcLogProbResult result;
    result.totalFrames = static_cast<std::int64_t>(rows.size());
    // 100000 valid samples over 84 rows give about 0.0744 s per frame. No rows give 0, which
    // avoids a division by zero and which computeChunkedCtcLogProbs takes as having no result.
    result.frameDuration =
        rows.empty() ? 0.0 : (static_cast<double>(valid) / static_cast<double>(rows.size())) / static_cast<double>(sampleRate_);
    result.audioSamplesUsed = valid;
    result.logProbs = std::move(rows);
    return result;
}

CtcKeywordSpotter::LogProbs CtcKeywordSpotter::logProbsFromOutput(const MLMultiArray& output, bool probabilities) const {
    const std::vector<std::int64_t>& shape = output.shape();
    if (shape.size() != 3 && shape.size() != 4)
        throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(shape));
    const bool rank4 = shape.size() == 4;
    const std::int64_t frames = rank4 ? shape[3] : shape[1];
    const std::int64_t vocabulary = rank4 ? shape[1] : shape[2];
    // An empty head is not an error: it yields no rows, and the search then reports no detections.
    if (frames < 1 || vocabulary < 1) return {};
    if (probabilities) return rowsFromProbabilities(output, frames, vocabulary, rank4);

    std::vector<float> dense(static_cast<std::size_t>(output.count()));
    output.copyElementsTo(dense.data(), MLMultiArrayDataType::float32);
    LogProbs rows(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        // For token 2 at frame 5, [1, 188, 1025] reads index 5 * 1025 + 2 = 5127, while [1, 1025,
        // 1, 188] reads 2 * 1 * 188 + 5 = 381.
        std::vector<float> row(static_cast<std::size_t>(vocabulary));
        // Dense [1, T, V] or [1, V, 1, T]: only the leading dimension of 1 is skipped.
        for (std::int64_t v = 0; v < vocabulary; ++v)
            row[static_cast<std::size_t>(v)] =
                dense[static_cast<std::size_t>(rank4 ? v * shape[2] * frames + t : t * vocabulary + v)];
        row = logSoftmax(std::move(row), temperature_);
        // The bias is applied after normalising, so only the blank entry moves; applied earlier,
        // it would shift every other token through the softmax. A blank id outside the row is
        // ignored.
        if (blankBias_ != 0.0f && blankId_ >= 0 && blankId_ < vocabulary) row[static_cast<std::size_t>(blankId_)] -= blankBias_;
        rows[static_cast<std::size_t>(t)] = std::move(row);
    }
    return rows;
}

// The head already applied its softmax: a second one would flatten every row towards -ln V, so the
// probabilities are taken back to the log domain (floored) and only renormalised there, which keeps
// the temperature's meaning and leaves normalised rows as they are.
CtcKeywordSpotter::LogProbs CtcKeywordSpotter::rowsFromProbabilities(const MLMultiArray& output, std::int64_t frames,
                                                                     std::int64_t vocabulary, bool rank4) const {
    std::vector<float> dense(static_cast<std::size_t>(output.count()));
    output.copyElementsTo(dense.data(), MLMultiArrayDataType::float32);
    const std::vector<std::int64_t>& shape = output.shape();
    LogProbs rows(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<float> row(static_cast<std::size_t>(vocabulary));
        for (std::int64_t v = 0; v < vocabulary; ++v) {
            const float p = dense[static_cast<std::size_t>(rank4 ? v * shape[2] * frames + t : t * vocabulary + v)];
            // The finite check has to come first because std::max would let a NaN through. Zero,
            // NaN and infinities all end at ln(1e-10), about -23.03.
            row[static_cast<std::size_t>(v)] = std::log(std::isfinite(p) ? std::max(p, probabilityFloor) : probabilityFloor);
        }
        row = logSoftmax(std::move(row), temperature_);
        // Same step as in logProbsFromOutput; keep both in line so that scores mean the same for
        // either head.
        if (blankBias_ != 0.0f && blankId_ >= 0 && blankId_ < vocabulary) row[static_cast<std::size_t>(blankId_)] -= blankBias_;
        rows[static_cast<std::size_t>(t)] = std::move(row);
    }
    return rows;
}

// Divides by the temperature, then subtracts the log of the summed exponentials. The row {1, 3} at
// temperature 2 becomes {0.5, 1.5} and then about {-1.313, -0.313}. The temperature must not be
// zero.
std::vector<float> CtcKeywordSpotter::logSoftmax(std::vector<float> row, float temperature) {
    if (row.empty()) return row;
    if (temperature != 1.0f)
        for (float& x : row) x /= temperature;
    // With the maximum taken out, every exponent is at most 0 and the largest term is 1, so the
    // sum neither overflows nor vanishes for large logits.
    const float m = *std::max_element(row.begin(), row.end());
    float s = 0.0f;
    for (float x : row) s += std::exp(x - m);
    const float shift = m + std::log(s);
    for (float& x : row) x -= shift;
    return row;
}

// Applies the same normalising and blank bias as the model path, but to given logits and with
// explicit parameters, so it needs no spotter. The blank id is checked against each row's own
// length.
CtcKeywordSpotter::LogProbs CtcKeywordSpotter::applyLogSoftmax(const LogProbs& logits, std::int64_t blankId,
                                                               float temperature, float blankBias) {
    LogProbs rows;
    rows.reserve(logits.size());
    for (const std::vector<float>& logitRow : logits) {
        std::vector<float> row = logSoftmax(logitRow, temperature);
        if (blankBias != 0.0f && blankId >= 0 && blankId < static_cast<std::int64_t>(row.size()))
            row[static_cast<std::size_t>(blankId)] -= blankBias;
        rows.push_back(std::move(row));
    }
    return rows;
}

CtcKeywordSpotter::LogProbs CtcKeywordSpotter::trimToValidFrames(LogProbs rows, std::int64_t validSamples) const {
    const auto count = static_cast<std::int64_t>(rows.size());
    if (count == 0 || validSamples >= maxModelSamples_) return rows;
    // Assumes the rows are spread evenly over the full pass, padding included. With 200 rows a
    // frame covers 1200 samples, so 100000 valid samples need 83.3 frames and 84 rows are kept.
    const double samplesPerFrame = static_cast<double>(maxModelSamples_) / static_cast<double>(count);
    const auto validFrames = static_cast<std::int64_t>(std::ceil(static_cast<double>(validSamples) / samplesPerFrame));
    rows.resize(static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(count, validFrames))));
    return rows;
}

// Cuts the audio into overlapping passes, runs them in order, and joins their rows into one
// timeline by averaging where neighbours overlap.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeChunkedCtcLogProbs(std::span<const float> samples,
                                                                                 const std::stop_token& stop) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t stride = maxModelSamples_ - chunkOverlapSamples_;
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
    // 500000 samples give the passes 0 to 240000, 208000 to 448000 and 416000 to 500000.
    for (std::int64_t start = 0; start < n;) {
        chunks.emplace_back(start, std::min(start + maxModelSamples_, n));
        // Stopping once a pass reaches the end avoids a further one that would hold only overlap;
        // a stride of zero or less would never advance.
        if (start + maxModelSamples_ >= n || stride <= 0) break;
        start += stride;
    }

    std::vector<CtcLogProbResult> results;
    for (const auto& [begin, end] : chunks) {
        // Cancellation throws, so the passes already finished are discarded rather than returned
        // in part.
        platform::throwIfCancelled(stop);
        results.push_back(runChunk(samples.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))));
    }
    if (results.empty() || !(results.front().frameDuration > 0.0)) return {};
    // The first pass sets the frame duration for the whole result. At 0.075 s per frame, the 2 s
    // of overlap come to 26.67 frames, truncated to 26.
    const double frameDuration = results.front().frameDuration;
    const auto overlapFrames = static_cast<std::int64_t>(
        static_cast<double>(chunkOverlapSamples_) / static_cast<double>(sampleRate_) / frameDuration);

    LogProbs joined;
    for (std::size_t index = 0; index < results.size(); ++index) {
        LogProbs& rows = results[index].logProbs;
        if (rows.empty()) continue;
        // A positive frame duration implies that the first pass has rows, so joined is never empty
        // when later passes are added.
        if (index == 0) {
            joined = std::move(rows);
            continue;
        }
        const auto m = static_cast<std::int64_t>(joined.size()), r = static_cast<std::int64_t>(rows.size());
        // With 200 rows on each side and 26 overlapping, joined rows 174 to 199 are averaged with
        // new rows 0 to 25, and the other 174 are appended, making 374. The limits keep both
        // indices in range when either side is shorter.
        const std::int64_t ov = std::min(m, overlapFrames), k = std::min(r, ov);
        if (ov >= 1) {
            for (std::int64_t j = 0; j < k; ++j) {
                std::vector<float>& target = joined[static_cast<std::size_t>(m - k + j)];
                const std::vector<float>& other = rows[static_cast<std::size_t>(j)];
                // Rows of one encoder have one length; a shorter one is averaged only as far as it reaches.
                const std::size_t width = std::min(target.size(), other.size());
                // The mean is taken of log-probabilities: -1 and -3 give -2.
                for (std::size_t v = 0; v < width; ++v) target[v] = (target[v] + other[v]) * 0.5f;
            }
        }
        // If there is no overlap, k is 0 and the whole pass is appended.
        if (ov < r)
            for (std::int64_t j = k; j < r; ++j) joined.push_back(std::move(rows[static_cast<std::size_t>(j)]));
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<std::int64_t>(joined.size());
    result.logProbs = std::move(joined);
    result.frameDuration = frameDuration;
    // This is the input length, so samples covered by two passes count once.
    result.audioSamplesUsed = n;
    return result;
}

// Audio that fits one pass, including exactly 240000 samples, goes straight to runChunk, where the
// stop request is not consulted. Anything longer must take the chunked path, because runChunk
// would drop the excess.
CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywords(std::span<const float> samples,
                                                                      const CustomVocabularyContext& customVocabulary,
                                                                      std::optional<float> minScore,
                                                                      const std::stop_token& stop) const {
    if (samples.empty()) return {};
    const CtcLogProbResult logProbs = static_cast<std::int64_t>(samples.size()) > maxModelSamples_
                                          ? computeChunkedCtcLogProbs(samples, stop)
                                          : runChunk(samples);
    return spotKeywordsInLogProbs(logProbs.logProbs, logProbs.frameDuration, customVocabulary, minScore);
}

} // namespace sonexa
