#pragma once

#include "platform/ml/MLBatchProvider.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/ml/MLState.h"

#include <filesystem>
#include <memory>

namespace platform {

// A loaded compiled model folder (<Name>.mlmodelc: coremldata.bin + weights/weight.bin). Prediction casts
// each input to its declared element type (float16 features are computed in float32) and returns every
// output in its declared type and shape; anything that breaks the description is an MLError naming the
// model folder and the feature.
// Thread rule: immutable after loading; predictions may run concurrently from any number of threads.
class MLModel {
public:
    // Loads a compiled model folder. Throws MLError: modelNotFound, descriptionMissing,
    // descriptionInvalid, weightsInvalid.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& contentsOf,
                                         const MLModelConfiguration& configuration = {});

    // Compiles a model package (<Name>.mlpackage, or its Data/com.apple.CoreML/model.mlmodel; any folder
    // with that layout counts, whatever its extension) into a
    // new compiled model folder <Name>.mlmodelc in a fresh temporary folder, and returns its path; the
    // caller moves or deletes it. Throws MLError: modelNotFound, compilationFailed.
    static std::filesystem::path compileModel(const std::filesystem::path& at);

    ~MLModel();
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

    const MLModelDescription& modelDescription() const;
    const MLModelConfiguration& configuration() const;
    // The compiled model folder it was loaded from.
    const std::filesystem::path& modelURL() const;

    // One prediction. Throws MLError: inputMissing, inputInvalid, outputMissing, outputInvalid,
    // stateInvalid (stateful model without a state), predictionFailed.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from,
                                                  const MLPredictionOptions& options = {}) const;
    // One stateful prediction: the model reads `state`'s buffers and the state keeps their new values,
    // whether forward returns them under the buffers' names or writes them in place. A state made by
    // another model, or a buffer returned in another shape, throws MLError (stateInvalid). A failed
    // prediction keeps none of the returned buffers, but what forward already wrote in place stays.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;
    // One prediction per provider of the batch, in order; the first failure is thrown.
    std::shared_ptr<MLBatchProvider> predictions(const MLBatchProvider& from,
                                                 const MLPredictionOptions& options = {}) const;

    // A fresh state (every buffer zero) for stateful prediction; throws MLError (stateInvalid) when
    // the model declares no state.
    std::shared_ptr<MLState> makeState() const;

    struct Implementation;

private:
    explicit MLModel(std::unique_ptr<Implementation> implementation);
    std::unique_ptr<Implementation> implementation_;
};

} // namespace platform
