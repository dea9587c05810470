#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Projects 256-value speaker embeddings into the 128-value PLDA space ("rho") through the PldaRho
// model, up to 32 embeddings per prediction, and carries the PLDA psi vector for VBx.
//   input  "embeddings"  float32 [rows, 256], 1 <= rows <= 32, row j = embedding j
//   output "rho"         float32 [rows, 128], values j*128 ... j*128+127 = features of embedding j
// Errors: OfflineDiarizationError (invalidConfiguration, invalidBatchSize, processingFailed),
// DiarizerError (memoryAllocationFailed), the model's own prediction errors, CancellationError.
// Thread rule: immutable apart from its buffer pool, which has its own lock; any thread.
class PLDATransform {
public:
    static constexpr std::size_t embeddingDimension = 256;
    static constexpr std::size_t rhoDimension = 128;
    static constexpr std::size_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<platform::MLModel> pldaRhoModel, std::vector<double> psi);

    // One warm-up prediction, then one prediction per group of up to 32; rows in input order.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               const std::stop_token& stop = {}) const;
    std::vector<double> transformOne(const std::vector<float>& embedding) const;
    std::vector<std::vector<double>> runBatch(std::span<const std::vector<float>> embeddings) const;
    void warmup() const;
    // Cosine of two rho rows; 0 unless both have rhoDimension values and a positive norm product.
    static double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

    const std::vector<double>& psi() const { return psi_; }
    const std::shared_ptr<platform::MLModel>& pldaRhoModel() const { return pldaRhoModel_; }
    const ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

private:
    std::shared_ptr<platform::MLModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_{"OfflinePLDA"};
};

} // namespace sonexa
