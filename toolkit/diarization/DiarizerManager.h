#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "toolkit/diarization/AudioValidation.h"
#include "toolkit/diarization/DiarizationResult.h"
#include "toolkit/diarization/DiarizerConfig.h"
#include "toolkit/diarization/DiarizerModels.h"
#include "toolkit/diarization/EmbeddingExtractor.h"
#include "toolkit/diarization/SegmentationProcessor.h"
#include "toolkit/diarization/SpeakerManager.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// The chunked speaker diarizer: cuts 16 kHz mono audio into chunks, finds up to three local
// speakers per frame, embeds each from the frames where it talks alone, assigns it to a speaker of
// a database that lives as long as the manager, and turns its frames into timed segments.
// Failures: DiarizerError (notInitialized; processingFailed for an unusable chunking or model;
// invalidAudioData for a rate other than 16 kHz or samples that are not finite) and model errors.
// Thread rule: any thread; a run and single-clip embeddings may overlap (each works on the models
// it found when it started); initialize/cleanup swap the models under a short lock.
class DiarizerManager {
public:
    static constexpr double frameDuration = 0.016875; // seconds per segmentation frame at 16 kHz
    static constexpr std::int64_t modelChunkSize = 160000;
    static constexpr int sampleRate = 16000;

    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
        double clusteringSeconds = 0;
    };

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    void initialize(DiarizerModels models);
    void cleanup();
    bool isAvailable() const;
    const DiarizerConfig& config() const { return config_; }
    const std::shared_ptr<SpeakerManager>& speakerManager() const { return speakerManager_; }

    // Chunk by chunk; `progress` gets the fraction of the samples done after each chunk, and a stop
    // request ends the run before the next chunk with platform::CancellationError.
    DiarizationResult runChunkedDiarization(std::span<const float> samples, int sampleRate = DiarizerManager::sampleRate,
                                            double timeOffset = 0, std::stop_token stop = {},
                                            const std::function<void(double fraction)>& progress = {});
    // One chunk: `buffer` is reused across chunks and always left holding chunkSize samples.
    ChunkResult processChunk(std::span<const float> chunk, std::int64_t chunkSize, std::vector<float>& buffer,
                             double chunkOffset);

    std::vector<float> speakerActivities(const SegmentationActivities& segments) const;
    std::vector<TimedSpeakerSegment> createTimedSegments(const SegmentationActivities& segments,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& activities, double chunkOffset,
                                                         double frameDuration) const;
    std::optional<TimedSpeakerSegment> makeTimedSegment(size_t speaker, size_t startFrame, size_t endFrame,
                                                        const std::vector<std::vector<float>>& embeddings,
                                                        const std::vector<std::string>& speakerIds,
                                                        const std::vector<float>& activities, double chunkOffset,
                                                        double frameDuration) const;

    // The embedding of a whole clip (its first ten seconds; a shorter clip is repeated).
    std::vector<float> extractEnrollmentEmbedding(std::span<const float> samples) const;
    // Seeds the speaker database; ids already stored stay as they are.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    bool validateEmbedding(std::span<const float> embedding) const { return AudioValidation::validateEmbedding(embedding); }
    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return AudioValidation::validateAudio(samples);
    }

private:
    struct Loaded {
        DiarizerModels models;
        std::shared_ptr<EmbeddingExtractor> extractor;
    };
    // The models and extractor as they are now; throws notInitialized when either is missing.
    Loaded loaded() const;
    ChunkResult processChunk(const Loaded& loaded, std::span<const float> chunk, std::int64_t chunkSize,
                             std::vector<float>& buffer, double chunkOffset);

    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<SpeakerManager> speakerManager_;

    mutable std::mutex mutex_;
    std::optional<DiarizerModels> models_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
};

} // namespace sonexa
