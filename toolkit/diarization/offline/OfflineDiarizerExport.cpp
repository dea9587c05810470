// The optional embeddings file of a diarization run: every embedding with its window, local
// speaker, time span, PLDA features and final speaker label, for the caller's own analysis.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/OfflineDiarizerManager.h"

namespace sonexa {

namespace {

template <typename T>
bool allFinite(const std::vector<T>& values) {
    return std::all_of(values.begin(), values.end(), [](T v) { return std::isfinite(v); });
}

} // namespace

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& labels, const std::string& path) const {
    // Keys in the record's field order; readers go by key.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const TimedEmbedding& e = embeddings[i];
        // JSON has no NaN or infinity: such a value cannot be written faithfully, so nothing is.
        if (!std::isfinite(e.startTime) || !std::isfinite(e.endTime) || !allFinite(e.embedding256) || !allFinite(e.rho128))
            throw OfflineDiarizationError::exportFailed("Embedding " + std::to_string(i) +
                                                        " holds a value that is not a finite number");
        nlohmann::ordered_json row;
        row["chunkIndex"] = e.chunkIndex;
        row["speakerIndex"] = e.speakerIndex;
        row["startFrame"] = e.startFrame;
        row["endFrame"] = e.endFrame;
        row["startTime"] = e.startTime;
        row["endTime"] = e.endTime;
        row["embedding256"] = e.embedding256;
        row["rho128"] = e.rho128;
        row["cluster"] = i < labels.size() ? labels[i] : -1;
        rows.push_back(std::move(row));
    }
    const std::string text = rows.dump();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw OfflineDiarizationError::exportFailed("Cannot write " + path + ": " + std::strerror(errno));
    file << text;
    file.close();
    if (!file) throw OfflineDiarizationError::exportFailed("Cannot write " + path + ": " + std::strerror(errno));
    logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

} // namespace sonexa
