#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "toolkit/diarization/offline/DiarizationSignposter.h"
#include "toolkit/diarization/offline/OfflineDiarizationRecords.h"
#include "toolkit/diarization/offline/OfflineDiarizerConfig.h"
#include "toolkit/diarization/offline/PLDATransform.h"
#include "toolkit/diarization/offline/SpeakerCountConstraints.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Refines the agglomerative labels by variational-Bayes inference in the PLDA space (diagonal
// across-class covariance psi, identity within-class covariance, no transitions between
// embeddings), then forces the cluster count into the caller's bounds with k-means when needed.
// Never throws for bad sizes: a run that cannot be set up falls back to the warm start with a log.
// Thread rule: immutable; one value per run, synchronous.
class VBxClustering {
public:
    // `kmeansSeed` makes the re-clustering repeatable; without it the system's random source seeds it.
    VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform, AppLogger logger = AppLogger("OfflineVBx"),
                  DiarizationSignposter signposter = {}, std::optional<std::uint64_t> kmeansSeed = std::nullopt)
        : config_(std::move(config)), pldaTransform_(std::move(pldaTransform)), logger_(std::move(logger)),
          signposter_(std::move(signposter)), kmeansSeed_(kmeansSeed) {}

    struct IterationResult {
        std::vector<double> gamma; // T x S, row-major
        std::vector<double> pi;    // S
        std::vector<double> elbos;
    };

    // rho: T rows of D features; embeddings: the T 256-value embeddings (for re-clustering only);
    // labels: T agglomerative labels.
    VBxOutput clusterWithConstraints(const std::vector<std::vector<double>>& rho,
                                     const std::vector<std::vector<double>>& embeddings,
                                     const std::vector<std::int64_t>& labels,
                                     const std::optional<SpeakerCountConstraints>& constraints) const;
    VBxOutput run(const std::vector<std::vector<double>>& rho, const std::vector<std::int64_t>& labels) const;
    // Throws ASRError (processingFailed) when T, S or D does not fit a 32-bit signed integer.
    static IterationResult iterate(const std::vector<double>& x, std::int64_t t, std::int64_t d,
                                   const std::vector<double>& psi, std::vector<double> gamma, std::int64_t s,
                                   std::int64_t maxIterations, double tolerance, double fa, double fb,
                                   double smoothing);

private:
    OfflineDiarizerConfig config_;
    PLDATransform pldaTransform_;
    AppLogger logger_;
    DiarizationSignposter signposter_;
    std::optional<std::uint64_t> kmeansSeed_;
};

} // namespace sonexa
