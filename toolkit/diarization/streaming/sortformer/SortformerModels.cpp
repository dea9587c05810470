/*
 * Loads the combined Sortformer model, from the hub or from a local package, and runs single
 * predictions on it. Both loaders end in the constructor, which allocates input arrays sized from
 * the configuration; the configuration must therefore match the loaded model. runMainModel copies
 * the chunk, speaker cache and FIFO into those arrays, sets their valid lengths, predicts and
 * copies the outputs into plain vectors. Copies of the record share the arrays and the time
 * counter through shared pointers, so they cannot predict at the same time either.
 */
#include "toolkit/diarization/streaming/sortformer/SortformerModels.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/diarization/streaming/sortformer/SortformerError.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

namespace {

using platform::MLMultiArrayDataType;
namespace fs = std::filesystem;

const AppLogger& logger() {
    // Built on first use, which avoids depending on the initialisation order of other static
    // objects.
    static const AppLogger instance("SortformerModels");
    return instance;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Uses the steady clock, so a change of the system time cannot distort a duration.
double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gives null for an absent output, one that holds no array and one of another element type alike.
// This lets the caller try further names and types in turn before it reports a failure.
std::shared_ptr<platform::MLMultiArray> arrayOf(const platform::MLFeatureProvider& result, const std::string& name,
                                                MLMultiArrayDataType type) {
    const auto value = result.featureValue(name);
    if (!value || !value->multiArrayValue()) return nullptr;
    const auto& array = value->multiArrayValue();
    return array->dataType() == type ? array : nullptr;
}

std::vector<float> floatsOf(const platform::MLMultiArray& array) {
    // Sized by the element count, so the whole array is copied, including frames beyond the valid
    // length the model reports.
    std::vector<float> values(std::size_t(array.count()));
    array.copyElementsTo(values.data(), MLMultiArrayDataType::float32);
    return values;
}

// The length inputs are int32 arrays, and a plain cast would silently change a larger value:
// 4294967297 would become 1.
std::int32_t lengthValue(std::int64_t length, const char* name) {
    if (length < std::numeric_limits<std::int32_t>::min() || length > std::numeric_limits<std::int32_t>::max())
        throw SortformerError::inferenceFailed(std::string(name) + " " + std::to_string(length) +
                                               " does not fit a 32-bit integer");
    return std::int32_t(length);
}

} // namespace

// memoryOptimizer is declared before the arrays and set in the initialiser list, so it exists when
// the body allocates from it. The shapes are fixed here for the life of the record.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::MLModel> model,
                                   double duration)
    : mainModel(std::move(model)), compilationDuration(duration),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkFeatureFramesWithContext(), config.melFeatures},
                                                     MLMultiArrayDataType::float32);
    chunkLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
    fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, config.preEncoderDims},
                                                    MLMultiArrayDataType::float32);
    fifoLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
    spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims},
                                                        MLMultiArrayDataType::float32);
    spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

SortformerModels SortformerModels::loadFromHub(const SortformerConfig& config,
                                               const std::optional<fs::path>& directory,
                                               platform::MLComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progressHandler) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    const fs::path folder =
        directory ? *directory : MLModelConfigurationUtils::applicationSupportDirectory() / "Sonexa" / "Models";
    // Checked before any download starts, since the variant decides which model file is fetched.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string name = ModelNames::Sortformer::fileName(*config.modelVariant);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + name + "...");
    auto models = DownloadUtils::loadModels(Repo::sortformer, {name}, folder, computeUnits, name, progressHandler);
    auto found = models.find(name);
    // Covers both a missing entry and an entry that holds a null model.
    if (found == models.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    // Includes the download as well as loading, and is stored as compilationDuration.
    const double elapsed = since(start);
    logger().info("Sortformer models loaded from HuggingFace in " + seconds(elapsed) + "s");
    return SortformerModels(config, found->second, elapsed);
}

// Compiles first, because the platform loads the compiled form and not the package. The reported
// duration covers compiling, loading and the clean-up.
SortformerModels SortformerModels::loadLocal(const fs::path& mainModelPath, const SortformerConfig& config) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger().info("Compiling main model...");
    const fs::path compiled = platform::MLModel::compileModel(mainModelPath);
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = platform::MLComputeUnits::all;
    std::shared_ptr<platform::MLModel> model;
    try {
        model = platform::MLModel::load(compiled, configuration);
    } catch (...) {
        // Clean-up also runs when loading fails. The error_code overload keeps a failed removal
        // from throwing and replacing the load error that is rethrown below.
        std::error_code ignored;
        fs::remove_all(compiled.parent_path(), ignored);
        throw;
    }
    // The compiler's temporary folder is ours to remove once the model is in memory.
    std::error_code ignored;
    // Removes the whole parent folder of the compiled model, not just the model itself. A failed
    // removal is ignored, as the model is already usable.
    fs::remove_all(compiled.parent_path(), ignored);
    logger().info("Loaded main Sortformer model");
    const double elapsed = since(start);
    logger().info("Models loaded in " + seconds(elapsed) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

// Although const, this writes through the shared input arrays, so overlapping calls would mix
// their inputs. Each vector is expected to hold packed frames in the layout of its array.
SortformerModels::MainModelOutput SortformerModels::runMainModel(const std::vector<float>& chunk,
                                                                 std::int64_t chunkLength,
                                                                 const std::vector<float>& spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 const std::vector<float>& fifo,
                                                                 std::int64_t fifoLength) const {
    // All three lengths are converted before any array is written, so a length out of range leaves
    // the inputs of the previous call untouched.
    const std::int32_t chunkLength32 = lengthValue(chunkLength, "chunk length");
    const std::int32_t fifoLength32 = lengthValue(fifoLength, "FIFO length");
    const std::int32_t spkcacheLength32 = lengthValue(spkcacheLength, "speaker-cache length");
    ANEMemoryOptimizer::optimizedCopy(chunk, *chunkArray, 0, true);
    ANEMemoryOptimizer::optimizedCopy(fifo, *fifoArray, 0, true);
    ANEMemoryOptimizer::optimizedCopy(spkcache, *spkcacheArray, 0, true);
    // The array shapes never change, so these values tell the model how many frames are valid in
    // this call. They must be set anew each time, or the last call's lengths would apply.
    chunkLengthArray->setValue(std::int64_t(0), chunkLength32);
    fifoLengthArray->setValue(std::int64_t(0), fifoLength32);
    spkcacheLengthArray->setValue(std::int64_t(0), spkcacheLength32);

    const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{
        {"chunk", chunkArray},
        {"chunk_lengths", chunkLengthArray},
        {"spkcache", spkcacheArray},
        {"spkcache_lengths", spkcacheLengthArray},
        {"fifo", fifoArray},
        {"fifo_lengths", fifoLengthArray},
    });
    // Times the prediction call alone, without the input and output copies. A prediction that
    // throws adds nothing to the counter.
    const auto started = std::chrono::steady_clock::now();
    const auto result = mainModel->prediction(inputs);
    *predictionNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();

    MainModelOutput output;
    // The \"_out\" name is preferred and the plain name is the fallback; the same order holds for
    // the outputs below.
    auto predictions = arrayOf(*result, "speaker_preds_out", MLMultiArrayDataType::float32);
    if (!predictions) predictions = arrayOf(*result, "speaker_preds", MLMultiArrayDataType::float32);
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    output.predictions = floatsOf(*predictions);

    auto lengths = arrayOf(*result, "chunk_pre_encoder_lengths_out", MLMultiArrayDataType::int32);
    // An empty array counts as missing here, because its first element is read below.
    if (!lengths || lengths->count() < 1) lengths = arrayOf(*result, "chunk_pre_encoder_lengths", MLMultiArrayDataType::int32);
    if (!lengths || lengths->count() < 1)
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    output.chunkLength = std::int64_t(lengths->value(std::int64_t(0)));

    // Both names are tried as float32 before half precision, which is accepted under the \"_out\"
    // name alone.
    auto embeddings = arrayOf(*result, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float32);
    if (!embeddings) embeddings = arrayOf(*result, "chunk_pre_encoder_embs", MLMultiArrayDataType::float32);
    // Half-precision embeddings are widened value by value.
    if (!embeddings) embeddings = arrayOf(*result, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float16);
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    output.chunkEmbeddings = floatsOf(*embeddings);
    return output;
}

} // namespace sonexa
