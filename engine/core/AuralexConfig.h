#pragma once

#include "engine/core/AudioInputConfig.h"
#include "engine/core/ModelComputeOptions.h"
#include "engine/support/Logging.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace auralex {

// The replaceable pipeline stages; they are defined with the stages themselves.
class AudioProcessing;
class FeatureExtracting;
class AudioEncoding;
class TextDecoding;
class LogitsFiltering;
class SegmentSeeking;
class VoiceActivityDetector;

// Everything an engine is built from. Plain data: the engine reads it once while it is being
// constructed and keeps the very stage objects given here. Absent stays absent; the defaults are
// the engine's to apply (no model repository means "ziverozez/auralex-coreml", no compute options
// the ModelComputeOptions defaults, no audio input config summing all channels, ...).
// Thread rule: build it on one thread, then hand it over.
class AuralexConfig {
public:
    std::optional<std::string> model;
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> modelRepo;
    std::optional<std::string> modelToken;
    std::optional<std::string> modelEndpoint;
    std::optional<std::string> modelFolder;
    std::optional<std::filesystem::path> tokenizerFolder;
    std::optional<ModelComputeOptions> computeOptions;
    std::optional<AudioInputConfig> audioInputConfig;
    std::shared_ptr<AudioProcessing> audioProcessor;
    std::shared_ptr<FeatureExtracting> featureExtractor;
    std::shared_ptr<AudioEncoding> audioEncoder;
    std::shared_ptr<TextDecoding> textDecoder;
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters;
    std::shared_ptr<SegmentSeeking> segmentSeeker;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
    bool verbose = true;
    vantor::Logging::LogLevel logLevel = vantor::Logging::LogLevel::info;
    std::optional<bool> prewarm;
    std::optional<bool> load;
    bool download = true;
    bool useBackgroundDownloadSession = false;

    // The shared logger's level the engine applies: logLevel when verbose, none otherwise.
    vantor::Logging::LogLevel effectiveLogLevel() const {
        return verbose ? logLevel : vantor::Logging::LogLevel::none;
    }
    // Whether the engine loads its models while it is constructed: when load is set, else
    // exactly when a model folder is given.
    bool loadsDuringConstruction() const { return load.value_or(modelFolder.has_value()); }
    // Where tokenizer files are looked up and stored: tokenizerFolder, else downloadBase.
    std::optional<std::filesystem::path> effectiveTokenizerFolder() const {
        return tokenizerFolder ? tokenizerFolder : downloadBase;
    }
};

} // namespace auralex
