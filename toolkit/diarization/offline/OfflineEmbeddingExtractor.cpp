/*
 * Reads the two models' descriptions once, at construction, and fixes the input shapes, sample
 * count, weight frame count and batch limit that later calls rely on. The model calls follow a
 * chain: an audio window goes through runFbank or runFbankBatch, its features go unchanged into
 * runEmbeddingModel, and makeWeightsArray supplies the speaker weights beside them. warmup sends
 * one dummy input down the same chain. A missing feature or a wrong output count is thrown as an
 * OfflineDiarizationError, while a failed write of the profiling line is merely logged.
 */
#include "toolkit/diarization/offline/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "platform/ml/MLArrayBatchProvider.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/shared/ml/ZeroCopyFeatureProvider.h"

namespace sonexa {

namespace {

constexpr const char* kFbankInput = "audio";
constexpr const char* kFbankOutput = "fbank_features";
constexpr const char* kWeightInput = "weights";
constexpr const char* kEmbeddingOutput = "embedding";

// For log text: {1, 1, 160000} becomes 1×1×160000.
std::string joinShape(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "×" : "") + std::to_string(shape[i]);
    return text;
}

// Positions past the end repeat the last default, so a model may declare more dimensions than
// there are defaults. An empty list gives 1.
std::int64_t defaultAt(const std::vector<std::int64_t>& defaults, std::size_t position) {
    if (defaults.empty()) return 1;
    return position < defaults.size() ? defaults[position] : defaults.back();
}

} // namespace

// Takes the last dimension if it is fixed, else the one before it, else the fallback; values below
// 1 count as not fixed. {1, 160000, 0} gives 160000.
std::int64_t OfflineEmbeddingExtractor::resolveLastDimension(const platform::MLMultiArrayConstraint& constraint,
                                                             std::int64_t fallback) {
    const auto& shape = constraint.shape;
    if (shape.empty()) return fallback;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Looks at the sources in the same order as resolveInputShape, so the defaults get the rank of the
// shape they will fill. Returns 0 when the constraint says nothing, which defaultShape raises to
// its minimum rank.
std::size_t OfflineEmbeddingExtractor::featureRank(const platform::MLMultiArrayConstraint& constraint) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return enumerated.front().size();
    if (!constraint.shape.empty()) return constraint.shape.size();
    return constraint.shapeConstraint.sizeRangeForDimension.size();
}

// Rank 2 with minimum rank 3 and last value 160000 gives {1, 1, 160000}. The result has at least
// one dimension, which shape.back() needs.
std::vector<std::int64_t> OfflineEmbeddingExtractor::defaultShape(std::size_t rank, std::size_t minimumRank,
                                                                  std::int64_t lastValue) {
    std::vector<std::int64_t> shape(std::max<std::size_t>({rank, minimumRank, 1}), 1);
    shape.back() = std::max<std::int64_t>(1, lastValue);
    return shape;
}

// Replaces dimensions below 1 by the default at the same position, so the result can be allocated.
// {0, 1, -1} with defaults {1, 1, 160000} becomes {1, 1, 160000}. An empty shape yields the
// defaults themselves, raised to at least 1.
std::vector<std::int64_t> OfflineEmbeddingExtractor::normalizedShape(const std::vector<std::int64_t>& shape,
                                                                     const std::vector<std::int64_t>& defaults) {
    std::vector<std::int64_t> out;
    if (shape.empty()) {
        for (const auto v : defaults) out.push_back(std::max<std::int64_t>(1, v));
        return out;
    }
    for (std::size_t i = 0; i < shape.size(); ++i)
        out.push_back(shape[i] >= 1 ? shape[i] : std::max<std::int64_t>(1, defaultAt(defaults, i)));
    return out;
}

// The first enumerated shape wins over the declared shape, and that over the size ranges; the
// defaults serve when none of them is given.
std::vector<std::int64_t> OfflineEmbeddingExtractor::resolveInputShape(const platform::MLMultiArrayConstraint& constraint,
                                                                       const std::vector<std::int64_t>& defaults) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return normalizedShape(enumerated.front(), defaults);
    if (!constraint.shape.empty()) return normalizedShape(constraint.shape, defaults);
    const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
    if (!ranges.empty()) {
        std::vector<std::int64_t> out;
        // The lower bound of a range is used when it is at least 1. Lower bounds 1 and 0 with
        // defaults {1, 589} give {1, 589}.
        for (std::size_t i = 0; i < ranges.size(); ++i)
            out.push_back(ranges[i].first >= 1 ? ranges[i].first : std::max<std::int64_t>(1, defaultAt(defaults, i)));
        return out;
    }
    return normalizedShape({}, defaults);
}

// The parameters are moved into the members first, so the body has to read config_ and the model
// members, not the parameters.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<platform::MLModel> fbankModel,
                                                     std::shared_ptr<platform::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)), embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)), config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Logs the message and returns the exception; the caller throws it, which keeps each check in
    // one statement.
    auto refuse = [&](const std::string& message) {
        logger_.error(message);
        return OfflineDiarizationError::processingFailed(message);
    };
    const auto& fbankInputs = fbankModel_->modelDescription().inputDescriptionsByName;
    const auto audio = fbankInputs.find(kFbankInput);
    // The constraint itself is required, not just the feature, because the input shape is derived
    // from it below.
    if (audio == fbankInputs.end() || !audio->second.multiArrayConstraint)
        throw refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const std::int64_t windowSamples = config_.segmentation.samplesPerWindow();
    if (windowSamples < 1) throw refuse("Offline embedding needs a window of at least one sample");
    const auto& audioConstraint = *audio->second.multiArrayConstraint;
    // The smaller of the model's length and the configured window. A model taking 160000 samples
    // with a window of 80000 gives 80000, while fbankInputShape_ keeps the size the model
    // declares.
    audioSampleCount_ = std::max<std::int64_t>(1, std::min(resolveLastDimension(audioConstraint, windowSamples), windowSamples));
    fbankInputShape_ = resolveInputShape(audioConstraint, defaultShape(featureRank(audioConstraint), 3, audioSampleCount_));

    const auto& fbankOutputs = fbankModel_->modelDescription().outputDescriptionsByName;
    const auto fbankOut = fbankOutputs.find(kFbankOutput);
    if (fbankOut == fbankOutputs.end() || fbankOut->second.type != platform::MLFeatureType::multiArray)
        throw refuse("FBANK model missing `fbank_features` multiarray output");
    const auto& embeddingInputs = embeddingModel_->modelDescription().inputDescriptionsByName;
    // Looked up under the filter bank's output name, since that output is passed on as it is.
    const auto features = embeddingInputs.find(kFbankOutput);
    if (features == embeddingInputs.end() || features->second.type != platform::MLFeatureType::multiArray)
        throw refuse("Embedding model missing `fbank_features` multiarray input");
    const auto weights = embeddingInputs.find(kWeightInput);
    if (weights == embeddingInputs.end() || !weights->second.multiArrayConstraint)
        throw refuse("Embedding model missing `weights` multiarray input");
    const auto& weightConstraint = *weights->second.multiArrayConstraint;
    // 589 applies when the description fixes neither of the last two dimensions.
    weightFrameCount_ = std::max<std::int64_t>(1, resolveLastDimension(weightConstraint, 589));
    weightInputShape_ = resolveInputShape(weightConstraint, defaultShape(featureRank(weightConstraint), 2, weightFrameCount_));
    // Keeps the limit between 1 and 32: a batch size of 0 becomes 1 and one of 100 becomes 32.
    modelBatchLimit_ = std::max<std::int64_t>(1, std::min<std::int64_t>(config_.embedding.batchSize, 32));
    const auto& embeddingOutputs = embeddingModel_->modelDescription().outputDescriptionsByName;
    // Tests presence alone; runEmbeddingModel throws if the value turns out not to be a
    // multiarray.
    if (!embeddingOutputs.count(kEmbeddingOutput)) throw refuse("Embedding model missing `embedding` multiarray output");

    logger_.debug("Offline embedding configured with FBANK input audio[" + joinShape(fbankInputShape_) +
                  "] → fbank_features; embedding consumes fbank_features + weights[" + joinShape(weightInputShape_) +
                  "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                  ", output=embedding");
}

// Returns one output per window in the same order, which lets callers match them by index. The
// window pointers must not be null, and an empty batch returns without a model call.
std::vector<std::shared_ptr<platform::MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& windows) const {
    if (windows.empty()) return {};
    std::vector<std::shared_ptr<platform::MLFeatureProvider>> providers;
    for (const auto& window : windows) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            ZeroCopyFeatureProvider::Features{{kFbankInput, platform::MLFeatureValue(window)}}));
        ANEMemoryOptimizer::prefetchToNeuralEngine(*window);
    }
    const auto results = fbankModel_->predictions(platform::MLArrayBatchProvider(std::move(providers)));
    // Checked before the outputs are read, so a short result cannot shift features to another
    // window.
    if (results->count() != static_cast<std::int64_t>(windows.size()))
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results->count()) +
                                                        " outputs for " + std::to_string(windows.size()) + " inputs");
    std::vector<std::shared_ptr<platform::MLMultiArray>> outputs;
    for (std::int64_t k = 0; k < results->count(); ++k) {
        const auto value = results->features(k)->featureValue(kFbankOutput);
        if (!value || !value->multiArrayValue())
            throw OfflineDiarizationError::processingFailed(std::string("FBANK model missing ") + kFbankOutput +
                                                            " output at batch index " + std::to_string(k));
        outputs.push_back(value->multiArrayValue());
    }
    return outputs;
}

// A batch of one, so single windows pass through the same checks as full batches.
std::shared_ptr<platform::MLMultiArray> OfflineEmbeddingExtractor::runFbank(
    const std::shared_ptr<platform::MLMultiArray>& window) const {
    const auto outputs = runFbankBatch({window});
    if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return outputs.front();
}

// Allocates a new array per call, so one speaker's weights never overwrite another's.
std::shared_ptr<platform::MLMultiArray> OfflineEmbeddingExtractor::makeWeightsArray(const std::vector<float>& weights) const {
    const auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, platform::MLMultiArrayDataType::float32);
    // Limited by the array, the model's frame count and the input. 600 weights for a {1, 589}
    // input are cut to 589; a shorter vector leaves the remaining elements as createAlignedArray
    // made them.
    const auto count = std::min<std::size_t>({static_cast<std::size_t>(array->count()),
                                              static_cast<std::size_t>(weightFrameCount_), weights.size()});
    std::memcpy(array->data<float>(), weights.data(), count * sizeof(float));
    return array;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const std::shared_ptr<platform::MLMultiArray>& fbank,
                                                                const std::shared_ptr<platform::MLMultiArray>& weights) const {
    ZeroCopyDiarizerFeatureProvider provider(
        {{kFbankOutput, platform::MLFeatureValue(fbank)}, {kWeightInput, platform::MLFeatureValue(weights)}});
    ANEMemoryOptimizer::prefetchToNeuralEngine(*fbank);
    ANEMemoryOptimizer::prefetchToNeuralEngine(*weights);
    const auto output = embeddingModel_->prediction(provider);
    const auto value = output->featureValue(kEmbeddingOutput);
    if (!value || !value->multiArrayValue())
        throw OfflineDiarizationError::processingFailed(std::string("Embedding model missing ") + kEmbeddingOutput + " output");
    // Sized from the element count before the copy, which writes straight into the vector. The
    // output is flattened whatever its shape.
    std::vector<float> embedding(static_cast<std::size_t>(value->multiArrayValue()->count()));
    value->multiArrayValue()->copyElementsTo(embedding.data(), platform::MLMultiArrayDataType::float32);
    return embedding;
}

// Uses the real input shapes and discards the result. Errors pass to the caller; the extraction
// loop catches them and carries on.
void OfflineEmbeddingExtractor::warmup() const {
    const auto window = memoryOptimizer_->createAlignedArray(fbankInputShape_, platform::MLMultiArrayDataType::float32);
    const auto fbank = runFbank(window);
    runEmbeddingModel(fbank, makeWeightsArray(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f)));
}

void OfflineEmbeddingExtractor::writeProfilingLog(const std::string& line) {
    const std::string text = "[Profiling] " + line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // write may accept part of the text, so the loop resumes where it stopped: if 120 of 200
        // bytes are taken, the next call sends the last 80.
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0) {
            // The method is static and cannot reach logger_, hence a logger of its own. The rest
            // of the line is given up with a warning, so a failed write does not stop the
            // extraction.
            static const AppLogger logger("OfflineEmbedding");
            logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

// A minimum of 1 s at 0.017 s per frame is about 58.8 frames, rounded up to 59. A minimum duration
// of 0 still gives 1.
std::int64_t OfflineEmbeddingExtractor::minimumFrameCount(double frameDuration) const {
    if (!(frameDuration > 0)) return 1;
    const double frames = std::ceil(config_.embedding.minSegmentDurationSeconds / frameDuration);
    if (!(frames >= 1)) return 1;
    // The cap is applied before the cast, so a tiny frame duration cannot produce a value outside
    // the integer range.
    return frames > 1e12 ? static_cast<std::int64_t>(1e12) : static_cast<std::int64_t>(frames);
}

} // namespace sonexa
