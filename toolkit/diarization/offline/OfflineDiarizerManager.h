#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/diarization/DiarizationResult.h"
#include "toolkit/diarization/offline/OfflineDiarizationRecords.h"
#include "toolkit/diarization/offline/OfflineDiarizerConfig.h"
#include "toolkit/diarization/offline/OfflineDiarizerModels.h"
#include "toolkit/shared/audio/AudioSampleSource.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// The whole-recording diarizer: prepares its models (download, load, purge-and-retry, prewarm) and
// turns a recording into timed speaker segments, one mean embedding per speaker and stage timings.
// A run segments and extracts embeddings at the same time on two threads joined by an unbounded
// chunk stream, then clusters (agglomerative, VBx within speaker-count bounds), assigns every
// embedding to its nearest speaker centroid and reconstructs the timeline.
// Errors: OfflineDiarizationError, AudioSourceError, CancellationError, model and download errors.
// Thread rule: any thread; the models are guarded and copied at a run's start, so concurrent runs
// and a concurrent prepareModels do not disturb each other; no lock is held across a load or a run.
class OfflineDiarizerManager {
public:
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

    const OfflineDiarizerConfig& config() const { return config_; }
    // A copy of the installed models, if any.
    std::optional<OfflineDiarizerModels> models() const;

    // Installs models the caller loaded; no prewarm, no checks.
    void initializeWithModels(OfflineDiarizerModels models);
    // Loads the models from the folder (default: the toolkit's models folder) unless some are
    // installed and no reload is forced; a failed load purges "speaker-diarization" and loads once
    // more, whose error is thrown. Prewarms after installing.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt, bool forcedReload = false);
    // Removes <base>/speaker-diarization when it exists; the file system's error is thrown.
    static void purgeCachedRepository(const std::filesystem::path& baseFolder);
    // One silent pass through every model; failures only reach the debug log.
    void prewarm(const OfflineDiarizerModels& models) const;
    void prewarmSegmentation(const platform::MLModel& segmentationModel) const;
    void prewarmEmbedding(const OfflineDiarizerModels& models) const;

    // Mono samples at config().segmentation.sampleRate, as they are.
    DiarizationResult process(std::vector<float> samples, const std::stop_token& stop = {});
    // Any audio file, converted into a temporary file that is removed after the run, also on failure.
    DiarizationResult processFile(const std::filesystem::path& file, const std::stop_token& stop = {});
    DiarizationResult processSource(const AudioSampleSource& source, double audioLoadingSeconds,
                                    const std::stop_token& stop = {});

    // Seeds the k-means that forces a speaker count, so runs repeat exactly (tests).
    void setKMeansSeed(std::optional<std::uint64_t> seed) { kmeansSeed_ = seed; }

    // Around clustering: which embeddings take part, one centroid per speaker, final labels.
    static std::vector<std::size_t> validEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings);
    static std::vector<std::vector<double>> selectRows(const std::vector<std::size_t>& indices,
                                                       const std::vector<std::vector<double>>& rows);
    static std::pair<std::vector<std::vector<double>>, std::map<std::int64_t, std::size_t>> computeCentroids(
        const std::vector<std::vector<double>>& rows, const VBxOutput& vbx, const std::vector<std::int64_t>& labels);
    static std::pair<std::vector<std::vector<double>>, std::map<std::int64_t, std::size_t>> centroidsFromLabels(
        const std::vector<std::vector<double>>& rows, const std::vector<std::int64_t>& labels);
    static std::vector<std::vector<double>> meanEmbedding(const std::vector<std::vector<double>>& rows);
    static std::vector<std::vector<double>> normalizeRows(std::vector<std::vector<double>> rows);
    static std::size_t nearestCentroidIndex(const std::vector<double>& row,
                                            const std::vector<std::vector<double>>& normalizedCentroids);
    static std::vector<std::int64_t> assignToNearestCentroid(const std::vector<std::vector<double>>& rows,
                                                             const std::vector<std::vector<double>>& normalizedCentroids);
    static std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                        const std::vector<TimedEmbedding>& embeddings,
                                                                        const std::vector<std::int64_t>& labels,
                                                                        std::size_t centroidCount);
    // Writes every embedding with its final label ("cluster", -1 beyond the labels) as a JSON array.
    // Throws OfflineDiarizationError (exportFailed) for a non-finite value or a failed write.
    void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& labels,
                          const std::string& path) const;

private:
    // Loads, installs and prewarms; the first load's failure leads to one purge and one more load.
    void loadAndInstall(const std::filesystem::path& baseFolder);
    void install(OfflineDiarizerModels models);

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    mutable std::mutex modelsMutex_;
    std::optional<OfflineDiarizerModels> models_;
    std::optional<std::uint64_t> kmeansSeed_;
};

} // namespace sonexa
