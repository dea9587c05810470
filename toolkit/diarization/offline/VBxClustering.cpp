/*
 * Refines an initial speaker labelling by repeatedly re-estimating soft assignments of embeddings
 * to speakers. Run flattens the rho rows, turns the labels into a warm-start matrix and hands both
 * to iterate, then takes the strongest speaker of each row as its hard label.
 * ClusterWithConstraints calls run first and replaces its labels with k-means ones only when the
 * cluster count is out of bounds. Matrices are flat and row-major, with embeddings or speakers as
 * rows.
 */
#include "toolkit/diarization/offline/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "platform/dsp/MatrixOps.h"
#include "platform/dsp/VectorOps.h"
#include "toolkit/diarization/offline/KMeansClustering.h"
#include "toolkit/shared/ml/ASRError.h"

namespace sonexa {

namespace {

using platform::dsp::Transpose;

constexpr double kLog2Pi = 1.8378770664093453;

std::string decimal(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

// Softmax-free normalisation of one row to sum 1, or uniform when the sum is unusable.
void normaliseRow(double* row, std::size_t s) {
    const double sum = platform::dsp::sve(row, s);
    // Written as a negated comparison so that a NaN sum also takes the uniform branch.
    if (!(sum > 0) || !std::isfinite(sum)) {
        std::fill(row, row + s, 1.0 / static_cast<double>(s));
        return;
    }
    platform::dsp::vsdiv(row, sum, row, s);
}

} // namespace

// Alternates between estimating each speaker's Gaussian from gamma and recomputing gamma from
// those speakers, until the bound settles or maxIterations is reached. Expects t * d values in x,
// at least d in psi and t * s in gamma. With maxIterations 0 it returns the normalised start,
// uniform pi and no elbos.
VBxClustering::IterationResult VBxClustering::iterate(const std::vector<double>& x, std::int64_t t, std::int64_t d,
                                                      const std::vector<double>& psi, std::vector<double> gamma,
                                                      std::int64_t s, std::int64_t maxIterations, double tolerance,
                                                      double fa, double fb, double smoothing) {
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    if (t > limit) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (s > limit) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (d > limit) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    const auto T = static_cast<std::size_t>(t), S = static_cast<std::size_t>(s), D = static_cast<std::size_t>(d);

    // Softens the start with a softmax of smoothing * gamma; a negative value skips this. A
    // one-hot row over two speakers with smoothing 7 becomes about 0.9991 and 0.0009, so the other
    // speaker also starts with some weight.
    if (smoothing >= 0)
        for (std::size_t r = 0; r < T; ++r) {
            double* row = gamma.data() + r * S;
            platform::dsp::vsmul(row, smoothing, row, S);
            // Subtracting the maximum makes the largest exponent 0, which keeps exp from
            // overflowing.
            const double top = platform::dsp::maxv(row, S);
            for (std::size_t k = 0; k < S; ++k) row[k] = std::exp(row[k] - top);
            normaliseRow(row, S);
        }
    for (std::size_t r = 0; r < T; ++r) normaliseRow(gamma.data() + r * S, S);
    IterationResult result;
    result.pi.assign(S, 1.0 / static_cast<double>(S));

    std::vector<double> phi(D), rho(T * D), g(T);
    // The floor keeps the square root below defined and positive; a NaN psi value also fails the
    // comparison and becomes 1e-12.
    for (std::size_t k = 0; k < D; ++k) phi[k] = psi[k] > 1e-12 ? psi[k] : 1e-12;
    for (std::size_t r = 0; r < T; ++r) {
        const double* row = x.data() + r * D;
        for (std::size_t k = 0; k < D; ++k) rho[r * D + k] = row[k] * std::sqrt(phi[k]);
        // Log density of the row under a standard normal. It is the same for every speaker, so it
        // cancels out of gamma but still counts in the evidence.
        g[r] = -0.5 * (platform::dsp::svesq(row, D) + static_cast<double>(D) * kLog2Pi);
    }
    const double ratio = fa / fb;
    std::vector<double> ones(T, 1.0), counts(S), invL(S * D), alpha(S * D), gammaRho(S * D), q(S), logLikelihood(T * S),
        logPi(S), scratch(S);
    double previous = 0;
    for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        // Multiplying by a vector of ones sums each column of gamma, giving the soft number of
        // embeddings per speaker.
        platform::dsp::gemv(Transpose::transpose, T, S, 1.0, gamma.data(), S, ones.data(), 0.0, counts.data());
        for (std::size_t k = 0; k < S; ++k)
            for (std::size_t c = 0; c < D; ++c) {
                // Posterior variance per speaker and feature. With ratio 0.1, count 10 and phi 2
                // the denominator is 3 and the variance 1/3; a speaker with no weight keeps the
                // prior variance 1.
                const double denominator = 1 + ratio * counts[k] * phi[c];
                invL[k * D + c] = denominator <= 1e-12 ? 1e12 : 1 / denominator;
            }
        platform::dsp::gemm(Transpose::transpose, Transpose::none, S, D, T, 1.0, gamma.data(), S, rho.data(), D, 0.0,
                            gammaRho.data(), D);
        // Posterior mean of each speaker: the gamma-weighted sum of rho rows, shrunk by the
        // variance. Both factors must come from the same gamma, which is overwritten only later in
        // the pass.
        for (std::size_t i = 0; i < S * D; ++i) alpha[i] = ratio * invL[i] * gammaRho[i];
        for (std::size_t k = 0; k < S; ++k) {
            double sum = 0;
            // Variance plus squared mean is the expected square of the speaker variable, so q
            // carries the uncertainty of the estimate into the likelihood.
            for (std::size_t c = 0; c < D; ++c) sum += (invL[k * D + c] + alpha[k * D + c] * alpha[k * D + c]) * phi[c];
            q[k] = sum;
        }
        platform::dsp::gemm(Transpose::none, Transpose::transpose, T, S, D, 1.0, rho.data(), D, alpha.data(), D, 0.0,
                            logLikelihood.data(), S);
        for (std::size_t r = 0; r < T; ++r)
            for (std::size_t k = 0; k < S; ++k)
                logLikelihood[r * S + k] = fa * (logLikelihood[r * S + k] - 0.5 * q[k] + g[r]);
        // The floor gives a speaker whose weight fell to zero a log of about -18.4 instead of
        // minus infinity.
        for (std::size_t k = 0; k < S; ++k) logPi[k] = std::log(std::max(result.pi[k], 1e-8));

        double evidence = 0;
        for (std::size_t r = 0; r < T; ++r) {
            for (std::size_t k = 0; k < S; ++k) scratch[k] = logLikelihood[r * S + k] + logPi[k];
            // Normalises in the log domain. Scores -1000 and -1001 would both underflow in exp;
            // shifted by the top they become 1 and 0.368, so z is 1.368, gamma 0.731 and 0.269,
            // and the evidence gains -1000 + 0.313.
            const double top = platform::dsp::maxv(scratch.data(), S);
            double z = 0;
            for (std::size_t k = 0; k < S; ++k) {
                scratch[k] = std::exp(scratch[k] - top);
                z += scratch[k];
            }
            double* row = gamma.data() + r * S;
            if (z > 0 && std::isfinite(z)) {
                for (std::size_t k = 0; k < S; ++k) row[k] = scratch[k] / z;
                evidence += top + std::log(z);
            } else {
                std::fill(row, row + S, 1.0 / static_cast<double>(S));
                evidence += top;
            }
        }
        // Taken from the gamma just computed, so the returned pi and gamma belong together; the
        // next pass uses it as the prior.
        platform::dsp::gemv(Transpose::transpose, T, S, 1.0, gamma.data(), S, ones.data(), 0.0, result.pi.data());
        normaliseRow(result.pi.data(), S);

        double logInvL = 0, sumInvL = 0, sumAlpha = 0;
        for (std::size_t i = 0; i < S * D; ++i) {
            logInvL += std::log(invL[i]);
            sumInvL += invL[i];
            sumAlpha += alpha[i] * alpha[i];
        }
        // The second term penalises speakers for moving away from the prior: variance 1 and mean 0
        // contribute 0 - 1 - 0 + 1 = 0 per feature.
        const double elbo = evidence + fb * 0.5 * (logInvL - sumInvL - sumAlpha + static_cast<double>(S * D));
        result.elbos.push_back(elbo);
        // The first pass has no earlier bound to compare with. The final value is already stored
        // when the loop stops.
        if (iteration > 0 && std::abs(elbo - previous) < tolerance) break;
        previous = elbo;
    }
    result.gamma = std::move(gamma);
    return result;
}

VBxOutput VBxClustering::run(const std::vector<std::vector<double>>& rho, const std::vector<std::int64_t>& labels) const {
    VBxOutput output;
    const std::size_t T = rho.size();
    if (T == 0) return output;
    // The first row sets the feature count; each later row must hold at least that many values,
    // because D are copied from each.
    const std::size_t D = rho.front().size();
    if (D == 0) {
        logger_.error("VBx received empty feature vectors");
        return output;
    }
    const auto interval = signposter_.beginInterval("VBx Clustering Algorithm");
    std::vector<double> psi = pldaTransform_.psi();
    if (psi.size() != D) {
        logger_.warning("PLDA psi dimension (" + std::to_string(psi.size()) + ") mismatches rho dimension (" +
                        std::to_string(D) + "); falling back to identity");
        psi.assign(D, 1.0);
    }
    std::map<std::int64_t, std::int64_t> histogram;
    for (const auto label : labels) ++histogram[label];
    // The number of distinct labels fixes the number of speakers for the whole run; no labels at
    // all means one speaker.
    const std::size_t S = std::max<std::size_t>(1, histogram.size());
    std::string described = "[";
    for (const auto& [label, count] : histogram)
        described += (described.size() > 1 ? ", " : "") + std::to_string(label) + ": " + std::to_string(count);
    logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + described + "]");

    std::vector<double> x(T * D);
    for (std::size_t r = 0; r < T; ++r) std::copy(rho[r].begin(), rho[r].begin() + static_cast<std::ptrdiff_t>(D), x.begin() + static_cast<std::ptrdiff_t>(r * D));
    std::vector<double> warm(T * S, 0.0);
    if (labels.empty()) {
        std::fill(warm.begin(), warm.end(), 1.0 / static_cast<double>(S));
    } else {
        for (std::size_t r = 0; r < T; ++r) {
            const std::int64_t label = r < labels.size() ? labels[r] : 0;
            // The label value itself picks the column, clamped to the valid range: with 3
            // speakers, label 5 goes to column 2 and -1 to column 0. Labels numbered from 0
            // without gaps keep their own columns.
            const auto column = static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(label, 0), static_cast<std::int64_t>(S) - 1));
            warm[r * S + column] = 1.0;
        }
    }
    IterationResult iterated;
    try {
        // Iterate takes gamma by value, so warm stays intact for the fallback below, where elbos
        // remain empty.
        iterated = iterate(x, static_cast<std::int64_t>(T), static_cast<std::int64_t>(D), psi, warm,
                           static_cast<std::int64_t>(S), config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                           config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
    } catch (const std::exception& error) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        iterated.gamma = warm;
        iterated.pi.assign(S, 1.0 / static_cast<double>(S));
    }
    std::vector<std::int64_t> hard(T, 0);
    for (std::size_t r = 0; r < T; ++r) {
        output.gamma.emplace_back(iterated.gamma.begin() + static_cast<std::ptrdiff_t>(r * S),
                                  iterated.gamma.begin() + static_cast<std::ptrdiff_t>((r + 1) * S));
        hard[r] = static_cast<std::int64_t>(platform::dsp::maxvi(output.gamma.back().data(), S).index);
    }
    if (!iterated.pi.empty())
        logger_.debug("VBx mixture weights – min: " + decimal(*std::min_element(iterated.pi.begin(), iterated.pi.end())) +
                      ", max: " + decimal(*std::max_element(iterated.pi.begin(), iterated.pi.end())) +
                      ", count: " + std::to_string(S));
    else
        logger_.debug("VBx mixture weights unavailable");
    output.pi = std::move(iterated.pi);
    output.hardClusters.push_back(std::move(hard));
    // Counts the columns of gamma, including a speaker that wins no row; this is the number
    // compared with the constraints.
    output.numClusters = static_cast<std::int64_t>(S);
    output.elbos = std::move(iterated.elbos);
    signposter_.endInterval(interval);
    return output;
}

VBxOutput VBxClustering::clusterWithConstraints(const std::vector<std::vector<double>>& rho,
                                                const std::vector<std::vector<double>>& embeddings,
                                                const std::vector<std::int64_t>& labels,
                                                const std::optional<SpeakerCountConstraints>& constraints) const {
    VBxOutput output = run(rho, labels);
    if (!constraints ||
        (constraints->minSpeakers <= output.numClusters && output.numClusters <= constraints->maxSpeakers))
        return output;
    // Moves to the nearest bound: for bounds 3 to 5, a count of 2 becomes 3 and a count of 7
    // becomes 5.
    const std::int64_t target =
        output.numClusters < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    logger_.info("Speaker count " + std::to_string(output.numClusters) + " outside bounds [" +
                 std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                 "]; re-clustering to " + std::to_string(target));
    // Re-clustering starts afresh from the original embeddings, not from rho or the refined
    // labels.
    auto kmeans = KMeansClustering::cluster(embeddings, target, 100, kmeansSeed_);
    // Saved before numClusters is overwritten. Gamma, pi and elbos are left as run produced them,
    // so they still describe this earlier count rather than the new labels.
    output.originalClusterCount = output.numClusters;
    output.hardClusters = {std::move(kmeans.labels)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    return output;
}

} // namespace sonexa
