#pragma once

#include "toolkit/asr/families/model_bundles/ParakeetLanguageModels.h"
#include "toolkit/shared/download/Repo.h"

namespace sonexa {

// The Mandarin CTC bundle: preprocessor, an int8 or fp32 encoder and a CTC decoder head, no joint.
struct CtcZhCnConfig {
    static constexpr int blankId = 7000;
    static constexpr Repo repo = Repo::parakeetCtcZhCn;
    static constexpr const char* displayName = "CTC zh-CN";
    static constexpr const char* logCategory = "CtcZhCnModels";
    static constexpr const char* preprocessorFileName = "Preprocessor.mlmodelc";
    static constexpr const char* encoderFileName = "Encoder-v2-int8.mlmodelc";
    static constexpr const char* decoderFileName = "Decoder.mlmodelc";
    static constexpr const char* vocabularyFileName = "vocab.json";
    static constexpr const char* jointFileName = nullptr;
    static constexpr bool supportsInt8Encoder = true;
    static constexpr const char* fp32EncoderFileName = "Encoder-v1-fp32.mlmodelc";
};

static_assert(ParakeetLanguageModelConfig<CtcZhCnConfig>);

// The loaded Mandarin bundle.
using CtcZhCnModels = ParakeetLanguageModels<CtcZhCnConfig>;

} // namespace sonexa
