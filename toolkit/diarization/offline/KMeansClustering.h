#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonexa {

// Spherical k-means for forcing a speaker count: unit vectors, Euclidean assignment, mean centroids,
// with a seedable generator so a run can be repeated exactly.
// Thread rule: stateless; any number of concurrent calls.
class KMeansClustering {
public:
    struct Result {
        std::vector<std::int64_t> labels;          // one per embedding, in 0 ... k - 1
        std::vector<std::vector<double>> centroids; // k of them (the embeddings themselves when k >= n)
    };

    // The k-means generator: a 64-bit linear congruential state, no output permutation, uniform
    // integers by multiply-high with rejection.
    class Generator {
    public:
        explicit Generator(std::uint64_t seed) : state_(seed) {}
        std::uint64_t next() {
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            return state_;
        }
        // Uniform in [0, upper); upper must be at least 1.
        std::uint64_t uniform(std::uint64_t upper);

    private:
        std::uint64_t state_;
    };

    KMeansClustering() = delete;

    // Without a seed, 8 bytes of the system's random source seed the generator.
    static Result cluster(const std::vector<std::vector<double>>& embeddings, std::int64_t k, std::int64_t maxIterations,
                          std::optional<std::uint64_t> seed = std::nullopt);
    // Vectors of norm above 1e-10 scaled to unit length; the others unchanged.
    static std::vector<std::vector<double>> normalize(const std::vector<std::vector<double>>& vectors);
    // Member means per cluster; an empty cluster takes a normalised point drawn with the generator.
    static std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& points,
                                                            const std::vector<std::int64_t>& labels, std::int64_t k,
                                                            std::size_t d, Generator& generator);
};

} // namespace sonexa
