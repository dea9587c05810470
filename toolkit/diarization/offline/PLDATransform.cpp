/*
 * Turns speaker embeddings into rho feature rows by running a model on groups of embeddings.
 * Transform is the main path: it checks sizes, attempts one warm-up prediction, then feeds
 * consecutive groups to runBatch and joins their rows in input order. RunBatch copies a group into
 * an aligned float input, predicts, and widens the float output to double. The model and buffer
 * pool are shared pointers, so copies of a transform use the same ones.
 */
#include "toolkit/diarization/offline/PLDATransform.h"

#include <cmath>
#include <cstring>

#include "platform/dispatch/Cancellation.h"
#include "platform/dsp/VectorOps.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/shared/ml/ZeroCopyFeatureProvider.h"

namespace sonexa {

PLDATransform::PLDATransform(std::shared_ptr<platform::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)), psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          const std::stop_token& stop) const {
    if (embeddings.empty()) return {};
    // All sizes are checked before the first prediction, so one bad embedding fails the whole call
    // without any model work.
    for (const auto& embedding : embeddings)
        if (embedding.size() != embeddingDimension)
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " + std::to_string(embedding.size()));
    // Warm-up is optional: a standard exception from it is only logged, and a model that keeps
    // failing then reports its error through runBatch.
    try {
        warmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    for (std::size_t first = 0; first < embeddings.size(); first += maxBatchSize) {
        // Cancellation is checked once per group, so a prediction already running is finished
        // first; the throw discards the rows gathered so far.
        platform::throwIfCancelled(stop);
        // The last group takes the remainder: 70 embeddings run as 32, 32 and 6.
        const std::size_t count = std::min(maxBatchSize, embeddings.size() - first);
        auto group = runBatch(std::span(embeddings).subspan(first, count));
        for (auto& row : group) rows.push_back(std::move(row));
    }
    return rows;
}

// Goes through transform with a list of one, so each call costs a warm-up prediction besides the
// real one.
std::vector<double> PLDATransform::transformOne(const std::vector<float>& embedding) const {
    if (embedding.size() != embeddingDimension)
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    auto rows = transform({embedding});
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

std::vector<std::vector<double>> PLDATransform::runBatch(std::span<const std::vector<float>> embeddings) const {
    const std::size_t rows = embeddings.size();
    if (rows == 0) return {};
    if (rows > maxBatchSize)
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                        ", got " + std::to_string(rows));
    const auto input = memoryOptimizer_->createAlignedArray(
        {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(embeddingDimension)}, platform::MLMultiArrayDataType::float32);
    float* data = input->data<float>();
    // Rows are placed by the array's own stride, because an aligned array may pad its rows beyond
    // 256 values.
    const auto rowStride = static_cast<std::size_t>(input->strides()[0]);
    // The copy length is bounded on both sides, since direct callers skip transform's size check:
    // no read past a shorter vector, no write past the 256 values of a row.
    for (std::size_t j = 0; j < rows; ++j)
        std::memcpy(data + j * rowStride, embeddings[j].data(),
                    std::min(embeddingDimension, embeddings[j].size()) * sizeof(float));
    ZeroCopyDiarizerFeatureProvider provider({{"embeddings", platform::MLFeatureValue(input)}});
    ANEMemoryOptimizer::prefetchToNeuralEngine(*input);
    const auto output = pldaRhoModel_->prediction(provider);
    const auto rho = output->featureValue("rho");
    if (!rho || !rho->multiArrayValue())
        throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    const auto& array = *rho->multiArrayValue();
    // A short output would be read past its end: refuse it like a missing one.
    if (static_cast<std::size_t>(array.count()) < rows * rhoDimension)
        throw OfflineDiarizationError::processingFailed("PldaRho model produced " + std::to_string(array.count()) +
                                                        " rho values for " + std::to_string(rows) + " embeddings");
    // Sized by the array's full count, which may exceed what the rows need; only the first rows *
    // 128 values are used. For 3 embeddings that is 384, with embedding 2 at 256 to 383.
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    array.copyElementsTo(values.data(), platform::MLMultiArrayDataType::float32);
    std::vector<std::vector<double>> result(rows, std::vector<double>(rhoDimension));
    for (std::size_t j = 0; j < rows; ++j)
        for (std::size_t d = 0; d < rhoDimension; ++d) result[j][d] = values[j * rhoDimension + d];
    return result;
}

// Predicts on a single all-zero embedding and ignores the output, so only the model's errors reach
// the caller. The buffer comes from the pool under a fixed key and is cleared here rather than
// relying on its previous contents.
void PLDATransform::warmup() const {
    const auto input = memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                         {1, static_cast<std::int64_t>(embeddingDimension)},
                                                         platform::MLMultiArrayDataType::float32);
    std::memset(input->data<float>(), 0, embeddingDimension * sizeof(float));
    ZeroCopyDiarizerFeatureProvider provider({{"embeddings", platform::MLFeatureValue(input)}});
    ANEMemoryOptimizer::prefetchToNeuralEngine(*input);
    pldaRhoModel_->prediction(provider);
}

double PLDATransform::cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != rhoDimension || a.size() != b.size()) return 0;
    const double dot = platform::dsp::dotpr(a.data(), b.data(), a.size());
    const double norms = std::sqrt(platform::dsp::dotpr(a.data(), a.data(), a.size())) *
                         std::sqrt(platform::dsp::dotpr(b.data(), b.data(), b.size()));
    // The comparison is also false for a NaN norm, so zero vectors and NaN input both give 0
    // instead of a NaN similarity.
    return norms > 0 ? dot / norms : 0;
}

} // namespace sonexa
