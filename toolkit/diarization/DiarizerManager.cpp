/*
 * Splits 16 kHz audio into chunks and turns each into timed segments labelled with a speaker. A
 * chunk is padded to full length and segmented into per-frame activity; that activity masks the
 * audio for one embedding per local speaker, and the shared speaker manager maps each embedding to
 * a lasting id. Runs of active frames then become segments. The ids come from a database that
 * outlives a chunk and a run, so chunks must be processed in order. The models have to be set by
 * initialize first, and a run works on its own copy of them.
 */
#include "toolkit/diarization/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/dispatch/Cancellation.h"
#include "toolkit/diarization/SpeakerMath.h"
#include "toolkit/shared/ml/DiarizerError.h"
#include "platform/foundation/Elapsed.h"

namespace sonexa {

namespace {

// A speaker alone must exceed 0.3 to count as active; while another speaker is above 0.3,
// exceeding 0.15 is enough.
constexpr float strongActivity = 0.3f;
constexpr float weakActivity = 0.15f;
constexpr float overlapBar = 2.0f;
// Embedding norms of 10 or more give the full factor of 1 in confidence and quality.
constexpr float qualityNormDivisor = 10.0f;
constexpr float enrollmentMinimumActivity = 10.0f;

using Clock = std::chrono::steady_clock;

using platform::secondsSince;

// A configured duration rounded to whole seconds (halves away from zero); refuses values that
// are not finite or would not give a sample count.
std::int64_t wholeSeconds(float value, const char* field) {
    // The bound is tested before lround, whose result is unspecified for values that do not fit.
    // Rounding makes 0.4 into 0 and 0.5 into 1.
    if (!std::isfinite(value) || std::fabs(value) > 1e6f)
        throw DiarizerError::processingFailed(std::string("Invalid ") + field + ": " + SpeakerMath::decimal(value) +
                                              " s");
    return std::lround(value);
}

} // namespace

// The default clusteringThreshold of 0.7 gives the speaker manager about 0.84 for matching and
// 0.56 for learning.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      speakerManager_(std::make_shared<SpeakerManager>(config.clusteringThreshold * 1.2f,
                                                       config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                                                       config.minEmbeddingUpdateDuration)) {}

// The extractor is built before the lock is taken, which keeps the lock short. Extractor and
// models change under the same lock, so loaded() does not see a new one beside an old one.
void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    auto extractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    std::lock_guard lock(mutex_);
    embeddingExtractor_ = std::move(extractor);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

// Clearing models_ is enough to make loaded() throw. The speaker database stays, and a run that
// already took its copy goes on with it.
void DiarizerManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        models_.reset();
    }
    logger_.info("Diarization resources cleaned up");
}

bool DiarizerManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

// Copies models and extractor together under the lock, so the caller can work without holding it.
DiarizerManager::Loaded DiarizerManager::loaded() const {
    std::lock_guard lock(mutex_);
    if (!models_ || !embeddingExtractor_ || !models_->segmentationModel || !models_->embeddingModel)
        throw DiarizerError(DiarizerError::Kind::notInitialized);
    return {*models_, embeddingExtractor_};
}

DiarizationResult DiarizerManager::runChunkedDiarization(std::span<const float> samples, int rate, double timeOffset,
                                                         std::stop_token stop,
                                                         const std::function<void(double fraction)>& progress) {
    const Loaded current = loaded();
    // Frame times and the model's input length hold for 16 kHz only; other rates would give wrong
    // times without any sign of it.
    if (rate != sampleRate) throw DiarizerError(DiarizerError::Kind::invalidAudioData);
    if (!SpeakerMath::allFinite(samples)) throw DiarizerError(DiarizerError::Kind::invalidAudioData);

    const std::int64_t chunkSeconds = wholeSeconds(config_.chunkDuration, "chunkDuration");
    const std::int64_t overlapSeconds = wholeSeconds(config_.chunkOverlap, "chunkOverlap");
    const std::int64_t chunkSize = chunkSeconds * rate;
    // Distance between chunk starts. A chunk of 10 s with 2 s overlap gives 160000 - 32000 =
    // 128000 samples, so chunks start at 0, 8, 16 s and so on.
    const std::int64_t step = chunkSize - overlapSeconds * rate;
    if (chunkSize <= 0)
        throw DiarizerError::processingFailed("Invalid chunkDuration: " + SpeakerMath::decimal(config_.chunkDuration) +
                                              " s rounds to no samples");
    // A zero step would process the first chunk forever.
    if (step == 0)
        throw DiarizerError::processingFailed("Invalid chunkOverlap: " + SpeakerMath::decimal(config_.chunkOverlap) +
                                              " s leaves no step with chunkDuration " +
                                              SpeakerMath::decimal(config_.chunkDuration) + " s");

    std::vector<float> buffer(static_cast<size_t>(chunkSize), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    double segmentation = 0, embedding = 0, clustering = 0;
    const auto total = static_cast<std::int64_t>(samples.size());
    if (step > 0) {
        for (std::int64_t position = 0; position < total; position += step) {
            // Checked between chunks, so a chunk under way is finished first. Throwing discards
            // the segments, but speakers already assigned remain in the speaker manager.
            if (stop.stop_requested()) throw platform::CancellationError();
            const std::int64_t end = std::min(position + chunkSize, total);
            const auto chunk = samples.subspan(static_cast<size_t>(position), static_cast<size_t>(end - position));
            const double offset = timeOffset + static_cast<double>(position) / static_cast<double>(rate);
            ChunkResult result = processChunk(current, chunk, chunkSize, buffer, offset);
            // Segments are appended chunk by chunk without merging, so speech crossing a chunk
            // border stays as separate segments.
            segments.insert(segments.end(), std::make_move_iterator(result.segments.begin()),
                            std::make_move_iterator(result.segments.end()));
            segmentation += result.segmentationSeconds;
            embedding += result.embeddingSeconds;
            clustering += result.clusteringSeconds;
            // Measured at the chunk's end: 25 s in chunks of 10 s without overlap reports 0.4, 0.8
            // and 1.0.
            if (progress) progress(std::min(1.0, static_cast<double>(end) / static_cast<double>(total)));
        }
    }
    const auto postStart = Clock::now();
    const double postProcessing = secondsSince(postStart);

    DiarizationResult result;
    result.segments = std::move(segments);
    if (!config_.debugMode) return result;
    std::map<std::string, std::vector<float>> database;
    for (const auto& [id, speaker] : speakerManager_->speakerDatabase()) database[id] = speaker.currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(current.models.compilationDuration, 0, segmentation, embedding, clustering,
                                     postProcessing);
    return result;
}

// Takes a fresh copy of the models for this one chunk, whereas a run passes the same copy to all
// its chunks.
DiarizerManager::ChunkResult DiarizerManager::processChunk(std::span<const float> chunk, std::int64_t chunkSize,
                                                           std::vector<float>& buffer, double chunkOffset) {
    return processChunk(loaded(), chunk, chunkSize, buffer, chunkOffset);
}

DiarizerManager::ChunkResult DiarizerManager::processChunk(const Loaded& current, std::span<const float> chunk,
                                                           std::int64_t chunkSize, std::vector<float>& buffer,
                                                           double chunkOffset) {
    ChunkResult result;
    const auto t0 = Clock::now();
    if (static_cast<std::int64_t>(buffer.size()) != chunkSize) buffer.assign(static_cast<size_t>(chunkSize), 0.0f);
    // The buffer is reused, so the previous chunk must be wiped. A last chunk of 5 s in a 10 s
    // buffer is then followed by 5 s of silence and not by old audio.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    const size_t copied = std::min(chunk.size(), buffer.size());
    std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(copied), buffer.begin());

    const SegmentationActivities segments =
        segmentationProcessor_.getSegments(buffer, *current.models.segmentationModel, modelChunkSize).first;
    result.segmentationSeconds = secondsSince(t0);

    const auto t1 = Clock::now();
    if (segments.empty() || segments[0].empty()) return result;
    const auto& batch = segments[0];
    const size_t frames = batch.size();
    const size_t speakers = batch[0].size();

    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames, 0.0f));
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (float v : batch[f]) sum += v;
        // Drops a frame from every mask when the activities add up to 2 or more, so that
        // embeddings come from frames without overlapping speech. Activities 1, 1, 0 give keep 0;
        // 1, 0, 0 give keep 1.
        const float keep = sum < overlapBar ? 1.0f : 0.0f;
        for (size_t k = 0; k < speakers && k < batch[f].size(); ++k) masks[k][f] = batch[f][k] * keep;
    }
    const std::vector<std::vector<float>> embeddings =
        current.extractor->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
    result.embeddingSeconds = secondsSince(t1);

    const auto t2 = Clock::now();
    // Summed from the unmasked activities, so overlapped frames count here although the embeddings
    // leave them out.
    const std::vector<float> activities = speakerActivities(segments);
    std::vector<std::string> speakerIds(speakers);
    for (size_t k = 0; k < speakers; ++k) {
        // Speakers at or below the minimum, or with an unusable embedding, keep an empty id. That
        // empty id is what later makes makeTimedSegment drop their segments.
        if (!(config_.minActiveFramesCount < activities[k]) || !AudioValidation::validateEmbedding(embeddings[k]))
            continue;
        const float norm = SpeakerMath::norm(embeddings[k]);
        // A norm of 5 and an activity of 300 over 600 frames give 0.5 × 0.5 = 0.25.
        const float confidence =
            std::min(norm / qualityNormDivisor, 1.0f) * (activities[k] / static_cast<float>(frames));
        const auto speaker = speakerManager_->assignSpeaker(
            embeddings[k], activities[k] * static_cast<float>(frameDuration), confidence);
        if (speaker) speakerIds[k] = speaker->id;
    }
    result.clusteringSeconds = secondsSince(t2);

    result.segments = createTimedSegments(segments, embeddings, speakerIds, activities, chunkOffset, frameDuration);
    return result;
}

std::vector<float> DiarizerManager::speakerActivities(const SegmentationActivities& segments) const {
    if (segments.empty() || segments[0].empty()) return {};
    std::vector<float> activities(segments[0][0].size(), 0.0f);
    for (const auto& frame : segments[0])
        for (size_t k = 0; k < activities.size() && k < frame.size(); ++k) activities[k] += frame[k];
    return activities;
}

// Goes through the frames once per speaker, opening a run at the first active frame and closing it
// at the next inactive one. Speakers are handled independently, so segments of different speakers
// may overlap in time.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(const SegmentationActivities& segments,
                                                                      const std::vector<std::vector<float>>& embeddings,
                                                                      const std::vector<std::string>& speakerIds,
                                                                      const std::vector<float>& activities,
                                                                      double chunkOffset, double frameSeconds) const {
    std::vector<TimedSpeakerSegment> result;
    if (segments.empty() || segments[0].empty()) return result;
    const auto& batch = segments[0];
    const size_t frames = batch.size();
    const size_t speakers = batch[0].size();
    for (size_t s = 0; s < speakers && s < activities.size(); ++s) {
        if (activities[s] < config_.minActiveFramesCount) continue;
        std::optional<size_t> runStart;
        auto close = [&](size_t end) {
            if (auto segment = makeTimedSegment(s, *runStart, end, embeddings, speakerIds, activities, chunkOffset,
                                                frameSeconds))
                result.push_back(std::move(*segment));
            runStart.reset();
        };
        for (size_t f = 0; f < frames; ++f) {
            const auto& values = batch[f];
            const float own = s < values.size() ? values[s] : 0.0f;
            bool otherActive = false;
            for (size_t j = 0; j < values.size(); ++j)
                if (j != s && values[j] > strongActivity) {
                    otherActive = true;
                    break;
                }
            // An own value of 0.2 is silence when the speaker is alone, but speech while another
            // speaker is at 0.5.
            const bool active = otherActive ? own > weakActivity : own > strongActivity;
            if (active && !runStart) runStart = f;
            if (!active && runStart) close(f);
        }
        // Speech lasting to the end of the chunk has no inactive frame to close it.
        if (runStart) close(frames);
    }
    // The loop above yields segments grouped by speaker. The stable sort puts them in time order
    // and leaves equal starts in speaker order.
    std::stable_sort(result.begin(), result.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return result;
}

std::optional<TimedSpeakerSegment> DiarizerManager::makeTimedSegment(size_t speaker, size_t startFrame,
                                                                     size_t endFrame,
                                                                     const std::vector<std::vector<float>>& embeddings,
                                                                     const std::vector<std::string>& speakerIds,
                                                                     const std::vector<float>& activities,
                                                                     double chunkOffset, double frameSeconds) const {
    if (speaker >= speakerIds.size() || speakerIds[speaker].empty() || speaker >= embeddings.size() ||
        speaker >= activities.size())
        return std::nullopt;
    // endFrame is exclusive. With frames of 0.02 s and an offset of 10 s, frames 100 to 200 run
    // from 12 to 14 s; a segment exactly as long as the minimum is kept.
    const double start = static_cast<double>(startFrame) * frameSeconds + chunkOffset;
    const double end = static_cast<double>(endFrame) * frameSeconds + chunkOffset;
    const auto duration = static_cast<float>(end - start);
    if (config_.minSpeechDuration > duration) return std::nullopt;
    // The activity sum covers the whole chunk, while the divisor is the length of this run, which
    // holds at least one frame.
    const float quality = (activities[speaker] / static_cast<float>(endFrame - startFrame)) *
                          std::min(SpeakerMath::norm(embeddings[speaker]) / qualityNormDivisor, 1.0f);
    return TimedSpeakerSegment(speakerIds[speaker], embeddings[speaker], static_cast<float>(start),
                               static_cast<float>(end), quality);
}

// Treats the samples as one speaker talking throughout: segmentation is not run, and a single mask
// of ones takes its place. The mask needs the model's own frame count, read from the second
// dimension of the "segments" output.
std::vector<float> DiarizerManager::extractEnrollmentEmbedding(std::span<const float> samples) const {
    const Loaded current = loaded();
    const auto& outputs = current.models.segmentationModel->modelDescription().outputDescriptionsByName;
    const auto output = outputs.find("segments");
    if (output == outputs.end() || !output->second.multiArrayConstraint ||
        output->second.multiArrayConstraint->shape.size() < 2)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    const std::int64_t frames = output->second.multiArrayConstraint->shape[1];
    if (frames <= 0)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<size_t>(frames), 1.0f)};
    auto embeddings = current.extractor->getEmbeddings(samples, masks, enrollmentMinimumActivity);
    if (embeddings.empty()) throw DiarizerError(DiarizerError::Kind::embeddingExtractionFailed);
    return std::move(embeddings.front());
}

// Fills the same database that processChunk assigns from, so known speakers must be loaded before
// a run for their ids to appear in it.
void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_->initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

} // namespace sonexa
