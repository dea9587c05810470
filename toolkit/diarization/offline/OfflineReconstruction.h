#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "toolkit/diarization/DiarizationResult.h"
#include "toolkit/diarization/offline/OfflineDiarizationRecords.h"
#include "toolkit/diarization/offline/OfflineDiarizerConfig.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Turns window-local speaker labels back into one timeline: every window frame is projected onto a
// global frame grid, each frame keeps its estimated number of most active clusters, runs of active
// frames become segments, close segments of one speaker merge, short ones go and, by default,
// overlaps are cut away. Thread rule: immutable; one value per run, synchronous.
class OfflineReconstruction {
public:
    explicit OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineReconstruction"))
        : config_(std::move(config)), logger_(std::move(logger)) {}

    // assignments: per window, per local speaker the cluster or -2; centroids: one per cluster.
    std::vector<TimedSpeakerSegment> reconstruct(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<std::int64_t>>& assignments,
                                                 const std::vector<std::vector<double>>& centroids) const;
    // Per speaker the mean of its segments' embeddings.
    static std::map<std::string, std::vector<float>> speakerEmbeddings(const std::vector<TimedSpeakerSegment>& segments);

    static void emitSegment(std::vector<TimedSpeakerSegment>& out, std::int64_t cluster, double start, double end,
                            double scoreSum, std::int64_t frameCount, const std::vector<std::vector<double>>& centroids);
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gap);
    std::vector<TimedSpeakerSegment> filterSegments(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> makeExclusive(const std::vector<TimedSpeakerSegment>& segments) const;

private:
    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

} // namespace sonexa
