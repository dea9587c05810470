/*
 * Greedy transducer decoding of an encoder output, one frame at a time. Each step runs the
 * prediction network on the last token and the carried states, hands its last time step and the
 * current frame to the joint, and lets the returned token decide whether to stay on the frame,
 * move to the next or end the call. The search works on local values that reach the members only
 * on success, and the constructor sets the starting states through reset().
 */
#include "toolkit/asr/streaming/RnntDecoder.h"

#include <algorithm>
#include <map>

#include "platform/ml/MLDictionaryFeatureProvider.h"

namespace sonexa {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> zeroedState() {
    return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{RnntDecoder::layers, 1, RnntDecoder::hiddenSize},
                                          MLMultiArrayDataType::float32);
}

// Covers both an absent output and one that holds no multi-array; the error carries the output's
// name.
std::shared_ptr<MLMultiArray> requiredArray(const platform::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) throw RnntDecoderError::missingOutput(name);
    return value->multiArrayValue();
}

// Column `t` of a [1, D, T] array as a new float32 [1, D, 1] array.
std::shared_ptr<MLMultiArray> timeColumn(const MLMultiArray& source, std::int64_t t) {
    const std::int64_t channels = source.shape()[1];
    auto out = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, channels, 1}, MLMultiArrayDataType::float32);
    float* target = out->data<float>();
    // Reading by index [0, i, t] follows the source's own layout, while the fresh target is filled
    // in channel order.
    for (std::int64_t i = 0; i < channels; ++i) target[i] = static_cast<float>(source.value({0, i, t}));
    return out;
}

// The prediction network's output as the joint wants it: the last time step of a [1, H, T >= 2] output.
std::shared_ptr<MLMultiArray> lastStep(const std::shared_ptr<MLMultiArray>& output) {
    // A [1, H] output or one with T = 1 is already a single step and passes through uncopied; with
    // T = 3, column 2 is taken.
    if (output->shape().size() != 3 || output->shape()[2] < 2) return output;
    return timeColumn(*output, output->shape()[2] - 1);
}

} // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<platform::MLModel> decoderModel, std::shared_ptr<platform::MLModel> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
    reset();
}

void RnntDecoder::reset() {
    hState_ = zeroedState();
    cState_ = zeroedState();
    lastToken_ = blankId;
}

DecodeResult RnntDecoder::decode(const platform::MLMultiArray& encoderOutput, std::int64_t startFrame,
                                 std::optional<std::int64_t> validFrames) {
    if (encoderOutput.shape().size() != 3)
        throw std::invalid_argument("RNNT decoder needs an encoder output of shape [1, D, T]");
    const std::int64_t frames = encoderOutput.shape()[2];
    const std::int64_t endFrame = validFrames ? std::min(frames, *validFrames) : frames;
    DecodeResult result;
    // An empty range, such as startFrame 5 with validFrames 5, gives an empty result and leaves
    // the states alone.
    if (startFrame >= endFrame) return result;

    // Work on copies and commit at the end: a failure part-way leaves the hypothesis untouched.
    auto h = hState_;
    auto c = cState_;
    std::int32_t last = lastToken_;
    auto commit = [&] {
        hState_ = h;
        cState_ = c;
        lastToken_ = last;
    };
    for (std::int64_t t = std::max<std::int64_t>(0, startFrame); t < endFrame; ++t) {
        const auto frame = timeColumn(encoderOutput, t);
        // After two emitted tokens the search moves to the next frame without waiting for a blank,
        // which bounds the work per frame.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            auto target = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::int32);
            target->setValue(0, last);
            auto targetLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
            targetLength->setValue(0, 1);
            const auto decoded = decoderModel_->prediction(platform::MLDictionaryFeatureProvider(
                std::map<std::string, std::shared_ptr<MLMultiArray>>{
                    {"targets", target}, {"target_length", targetLength}, {"h_in", h}, {"c_in", c}}));
            const auto decoderStep = lastStep(requiredArray(*decoded, "decoder"));
            const auto joint = jointModel_->prediction(platform::MLDictionaryFeatureProvider(
                std::map<std::string, std::shared_ptr<MLMultiArray>>{{"encoder_step", frame},
                                                                     {"decoder_step", decoderStep}}));
            const auto token = static_cast<std::int32_t>(requiredArray(*joint, "token_id")->value(std::int64_t{0}));
            // Tokens found so far are kept and committed, but this one is neither returned nor
            // remembered as the last token, and later frames are not decoded.
            if (token == eouId) {
                commit();
                result.eouDetected = true;
                return result;
            }
            // A blank leaves h, c and last as they were: the prediction network's states advance
            // only with an emitted token.
            if (token == blankId) break;
            auto nextH = requiredArray(*decoded, "h_out");
            auto nextC = requiredArray(*decoded, "c_out");
            result.tokenIds.push_back(token);
            last = token;
            h = std::move(nextH);
            c = std::move(nextC);
        }
    }
    commit();
    return result;
}

} // namespace sonexa
