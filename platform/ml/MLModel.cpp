/*
 * Hands loading, compiling and predicting to a runtime fetched through RuntimeModule, and adds the
 * checks that pair a model with its state. Both single predictions end in the implementation's
 * predict, with a null state when the model declares none. A state remembers the implementation it
 * came from and carries the mutex that orders its predictions.
 */
#include "platform/ml/MLModel.h"

#include "platform/ml/MLArrayBatchProvider.h"
#include "platform/ml/MLError.h"
#include "platform/ml/MLModelImplementation.h"
#include "platform/ml/MLRuntime.h"
#include "platform/ml/RuntimeModule.h"

#include <algorithm>

namespace platform {

namespace fs = std::filesystem;

// The cast is not checked at run time, so the part named "ml" must be an MLRuntime.
MLRuntime& MLRuntime::get() { return *static_cast<MLRuntime*>(RuntimeModule::part("ml")); }

MLModel::MLModel(std::unique_ptr<Implementation> implementation) : implementation_(std::move(implementation)) {}
// Defaulted here because unique_ptr can only delete Implementation where its full definition is
// known.
MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const fs::path& contentsOf, const MLModelConfiguration& configuration) {
    // The constructor is private, so make_shared could not reach it.
    return std::shared_ptr<MLModel>(new MLModel(MLRuntime::get().loadModel(contentsOf, configuration)));
}

fs::path MLModel::compileModel(const fs::path& at) { return MLRuntime::get().compileModel(at); }

const MLModelDescription& MLModel::modelDescription() const { return implementation_->description; }
const MLModelConfiguration& MLModel::configuration() const { return implementation_->configuration; }
const fs::path& MLModel::modelURL() const { return implementation_->url; }

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from,
                                                       const MLPredictionOptions& options) const {
    if (!implementation_->description.stateDescriptionsByName.empty())
        implementation_->fail(MLError::Kind::stateInvalid, {}, "the model is stateful; predict with a state from makeState()");
    return implementation_->predict(from, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from, MLState& state,
                                                       const MLPredictionOptions& options) const {
    // Identity counts, not content: loading the same folder twice gives two models whose states
    // are not interchangeable.
    if (state.owner_ != implementation_.get())
        implementation_->fail(MLError::Kind::stateInvalid, {}, "the state was made by another model");
    // Held through the whole prediction, so threads sharing one state take turns while those with
    // separate states do not wait here.
    std::lock_guard lock(state.mutex_);
    return implementation_->predict(from, &state, options);
}

std::shared_ptr<MLBatchProvider> MLModel::predictions(const MLBatchProvider& from,
                                                      const MLPredictionOptions& options) const {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(static_cast<std::size_t>(std::max<int64_t>(from.count(), 0)));
    // Each item goes through the stateless overload, and an exception discards the results
    // gathered so far; an empty batch gives an empty result.
    for (int64_t index = 0; index < from.count(); ++index) results.push_back(prediction(*from.features(index), options));
    return std::make_shared<MLArrayBatchProvider>(std::move(results));
}

std::shared_ptr<MLState> MLModel::makeState() const {
    if (implementation_->description.stateDescriptionsByName.empty())
        implementation_->fail(MLError::Kind::stateInvalid, {}, "the model declares no state");
    return std::shared_ptr<MLState>(new MLState(implementation_.get(), implementation_->makeStateStorage()));
}

} // namespace platform
