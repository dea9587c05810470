#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

namespace sonexa {

class RnntDecoderError : public std::runtime_error {
public:
    enum class Kind { missingOutput };
    static RnntDecoderError missingOutput(const std::string& name) {
        return RnntDecoderError(Kind::missingOutput, name, "RNNT decoder missing expected output: " + name);
    }
    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }

private:
    RnntDecoderError(Kind kind, std::string name, const std::string& description)
        : std::runtime_error(description), kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;
};

struct DecodeResult {
    std::vector<std::int64_t> tokenIds; // never the blank or the end-of-utterance id
    bool eouDetected = false;
    bool operator==(const DecodeResult&) const = default;
};

// Greedy search of the end-of-utterance transducer over its prediction network and joint, up to two
// symbols per encoder frame; the end-of-utterance token stops a call at once.
//
// Prediction network: "targets" int32 [1, 1] (the last token), "target_length" int32 [1] = 1,
// "h_in"/"c_in" float32 [1, 1, 640] -> "decoder" float32 [1, H] or [1, H, T] (the last step is used),
// "h_out", "c_out". Joint: "encoder_step" float32 [1, D, 1] (one frame of the encoder output
// [1, D, T], read through its strides), "decoder_step" -> "token_id" (element 0, an integer).
// The hidden and cell state and the last token carry over between calls, so consecutive chunks of a
// stream continue one hypothesis. A call that fails leaves them as they were before it: the owner
// may run the same chunk again without the failed part having advanced the hypothesis.
// Errors: RnntDecoderError (missingOutput: "decoder", "token_id", "h_out", "c_out"); model errors
// pass through.
// Thread rule: not synchronised; one owner serialises every call.
class RnntDecoder {
public:
    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    RnntDecoder(std::shared_ptr<platform::MLModel> decoderModel, std::shared_ptr<platform::MLModel> jointModel);

    // Zeroed states, last token blank.
    void reset();
    // Decodes frames [startFrame, min(T, validFrames)) of `encoderOutput` ([1, D, T], float32); all
    // T frames when `validFrames` is absent.
    DecodeResult decode(const platform::MLMultiArray& encoderOutput, std::int64_t startFrame,
                        std::optional<std::int64_t> validFrames = std::nullopt);

    const std::shared_ptr<platform::MLMultiArray>& hState() const { return hState_; }
    const std::shared_ptr<platform::MLMultiArray>& cState() const { return cState_; }
    std::int32_t lastToken() const { return lastToken_; }

private:
    std::shared_ptr<platform::MLModel> decoderModel_;
    std::shared_ptr<platform::MLModel> jointModel_;
    std::shared_ptr<platform::MLMultiArray> hState_;
    std::shared_ptr<platform::MLMultiArray> cState_;
    std::int32_t lastToken_ = blankId;
};

} // namespace sonexa
