/*
 * Runs a recurrent voice model over audio in fixed-size chunks and carries its state and the last
 * 64 samples from one chunk to the next. File and buffer input is turned into samples first;
 * processAudio then slices them and calls processChunk, which pads each slice and passes it to
 * runModel. A model must be installed, by the constructor or loadModel, before a chunk is
 * processed. One mutex guards the model pointer and is held through the whole model call, because
 * the pooled input arrays are shared between calls.
 */
#include "toolkit/asr/vad/VadManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "platform/dispatch/Cancellation.h"
#include "platform/foundation/ExceptionText.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "platform/foundation/Elapsed.h"

namespace fs = std::filesystem;

namespace sonexa {

namespace {

using Clock = std::chrono::steady_clock;

using platform::secondsSince;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The first `count` elements of an output, read through its strides and element type.
std::vector<float> leadingValues(const platform::MLMultiArray& array, std::size_t count, const char* what) {
    // Extra values are accepted and ignored; too few is an error, raised before any element is
    // read.
    if (array.count() < static_cast<std::int64_t>(count))
        throw VadError::modelProcessingFailed(std::string(what) + " holds " + std::to_string(array.count()) +
                                              " values, expected " + std::to_string(count));
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
    return values;
}

// At most `count` leading values; never a null pointer, which the copy would hand to memcpy.
std::span<const float> leading(std::span<const float> values, std::size_t count) {
    // Static, so the address stays valid after the return; the span over it has length zero and
    // the value is not read through it.
    static const float none = 0;
    if (values.empty()) return {&none, 0};
    return values.first(std::min(values.size(), count));
}

} // namespace

// Leaves the model pointer null. The two factories call loadModel before they hand the object out.
VadManager::VadManager(VadConfig config) : config_(config) {}

VadManager::VadManager(VadConfig config, std::shared_ptr<platform::MLModel> model)
    : config_(config), vadModel_(std::move(model)) {
    logger_.info("VAD initialized with provided model");
}

std::unique_ptr<VadManager> VadManager::initDownloadingModel(VadConfig config, const ProgressHandler& progress) {
    const auto start = Clock::now();
    std::unique_ptr<VadManager> manager(new VadManager(config));
    // No directory selects the default one. If loading throws, the unique_ptr destroys the
    // unfinished manager and the error goes on to the caller.
    manager->loadModel(std::nullopt, progress);
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(start));
    manager->logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
    return manager;
}

std::unique_ptr<VadManager> VadManager::initFromDirectory(VadConfig config, const fs::path& baseDirectory,
                                                          const ProgressHandler& progress) {
    const auto start = Clock::now();
    std::unique_ptr<VadManager> manager(new VadManager(config));
    manager->loadModel(baseDirectory, progress);
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(start));
    manager->logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
    return manager;
}

void VadManager::loadModel(const std::optional<fs::path>& baseDirectory, const ProgressHandler& progress) {
    // A base of "/data" gives "/data/Models".
    const fs::path modelsDirectory = baseDirectory.value_or(defaultModelsDirectory()) / "Models";
    const ModelNames::NameSet required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    // Downloading and loading happen outside the lock: calls on the current model go on meanwhile.
    auto models = DownloadUtils::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits, std::nullopt,
                                            progress);
    // An entry that exists but holds a null pointer counts as missing, so a successful load never
    // installs a null model.
    const auto found = models.find(modelFileName);
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    {
        // The lock covers just the pointer swap. A chunk in progress holds the same mutex, so it
        // finishes on the old model and later chunks use the new one.
        std::lock_guard lock(mutex_);
        vadModel_ = found->second;
    }
    logger_.info("VAD model loaded successfully");
}

fs::path VadManager::defaultModelsDirectory() { return MLModelConfigurationUtils::applicationSupportDirectory() / "Sonexa"; }

bool VadManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return vadModel_ != nullptr;
}

std::shared_ptr<platform::MLModel> VadManager::vadModel() const {
    std::lock_guard lock(mutex_);
    // The returned shared pointer keeps this model alive even if loadModel replaces it afterwards.
    return vadModel_;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    // Held until the result is built: a second thread entering runModel would overwrite the pooled
    // inputs this call is still using.
    std::lock_guard lock(mutex_);
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();
    const VadState& state = inputState ? *inputState : VadState::initial();

    // Starts as zeros, which is what an empty chunk sends to the model. A chunk of 1000 samples
    // fills places 0 to 999, and its last sample is then repeated through place 4095.
    std::vector<float> modelChunk(static_cast<std::size_t>(chunkSize), 0.0f);
    const std::size_t real = std::min(chunk.size(), modelChunk.size());
    std::copy_n(chunk.begin(), real, modelChunk.begin());
    if (real > 0 && real < modelChunk.size()) std::fill(modelChunk.begin() + long(real), modelChunk.end(), chunk[real - 1]);
    // Taken from the padded chunk, not the caller's. After a chunk of 4000 samples the context is
    // 64 copies of its last sample.
    std::vector<float> newContext(modelChunk.end() - contextSize, modelChunk.end());

    ModelOutput output = runModel(modelChunk, state.hiddenState, state.cellState, state.context, *vadModel_);
    VadResult result;
    result.probability = output.probability;
    // A probability equal to the threshold counts as active. Segmentation works from the
    // probability and does not read this flag.
    result.isVoiceActive = output.probability >= config_.defaultThreshold;
    result.processingTime = secondsSince(start);
    // The manager keeps no copy of the state; a caller that wants continuity must pass this one
    // into the next call.
    result.outputState = {std::move(output.hiddenState), std::move(output.cellState), std::move(newContext)};
    return result;
}

VadManager::ModelOutput VadManager::runModel(std::span<const float> chunk, std::span<const float> hiddenState,
                                             std::span<const float> cellState, std::span<const float> context,
                                             const platform::MLModel& model) {
    using platform::MLMultiArrayDataType;
    // The block covers fetching the buffers and reading the outputs as well as the model call, so
    // a standard exception from any of these steps leaves as a VadError.
    try {
        auto audioInput = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, chunkSize + contextSize},
                                                           MLMultiArrayDataType::float32);
        auto hiddenInput = memoryOptimizer_.getPooledBuffer(
            "vad_hidden_state", {1, std::int64_t(VadState::stateSize)}, MLMultiArrayDataType::float32);
        auto cellInput = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, std::int64_t(VadState::stateSize)},
                                                          MLMultiArrayDataType::float32);
        // The pooled arrays keep the previous chunk's values: clear, then fill. A short context
        // leaves the rest of its 64 places at zero.
        ANEMemoryOptimizer::optimizedCopy(leading(context, std::size_t(contextSize)), *audioInput, 0, true);
        // Written after the 64 context samples. The last argument is false because clearing here
        // would wipe the context just copied in.
        ANEMemoryOptimizer::optimizedCopy(leading(chunk, std::size_t(chunkSize)), *audioInput, contextSize, false);
        // A state longer than 128 values is cut, and a shorter one leaves zeros in the remaining
        // places.
        ANEMemoryOptimizer::optimizedCopy(leading(hiddenState, VadState::stateSize), *hiddenInput, 0, true);
        ANEMemoryOptimizer::optimizedCopy(leading(cellState, VadState::stateSize), *cellInput, 0, true);

        const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{
            {"audio_input", audioInput}, {"hidden_state", hiddenInput}, {"cell_state", cellInput}});
        const auto outputs = model.prediction(inputs);

        const auto probability = findOutputArray(*outputs, "vad_output");
        if (!probability) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto hidden = findOutputArray(*outputs, "new_hidden_state");
        if (!hidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto cell = findOutputArray(*outputs, "new_cell_state");
        if (!cell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        ModelOutput output;
        // The values are copied into the result's own storage, so the returned state does not
        // depend on the lifetime of the model's output arrays.
        output.probability = leadingValues(*probability, 1, "VAD output")[0];
        output.hiddenState = leadingValues(*hidden, VadState::stateSize, "New hidden state");
        output.cellState = leadingValues(*cell, VadState::stateSize, "New cell state");
        return output;
    } catch (const VadError& error) {
        // Already in its final form; wrapping it again would repeat the prefix.
        logger_.error("Model processing failed: " + error.message());
        throw;
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
}

std::shared_ptr<platform::MLMultiArray> VadManager::findOutputArray(const platform::MLFeatureProvider& outputs,
                                                                    const std::string& name) {
    // An exact name whose value holds no array does not end the search; the looser match below is
    // tried next.
    if (const auto exact = outputs.featureValue(name); exact && exact->multiArrayValue()) return exact->multiArrayValue();
    const std::string wanted = lowercased(name);
    for (const std::string& candidate : outputs.featureNames()) {
        // The wanted name may sit anywhere inside the candidate, so "vad_output" matches
        // "MODEL_VAD_OUTPUT_1".
        if (lowercased(candidate).find(wanted) == std::string::npos) continue;
        const auto value = outputs.featureValue(candidate);
        // The first matching name decides. If it holds no array the result is null, and later
        // names are not tried.
        return value ? value->multiArrayValue() : nullptr;
    }
    return nullptr;
}

std::vector<VadResult> VadManager::processAudio(std::span<const float> samples, const std::stop_token& stop) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Rounds up to whole slices: 10000 samples give (10000 + 4095) / 4096 = 3, the last slice
    // holding 1808 samples.
    results.reserve((samples.size() + std::size_t(chunkSize) - 1) / std::size_t(chunkSize));
    // Empty for the first slice, which makes processChunk begin from the initial state.
    std::optional<VadState> state;
    for (std::size_t start = 0; start < samples.size(); start += std::size_t(chunkSize)) {
        // Checked before each slice, the first included. The exception discards the results
        // gathered so far.
        platform::throwIfCancelled(stop);
        const std::size_t count = std::min<std::size_t>(std::size_t(chunkSize), samples.size() - start);
        // The mutex is taken per slice, so chunks of other callers may run in between; they do not
        // disturb this run, whose state is held in a local variable.
        results.push_back(processChunk(samples.subspan(start, count), state));
        state = results.back().outputState;
    }
    return results;
}

std::vector<VadResult> VadManager::processFile(const fs::path& file, const std::stop_token& stop) {
    // The stop token is first looked at in processAudio, after the whole file has been converted.
    const std::vector<float> samples = audioConverter_.resampleAudioFile(file);
    return processAudio(samples, stop);
}

std::vector<VadResult> VadManager::processBuffer(const platform::AVAudioPCMBuffer& buffer, const std::stop_token& stop) {
    // A buffer already in the target format skips conversion and has its samples extracted
    // directly.
    const std::vector<float> samples = audioConverter_.matchesTargetFormat(buffer.format())
                                           ? AudioConverter::extractSamples(buffer)
                                           : audioConverter_.convertBuffer(buffer, audioConverter_.targetFormat());
    return processAudio(samples, stop);
}

} // namespace sonexa
