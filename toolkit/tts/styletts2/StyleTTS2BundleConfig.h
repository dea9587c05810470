#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sonexa {

// The typed form of the bundle's "config.json". It does not steer synthesis: it only has to agree
// with StyleTTS2Constants, which `validate` checks. Every key is required; extra keys are ignored.
struct StyleTTS2BundleConfig {
    struct Audio {
        std::int64_t sampleRate = 0;
        std::int64_t nFFT = 0;
        std::int64_t winLength = 0;
        std::int64_t hopLength = 0;
        std::int64_t nMels = 0;
        bool operator==(const Audio&) const = default;
    };
    struct Tokenizer {
        std::string type;
        std::string vocabFile;
        std::int64_t nTokens = 0;
        std::string padToken;
        std::int64_t padId = 0;
        bool operator==(const Tokenizer&) const = default;
    };
    struct Model {
        std::int64_t styleDim = 0;
        std::int64_t hiddenDim = 0;
        std::int64_t nLayer = 0;
        std::int64_t maxDur = 0;
        std::int64_t refStyleDim = 0;
        bool operator==(const Model&) const = default;
    };
    struct Sampler {
        std::string type;
        std::string schedule;
        std::int64_t numSteps = 0;
        bool classifierFreeGuidance = false;
        float cfgScaleDefault = 0;
        bool operator==(const Sampler&) const = default;
    };

    std::string modelType;
    Audio audio;
    Tokenizer tokenizer;
    Model model;
    Sampler sampler;
    bool operator==(const StyleTTS2BundleConfig&) const = default;

    // Strict decoding: a missing key or a value of another JSON type (0 and 1 are no booleans, 3.5
    // is no integer) throws std::invalid_argument with a description of the first fault.
    static StyleTTS2BundleConfig decode(const nlohmann::json& json);
    nlohmann::json encode() const;

    // Reads and decodes the file without validating: modelNotFound with the file name when it is
    // missing, invalidConfiguration "<name>: <decoder text>" when it does not decode.
    static StyleTTS2BundleConfig load(const std::filesystem::path& file);

    // invalidConfiguration for the first value that differs from the engine's fixed shapes.
    void validate() const;
};

} // namespace sonexa
