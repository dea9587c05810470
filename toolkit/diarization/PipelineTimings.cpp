/*
 * Holds the seconds spent in the stages of a diarization run and derives totals, shares and the
 * slowest stage from them. The constructor computes both totals once, while stages() pairs the six
 * stage times with display labels for stagePercentages and bottleneckStage, so both see the same
 * list. The JSON conversion works on the fields directly and doesn't depend on those labels.
 */
#include "toolkit/diarization/PipelineTimings.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace sonexa {

namespace {

std::array<std::pair<const char*, double>, 6> stages(const PipelineTimings& t) {
    return {{{"Model Compilation", t.modelCompilationSeconds},
             {"Audio Loading", t.audioLoadingSeconds},
             {"Segmentation", t.segmentationSeconds},
             {"Embedding Extraction", t.embeddingExtractionSeconds},
             {"Speaker Clustering", t.speakerClusteringSeconds},
             {"Post Processing", t.postProcessingSeconds}}};
}

// A missing key throws out_of_range from at(), and a value of another type, null included, throws
// a type_error that names the key. Integers are accepted, so 3 reads as 3.0.
double number(const nlohmann::json& json, const char* key) {
    const auto& value = json.at(key);
    if (!value.is_number()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", &json);
    return value.get<double>();
}

} // namespace

// Stage times of 2, 1, 3, 4, 1 and 1 give an inference total of 3 + 4 + 1 = 8 and a processing
// total of 12. The totals are stored, so assigning a stage field later doesn't update them.
PipelineTimings::PipelineTimings(double modelCompilation, double audioLoading, double segmentation,
                                 double embeddingExtraction, double speakerClustering, double postProcessing)
    : modelCompilationSeconds(modelCompilation), audioLoadingSeconds(audioLoading), segmentationSeconds(segmentation),
      embeddingExtractionSeconds(embeddingExtraction), speakerClusteringSeconds(speakerClustering),
      postProcessingSeconds(postProcessing),
      totalInferenceSeconds(segmentation + embeddingExtraction + speakerClustering),
      totalProcessingSeconds(modelCompilation + audioLoading + segmentation + embeddingExtraction + speakerClustering +
                             postProcessing) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    const double total = totalProcessingSeconds;
    std::map<std::string, double> percentages;
    // Written as a negation so that a NaN total also yields the empty map, as zero and negative
    // totals do.
    if (!(total > 0)) return percentages;
    for (const auto& [label, seconds] : stages(*this)) percentages[label] = seconds / total * 100;
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto all = stages(*this);
    auto best = all[0];
    // The strict comparison keeps the earlier stage on a tie; six equal times, such as all zeros,
    // give "Model Compilation".
    for (const auto& stage : all)
        if (stage.second > best.second) best = stage;
    return best.first;
}

void to_json(nlohmann::json& json, const PipelineTimings& t) {
    json = nlohmann::json::object();
    json["modelCompilationSeconds"] = t.modelCompilationSeconds;
    json["audioLoadingSeconds"] = t.audioLoadingSeconds;
    json["segmentationSeconds"] = t.segmentationSeconds;
    json["embeddingExtractionSeconds"] = t.embeddingExtractionSeconds;
    json["speakerClusteringSeconds"] = t.speakerClusteringSeconds;
    json["postProcessingSeconds"] = t.postProcessingSeconds;
    json["totalInferenceSeconds"] = t.totalInferenceSeconds;
    json["totalProcessingSeconds"] = t.totalProcessingSeconds;
}

// The totals are taken as stored, not recomputed from the stages. A throw partway leaves the
// fields read before it already overwritten.
void from_json(const nlohmann::json& json, PipelineTimings& t) {
    t.modelCompilationSeconds = number(json, "modelCompilationSeconds");
    t.audioLoadingSeconds = number(json, "audioLoadingSeconds");
    t.segmentationSeconds = number(json, "segmentationSeconds");
    t.embeddingExtractionSeconds = number(json, "embeddingExtractionSeconds");
    t.speakerClusteringSeconds = number(json, "speakerClusteringSeconds");
    t.postProcessingSeconds = number(json, "postProcessingSeconds");
    t.totalInferenceSeconds = number(json, "totalInferenceSeconds");
    t.totalProcessingSeconds = number(json, "totalProcessingSeconds");
}

} // namespace sonexa
