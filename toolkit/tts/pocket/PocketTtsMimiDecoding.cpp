/*
 * Runs the Mimi decoder one frame at a time and carries its streaming state from call to call.
 * loadMimiInitialState creates a tensor for each state input, and runMimiDecoder feeds those
 * tensors in with the latent, returns the samples and replaces the tensors with the model's new
 * ones. The names and shapes come from PocketTtsMimiKeys. Because the state is changed in place,
 * each audio stream needs its own MimiState, and its frames must be decoded in order.
 */
#include <cstring>
#include <fstream>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsConstants.h"
#include "toolkit/tts/pocket/PocketTtsSynthesizer.h"

namespace sonexa {

namespace fs = std::filesystem;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(
    const fs::path& languageDirectory, const std::map<std::string, std::vector<std::int64_t>>& stateShapes) {
    MimiState state;
    const auto folder = languageDirectory / "constants_bin" / "mimi_init_state";
    for (const auto& [name, shape] : stateShapes) {
        auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
        // An array without elements has nothing to zero or read, but it still needs its entry,
        // because runMimiDecoder throws when a mapped state is absent.
        if (array->count() == 0) {
            state.tensors[name] = array;
            continue;
        }
        // A float32 takes four bytes, so a shape of {2, 3} has 6 elements and needs a file of
        // exactly 24 bytes.
        const auto bytes = static_cast<std::size_t>(array->count()) * 4;
        // These zeros are the starting state when no file exists for the name; a file that does
        // exist must be readable and of the right size, or loading throws.
        std::memset(array->dataPointer(), 0, bytes);
        const auto file = folder / (name + ".bin");
        if (fs::exists(file)) {
            std::ifstream stream(file, std::ios::binary);
            if (!stream) throw fs::filesystem_error("cannot open Mimi state", file, std::make_error_code(std::errc::io_error));
            // The extra parentheses around the first iterator keep this from being parsed as a
            // function declaration.
            const std::vector<char> content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
            if (stream.bad()) throw fs::filesystem_error("cannot read Mimi state", file, std::make_error_code(std::errc::io_error));
            // A state of the wrong size belongs to another decoder; zeros in its place would make the
            // decoder produce wrong audio without any sign of why.
            if (content.size() != bytes)
                throw PocketTTSError::processingFailed("Mimi initial state " + name + ".bin holds " +
                                                       std::to_string(content.size()) + " bytes, expected " +
                                                       std::to_string(bytes));
            std::memcpy(array->dataPointer(), content.data(), bytes);
        }
        state.tensors[name] = array;
    }
    return state;
}

// The latent must hold at least latentDim values, as that many are copied. The state must come
// from loadMimiInitialState or from the previous frame of the same stream.
std::vector<float> PocketTtsSynthesizer::runMimiDecoder(std::span<const float> latent, MimiState& state,
                                                        const platform::MLModel& mimiModel, const std::string& audioOutput,
                                                        const std::vector<PocketTtsMimiKeys::StatePair>& stateMapping) {
    auto latentArray = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, PocketTtsConstants::latentDim},
                                                      MLMultiArrayDataType::float32);
    std::memcpy(latentArray->dataPointer(), latent.data(), PocketTtsConstants::latentDim * 4);
    std::map<std::string, Array> inputs{{"latent", latentArray}};
    // State is looked up by input name, and only mapped inputs are passed to the model. This loop
    // does not alter the state, so a missing tensor is reported with the state as it was.
    for (const auto& pair : stateMapping) {
        const auto found = state.tensors.find(pair.input);
        if (found == state.tensors.end())
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs[pair.input] = found->second;
    }
    const auto outputs = mimiModel.prediction(platform::MLDictionaryFeatureProvider(inputs));
    const auto audio = outputs->featureValue(audioOutput);
    if (!audio || !audio->multiArrayValue()) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    const auto& audioArray = *audio->multiArrayValue();
    // Checked before the resize below, which would otherwise fill a short frame with silent zeros.
    if (audioArray.count() < PocketTtsConstants::samplesPerFrame)
        throw PocketTTSError::processingFailed("Mimi audio output holds " + std::to_string(audioArray.count()) +
                                               " samples, expected 1920");
    // Converted by element type, so float16 and float32 decoders give the same samples.
    std::vector<float> samples(static_cast<std::size_t>(audioArray.count()));
    audioArray.copyElementsTo(samples.data(), MLMultiArrayDataType::float32);
    samples.resize(PocketTtsConstants::samplesPerFrame);
    // Each new value is stored under the input name, not the output name, since the next call
    // looks it up that way: with the pair attn0_offset and out_9, the content of out_9 becomes the
    // next attn0_offset. If an output is missing, pairs handled earlier have already moved on, so
    // decoding cannot continue from that state.
    for (const auto& pair : stateMapping) {
        const auto next = outputs->featureValue(pair.output);
        if (!next || !next->multiArrayValue())
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input + ")");
        state.tensors[pair.input] = next->multiArrayValue();
    }
    return samples;
}

} // namespace sonexa
