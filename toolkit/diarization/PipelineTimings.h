#pragma once

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sonexa {

// Seconds spent in each stage of one diarization run. Thread rule: a plain value.
struct PipelineTimings {
    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;  // segmentation + embedding extraction + speaker clustering
    double totalProcessingSeconds = 0; // all six stages

    PipelineTimings() = default;
    // The totals are computed from the six stages.
    PipelineTimings(double modelCompilation, double audioLoading, double segmentation, double embeddingExtraction,
                    double speakerClustering, double postProcessing);

    // Stage label to percent of the total; empty unless the total is positive.
    std::map<std::string, double> stagePercentages() const;
    // The label of the slowest stage; ties go to the earlier stage.
    std::string bottleneckStage() const;

    bool operator==(const PipelineTimings&) const = default;
};

// All eight fields under their names; decoding takes the totals as stored and throws
// nlohmann::json::exception when a field is missing or not a number.
void to_json(nlohmann::json& json, const PipelineTimings& timings);
void from_json(const nlohmann::json& json, PipelineTimings& timings);

} // namespace sonexa
