// The diarization run of OfflineDiarizerManager: segmentation and embedding extraction on two
// threads joined by the chunk stream, then clustering, assignment, reconstruction and export on
// the calling thread.

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "platform/dispatch/Cancellation.h"
#include "toolkit/diarization/offline/AHCClustering.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/OfflineDiarizerManager.h"
#include "toolkit/diarization/offline/OfflineEmbeddingExtractor.h"
#include "toolkit/diarization/offline/OfflineReconstruction.h"
#include "toolkit/diarization/offline/OfflineSegmentationProcessor.h"
#include "toolkit/diarization/offline/SegmentationChunkStream.h"
#include "toolkit/diarization/offline/SpeakerCountConstraints.h"
#include "toolkit/diarization/offline/VBxClustering.h"
#include "platform/foundation/Elapsed.h"

namespace sonexa {

namespace {

using Clock = std::chrono::steady_clock;

using platform::secondsSince;

// 17 significant digits are enough to restore any double exactly; 0.1 prints as
// 0.10000000000000001.
std::string fullPrecision(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

} // namespace

// The source is a local that owns the samples. That is enough because processSource joins both of
// its threads before it returns or throws.
DiarizationResult OfflineDiarizerManager::process(std::vector<float> samples, const std::stop_token& stop) {
    const ArrayAudioSampleSource source(std::move(samples));
    return processSource(source, 0, stop);
}

DiarizationResult OfflineDiarizerManager::processFile(const std::filesystem::path& file, const std::stop_token& stop) {
    const AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(file, config_.segmentation.sampleRate);
    try {
        DiarizationResult result = processSource(made.source, made.seconds, stop);
        made.source.cleanup();
        return result;
    } catch (...) {
        // The temporary file is removed on this path too, before the error goes on to the caller.
        made.source.cleanup();
        throw;
    }
}

DiarizationResult OfflineDiarizerManager::processSource(const AudioSampleSource& source, double audioLoadingSeconds,
                                                        const std::stop_token& stop) {
    const OfflineDiarizerConfig config = config_;
    config.validate();
    if (!models()) prepareModels();
    // Read again after preparing, because prepareModels delivers its result through the shared
    // member. The copy shares ownership of the models, so a reload on another thread cannot
    // release them during this run.
    const std::optional<OfflineDiarizerModels> installed = models();
    if (!installed) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const OfflineDiarizerModels modelsCopy = *installed;

    // Starts after the models are ready, so model loading is not part of the elapsed time and is
    // added separately to the total below.
    const auto pipelineStarted = Clock::now();
    SegmentationChunkStream stream;
    // The stages get their own stop source so that a failing stage can stop the other without
    // touching the caller's token. The callback forwards the caller's request, at once if it was
    // made already. The stream and this source are declared before the threads, whose tasks hold
    // references to them.
    std::stop_source stages;
    const std::stop_callback forward(stop, [&] { stages.request_stop(); });

    std::packaged_task<std::pair<SegmentationOutput, double>()> segmentationTask([&] {
        const OfflineSegmentationProcessor processor;
        const auto started = Clock::now();
        try {
            auto output = processor.segmentStream(
                source, *modelsCopy.segmentationModel, config,
                [&](const SegmentationChunk& chunk) {
                    // Tells the processor whether the stream has been terminated.
                    return stream.yield(chunk) == SegmentationChunkStream::YieldResult::terminated;
                },
                stages.get_token());
            // The stream is finished on success and on failure alike, as the extractor learns from
            // it that no more chunks will come; a failure also hands over the error.
            stream.finish();
            return std::pair(std::move(output), secondsSince(started));
        } catch (...) {
            stream.finish(std::current_exception());
            throw;
        }
    });
    std::packaged_task<std::pair<std::vector<TimedEmbedding>, double>()> embeddingTask([&] {
        const PLDATransform transform(modelsCopy.pldaRhoModel, modelsCopy.pldaPsi);
        const OfflineEmbeddingExtractor extractor(modelsCopy.fbankModel, modelsCopy.embeddingModel, transform, config);
        const auto started = Clock::now();
        // Runs while segmentation reads the same source, so a source must allow reads from two
        // threads at once.
        auto embeddings = extractor.extractEmbeddings(source, stream, stages.get_token());
        return std::pair(std::move(embeddings), secondsSince(started));
    });
    // The futures have to be taken before the tasks are moved into the threads, since a moved-from
    // task has no shared state.
    auto segmentationResult = segmentationTask.get_future();
    auto embeddingResult = embeddingTask.get_future();
    std::jthread segmentationThread(std::move(segmentationTask));
    std::jthread embeddingThread(std::move(embeddingTask));

    std::pair<SegmentationOutput, double> segmentation;
    std::pair<std::vector<TimedEmbedding>, double> extraction;
    // A failed stage lets the other one end, then both are stopped and its error is thrown; the
    // segmentation error wins when both fail, as it is awaited first.
    auto failWith = [&](std::exception_ptr error, std::future<std::pair<std::vector<TimedEmbedding>, double>>* other) {
        if (other) other->wait();
        stages.request_stop();
        stream.finish(error);
        // Both threads end before the error leaves, because their tasks refer to locals of this
        // function. The rethrow means that code after the catch blocks runs only with both results
        // at hand.
        segmentationThread.join();
        embeddingThread.join();
        std::rethrow_exception(error);
    };
    try {
        segmentation = segmentationResult.get();
    } catch (...) {
        failWith(std::current_exception(), &embeddingResult);
    }
    try {
        extraction = embeddingResult.get();
    } catch (...) {
        // Segmentation has already delivered its result here, so there is no other stage to wait
        // for.
        failWith(std::current_exception(), nullptr);
    }
    segmentationThread.join();
    embeddingThread.join();
    const auto& [segmented, segmentationSeconds] = segmentation;
    const auto& [embeddings, embeddingSeconds] = extraction;
    logger_.debug("Segmentation completed in " + fullPrecision(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                  fullPrecision(embeddingSeconds) + "s (async)");

    const PLDATransform vbxTransform(modelsCopy.pldaRhoModel, modelsCopy.pldaPsi);
    // From here on there is at least one embedding, so the fallback mean further down has a row to
    // work with.
    if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();
    // The last look at the caller's token; clustering and reconstruction are not given it, so a
    // later request does not end the run.
    platform::throwIfCancelled(stop);

    // Row i in both tables belongs to embeddings[i]; the final labels rely on this order.
    std::vector<std::vector<double>> rows, rhoRows;
    rows.reserve(embeddings.size());
    rhoRows.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        rows.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rhoRows.push_back(embedding.rho128);
    }
    const auto clusteringStarted = Clock::now();
    // Clustering sees only the usable rows, in a numbering of their own. If embedding 2 of 0 to 4
    // is left out, usable is 0, 1, 3, 4 and usableRows[2] is embedding 3. The rows, the PLDA
    // features and the initial labels share that numbering.
    const auto usable = validEmbeddingIndices(embeddings);
    const auto usableRows = selectRows(usable, rows);
    const auto usableRho = selectRows(usable, rhoRows);
    logger_.debug("Clustering will use " + std::to_string(usable.size()) + "/" + std::to_string(embeddings.size()) +
                  " embeddings (NaN filtered)");

    std::vector<std::int64_t> initialLabels;
    // Grouping needs two rows; a single one gets label 0, and none gives an empty list.
    if (usableRows.size() >= 2)
        initialLabels = AHCClustering().cluster(usableRows, config.clustering.threshold);
    else
        initialLabels.assign(usableRows.size(), 0);

    VBxOutput vbx;
    if (!usableRho.empty() && !initialLabels.empty()) {
        std::optional<SpeakerCountConstraints> constraints;
        const auto& clustering = config.clustering;
        // With none of the three settings given, constraints stays absent. Otherwise the bounds
        // are resolved against the number of usable rows, not of all embeddings.
        if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers)
            constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(usableRows.size()),
                                                           clustering.numSpeakers, clustering.minSpeakers,
                                                           clustering.maxSpeakers);
        const VBxClustering clusterer(config, vbxTransform, AppLogger("OfflineVBx"), DiarizationSignposter(), kmeansSeed_);
        vbx = clusterer.clusterWithConstraints(usableRho, usableRows, initialLabels, constraints);
    } else {
        vbx.hardClusters = {initialLabels};
        // Labels count from 0, so the cluster count is the largest label plus one; with no labels
        // it is -1 + 1 = 0.
        std::int64_t largest = -1;
        for (const auto label : initialLabels) largest = std::max(largest, label);
        vbx.numClusters = largest + 1;
    }

    auto centroids = computeCentroids(usableRows, vbx, initialLabels).first;
    // Without any centroid from clustering, the mean over all rows stands in, so that the
    // assignment has something to compare with.
    if (centroids.empty()) centroids = meanEmbedding(rows);
    // Every embedding is assigned afresh, including those left out of clustering, so finalLabels
    // runs parallel to embeddings. The labels index centroids, which is why the label map from
    // computeCentroids is not needed. Normalized copies serve the comparison only; reconstruction
    // gets the centroids as computed.
    const auto finalLabels = assignToNearestCentroid(rows, normalizeRows(centroids));
    const auto chunkAssignments = buildChunkAssignments(segmented, embeddings, finalLabels, centroids.size());
    const double clusteringSeconds = secondsSince(clusteringStarted);

    // The map sorts by label: final labels 0, 1, 0 are logged as [0: 2, 1: 1]. A length above 1
    // means an entry already follows the bracket, so a comma is due.
    std::map<std::int64_t, std::int64_t> histogram;
    for (const auto label : finalLabels) ++histogram[label];
    std::string described = "[";
    for (const auto& [label, count] : histogram)
        described += (described.size() > 1 ? ", " : "") + std::to_string(label) + ": " + std::to_string(count);
    logger_.debug("Clustering completed in " + fullPrecision(clusteringSeconds) + "s with " +
                  std::to_string(centroids.size()) + " centroids (assignment histogram: " + described + "])");

    const OfflineReconstruction reconstruction(config, AppLogger("OfflineReconstruction"));
    DiarizationResult result;
    result.segments = reconstruction.reconstruct(segmented, chunkAssignments, centroids);
    // Derived from the finished segments, so it has to follow the reconstruction.
    result.speakerDatabase = OfflineReconstruction::speakerEmbeddings(result.segments);
    // A failed export throws, and the run then returns no result.
    if (config.export_.embeddingsPath) exportEmbeddings(embeddings, finalLabels, *config.export_.embeddingsPath);

    const double elapsed = secondsSince(pipelineStarted);
    // The first two stages overlap, so their times can add up to more than the elapsed time. With
    // 10 s elapsed and stages of 3, 4 and 1 s, 2 s remain; with 6, 9 and 1 s the difference is -6
    // and is set to 0.
    double postProcessing = elapsed - segmentationSeconds - embeddingSeconds - clusteringSeconds;
    if (!(postProcessing > 0)) postProcessing = 0;
    PipelineTimings timings;
    timings.modelCompilationSeconds = modelsCopy.compilationDuration;
    timings.audioLoadingSeconds = audioLoadingSeconds;
    timings.segmentationSeconds = segmentationSeconds;
    timings.embeddingExtractionSeconds = embeddingSeconds;
    timings.speakerClusteringSeconds = clusteringSeconds;
    timings.postProcessingSeconds = postProcessing;
    // Sums the time of each stage, so overlapping work counts twice and the figure can exceed the
    // elapsed time.
    timings.totalInferenceSeconds = clusteringSeconds + (embeddingSeconds + segmentationSeconds);
    // Includes the load time stored with the models, also when an earlier call loaded them.
    timings.totalProcessingSeconds = audioLoadingSeconds + modelsCopy.compilationDuration + segmentationSeconds +
                                     embeddingSeconds + clusteringSeconds + postProcessing;
    result.timings = timings;
    return result;
}

} // namespace sonexa
