/*
 * Converts a model description to JSON text and back, checking it on the way in. Encoding walks
 * the input, output and state maps and writes each feature as one object in a list. Decoding goes
 * through Decoder, which holds the model path so that the checks can fail with an MLError naming
 * the model and, where known, the feature. Rules that span several features, such as name clashes
 * between states and inputs, are checked after the lists have been read.
 */
#include "platform/ml/CompiledModelFormat.h"

#include "platform/foundation/BoundedJson.h"

#include "platform/ml/MLError.h"

#include <nlohmann/json.hpp>

namespace platform {
namespace {

using nlohmann::json;

json encodeFeature(const MLFeatureDescription& feature) {
    json entry{{"name", feature.name}};
    // A state is written with its type and buffer shape alone. The early return keeps "optional"
    // and the shape choices out of its entry.
    if (feature.stateConstraint) {
        entry["dataType"] = toString(feature.stateConstraint->dataType);
        entry["shape"] = feature.stateConstraint->bufferShape;
        return entry;
    }
    entry["optional"] = feature.isOptional;
    // Such an entry carries no "dataType" or "shape", both of which the decoder requires, so a
    // feature that has to read back needs one of the two constraints.
    if (!feature.multiArrayConstraint) return entry;
    const auto& constraint = *feature.multiArrayConstraint;
    entry["dataType"] = toString(constraint.dataType);
    entry["shape"] = constraint.shape;
    switch (constraint.shapeConstraint.type) {
    case MLMultiArrayShapeConstraint::Type::unspecified: break;
    case MLMultiArrayShapeConstraint::Type::enumerated:
        entry["enumeratedShapes"] = constraint.shapeConstraint.enumeratedShapes;
        break;
    case MLMultiArrayShapeConstraint::Type::range: {
        json ranges = json::array();
        // Each pair becomes a two-element array in dimension order: sizes 1 to 8 followed by 3 to
        // 3 give [[1, 8], [3, 3]].
        for (const auto& [lower, upper] : constraint.shapeConstraint.sizeRangeForDimension) ranges.push_back({lower, upper});
        entry["shapeRange"] = ranges;
        break;
    }
    }
    return entry;
}

// The map keys are not written. The decoder rebuilds them from each feature's name, so key and
// name must agree for a round trip to keep them.
json encodeFeatures(const std::map<std::string, MLFeatureDescription>& features) {
    json list = json::array();
    for (const auto& entry : features) list.push_back(encodeFeature(entry.second));
    return list;
}

class Decoder {
public:
    explicit Decoder(const std::filesystem::path& model) : model_(model) {}

    // Being noreturn, it lets callers go on after a failed check as if the value were good,
    // without a return of their own. A missing shape on feature "x" ends in: is invalid at feature
    // "x": missing "shape".
    [[noreturn]] void fail(const std::string& message, const std::string& feature = {}) const {
        std::string text = "Model description of " + model_.string() + " is invalid";
        if (!feature.empty()) text += " at feature \"" + feature + "\"";
        throw MLError(MLError::Kind::descriptionInvalid, text + ": " + message, model_, feature);
    }

    std::vector<int64_t> shape(const json& value, const std::string& feature) const {
        if (!value.is_array()) fail("\"shape\" must be a list of sizes", feature);
        std::vector<int64_t> result;
        for (const auto& size : value) {
            // The type test comes first because get would convert a fraction such as 2.5 to 2
            // without complaint. Zero is accepted, and an empty list gives a shape without
            // dimensions.
            if (!size.is_number_integer() || size.get<int64_t>() < 0) fail("sizes must be whole numbers >= 0", feature);
            result.push_back(size.get<int64_t>());
        }
        return result;
    }

    MLFeatureDescription feature(const json& entry, bool isState) const {
        // The order of these tests matters: operator[] on a const object requires the key to
        // exist, and get<std::string> throws the JSON library's own error for another type. No
        // feature name is known yet, so the message carries none.
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
            entry["name"].get<std::string>().empty())
            fail("every feature needs a non-empty \"name\"");
        MLFeatureDescription result;
        result.name = entry["name"].get<std::string>();
        if (!entry.contains("dataType") || !entry["dataType"].is_string()) fail("missing \"dataType\"", result.name);
        MLMultiArrayDataType dataType;
        try {
            dataType = dataTypeFromString(entry["dataType"].get<std::string>());
        } catch (const MLError& error) {
            // Thrown again through fail so that the error also names the model file and the
            // feature.
            fail(error.what(), result.name);
        }
        if (!entry.contains("shape")) fail("missing \"shape\"", result.name);
        auto declared = shape(entry["shape"], result.name);
        // States stop here, so "optional", "shapeRange" and "enumeratedShapes" in a state entry
        // are ignored.
        if (isState) {
            result.type = MLFeatureType::state;
            result.stateConstraint = MLStateConstraint{std::move(declared), dataType};
            return result;
        }
        result.type = MLFeatureType::multiArray;
        if (entry.contains("optional")) {
            if (!entry["optional"].is_boolean()) fail("\"optional\" must be true or false", result.name);
            result.isOptional = entry["optional"].get<bool>();
        }
        MLMultiArrayConstraint constraint;
        constraint.dataType = dataType;
        constraint.shape = std::move(declared);
        // "shapeRange" takes precedence: when an entry has both keys, "enumeratedShapes" is not
        // read. With neither, the shape constraint keeps its default type.
        if (entry.contains("shapeRange")) {
            const auto& ranges = entry["shapeRange"];
            if (!ranges.is_array() || ranges.size() != constraint.shape.size())
                fail("\"shapeRange\" needs one [lower, upper] per dimension", result.name);
            constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
            for (const auto& range : ranges) {
                if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() ||
                    !range[1].is_number_integer())
                    fail("\"shapeRange\" entries are [lower, upper]", result.name);
                const auto lower = range[0].get<int64_t>();
                const auto upper = range[1].get<int64_t>();
                // An upper bound of -1 means no limit. So [2, 5], [3, 3] and [1, -1] pass, while
                // [5, 2], [-1, 4] and [0, -2] are refused.
                if (lower < 0 || (upper >= 0 && upper < lower) || upper < -1)
                    fail("\"shapeRange\" entry [" + std::to_string(lower) + ", " + std::to_string(upper) + "] is empty",
                         result.name);
                constraint.shapeConstraint.sizeRangeForDimension.emplace_back(lower, upper);
            }
        } else if (entry.contains("enumeratedShapes")) {
            const auto& shapes = entry["enumeratedShapes"];
            if (!shapes.is_array() || shapes.empty()) fail("\"enumeratedShapes\" must list shapes", result.name);
            constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
            for (const auto& allowed : shapes) constraint.shapeConstraint.enumeratedShapes.push_back(shape(allowed, result.name));
        }
        result.multiArrayConstraint = std::move(constraint);
        return result;
    }

    std::map<std::string, MLFeatureDescription> features(const json& root, const char* key, bool isState) const {
        std::map<std::string, MLFeatureDescription> result;
        // A missing list reads as an empty one, so a model without states may leave out the key.
        if (!root.contains(key)) return result;
        if (!root[key].is_array()) fail(std::string("\"") + key + "\" must be a list");
        for (const auto& entry : root[key]) {
            auto description = feature(entry, isState);
            // Copied before the description is moved into the map, because the name is needed both
            // as the key and for the error message.
            const std::string name = description.name;
            if (!result.emplace(name, std::move(description)).second) fail("declared twice", name);
        }
        return result;
    }

private:
    std::filesystem::path model_;
};

} // namespace

std::string CompiledModelFormat::encodeDescription(const MLModelDescription& description) {
    json root{{"inputs", encodeFeatures(description.inputDescriptionsByName)},
              {"outputs", encodeFeatures(description.outputDescriptionsByName)},
              {"states", encodeFeatures(description.stateDescriptionsByName)},
              {"metadata", description.metadata}};
    // The JSON library sorts object keys by default, so equal descriptions give identical text.
    // dump throws if a string is not valid UTF-8.
    return root.dump(2) + "\n";
}

MLModelDescription CompiledModelFormat::decodeDescription(const std::string& text, const std::filesystem::path& model) {
    Decoder decoder(model);
    json root;
    try {
        root = platform::boundedjson::parse(text);
    } catch (const json::exception& error) {
        // Turns the library's parse error into an MLError, so callers get the same error kind as
        // for a description that parses but breaks a rule.
        decoder.fail(std::string("not JSON (") + error.what() + ")");
    }
    if (!root.is_object()) decoder.fail("not a JSON object");
    MLModelDescription description;
    description.inputDescriptionsByName = decoder.features(root, "inputs", false);
    description.outputDescriptionsByName = decoder.features(root, "outputs", false);
    description.stateDescriptionsByName = decoder.features(root, "states", true);
    // At least one output is required, while a description without inputs is accepted.
    if (description.outputDescriptionsByName.empty()) decoder.fail("the model declares no output");
    // Inputs and states reach the model in one dictionary keyed by name, so a shared name would
    // make one replace the other.
    for (const auto& [name, state] : description.stateDescriptionsByName) {
        if (description.inputDescriptionsByName.count(name))
            decoder.fail("a state cannot share its name with an input", name);
    }
    if (root.contains("metadata")) {
        if (!root["metadata"].is_object()) decoder.fail("\"metadata\" must map keys to texts");
        for (const auto& [key, value] : root["metadata"].items()) {
            // Values are not converted: {"version": "3"} is accepted and {"version": 3} is
            // refused.
            if (!value.is_string()) decoder.fail("metadata \"" + key + "\" must be a text");
            description.metadata[key] = value.get<std::string>();
        }
    }
    return description;
}

} // namespace platform
