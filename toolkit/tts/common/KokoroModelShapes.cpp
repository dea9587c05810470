/*
 * Reads input sizes from a model's own description, falling back to a fixed number when the
 * description gives no usable shape.
 */
#include "toolkit/tts/common/KokoroModelShapes.h"

#include <string>

#include "platform/ml/MLModel.h"

namespace sonexa {

namespace {
std::int64_t lastDimension(const platform::MLModel& model, const std::string& input, std::int64_t fallback) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find(input);
    if (found == inputs.end() || !found->second.multiArrayConstraint) return fallback;
    const auto& shape = found->second.multiArrayConstraint->shape;
    // The size test must come first, as back() on an empty shape is undefined. A shape of [1, 128]
    // gives 128.
    if (shape.size() < 2 || shape.back() <= 0) return fallback;
    return shape.back();
}
} // namespace

std::int64_t inputIdsLength(const platform::MLModel& model) { return lastDimension(model, "input_ids", 124); }
std::int64_t refStyleDimension(const platform::MLModel& model) { return lastDimension(model, "ref_s", 256); }

} // namespace sonexa
