/*
 * Turns audio files or sample arrays into transcription results. The file entry points load
 * samples, record the loading time and report state changes, then hand over to the sample entry
 * points. Single arrays meet in transcribeSamples, which either runs one TranscribeTask or cuts
 * long audio at voice activity; batches and chunks both go through runBatches, which calls
 * transcribeSamples again for each array. Errors of batch items are stored per item, while single
 * runs throw. Runs share the engine's progress and timings, and the direct writes to those members
 * here are made under mutex_.
 */
#include "engine/auralex/Auralex.h"

#include "engine/core/WhisperError.h"
#include "engine/core/audio/AudioProcessor.h"
#include "engine/core/audio/EnergyVAD.h"
#include "engine/core/audio/VADAudioChunker.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/dispatch/ConcurrentPool.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Elapsed.h"

#include <algorithm>
#include <chrono>

namespace auralex {

namespace {

using Clock = std::chrono::steady_clock;

using platform::secondsSince;

// State reporting is optional: an empty callback is skipped, so the entry points can report
// without testing it first.
void report(const Auralex::TranscriptionStateCallback& callback, TranscriptionState state) {
    if (callback) callback(state);
}

// Gives a single error item however many arrays were passed, so a caller must not index the
// outcome by input before checking for this case. Nothing has been transcribed when it is
// returned.
std::vector<TranscriptionItemResult> unbalanced(const std::string& message) {
    return {std::make_exception_ptr(WhisperError(WhisperError::Kind::transcriptionFailed, message))};
}

} // namespace

// Falls back in two cases: no feature extractor is set, or there is one but it reports no window
// length. The value is both the threshold for chunking and the length handed to the chunker, so
// the two agree.
int64_t Auralex::windowSampleCount() const {
    const auto extractor = featureExtractor();
    const auto count = extractor ? extractor->windowSampleCount() : std::nullopt;
    return count.value_or(Constants::fallbackWindowSampleCount);
}

// Takes the window from the start of the samples, at offset 0. The configured audio processor has
// precedence; without one the padding of TranscribeTask is wrapped as the same output type. The
// result is null when that fallback yields no window, so callers have to check it.
std::shared_ptr<AudioProcessorOutputType> Auralex::paddedWindow(const std::vector<float>& samples, int64_t length) const {
    if (const auto processor = audioProcessor()) return processor->padOrTrimToOutput(samples, 0, length);
    auto window = TranscribeTask::padOrTrimAudio(samples, 0, length);
    return window ? std::make_shared<MultiArrayOutput>(std::move(window)) : nullptr;
}

Auralex::Results Auralex::transcribeFile(const std::string& audioPath, const std::optional<DecodingOptions>& options,
                                         const ProgressCallback& callback, std::stop_token stop) {
    // The callback is fetched once, so the states of one call go to the same receiver even if the
    // engine's callback is exchanged during the run.
    const auto stateCallback = transcriptionStateCallback();
    report(stateCallback, TranscriptionState::convertingAudio);
    const auto start = Clock::now();
    std::vector<float> samples;
    // A read error is kept back rather than thrown at once, so that the loading time and memory
    // use are recorded for a failed load too. It is rethrown unchanged before the transcribing
    // state is reported.
    std::exception_ptr readError;
    try {
        samples = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig().channelMode, 0.0, std::nullopt);
    } catch (...) {
        readError = std::current_exception();
    }
    const double loading = secondsSince(start);
    {
        // The lock covers just the assignment; loading the file happens outside it, so other
        // threads are not held up by file access.
        std::lock_guard lock(mutex_);
        currentTimings_.audioLoading = loading;
    }
    vantor::Logging::debug({"Audio loading and convert time:", loading});
    vantor::Logging::logMemoryUsage("Audio Loading and Convert");
    if (readError) std::rethrow_exception(readError);

    report(stateCallback, TranscriptionState::transcribing);
    Results results;
    try {
        // The empty segment callback makes transcribeSamples use the engine's own
        // segmentDiscoveryCallback.
        results = transcribeSamples(samples, options, callback, {}, stop);
    } catch (...) {
        // The finished state is sent on failure as well, before the error goes on, so a listener
        // that saw transcribing also sees the end of it.
        report(stateCallback, TranscriptionState::finished);
        throw;
    }
    report(stateCallback, TranscriptionState::finished);
    return results;
}

// Returns null when the run gave no results; errors still arrive as exceptions. For chunked audio
// the results vector may hold more than one entry, and the others are dropped here.
std::shared_ptr<TranscriptionResult> Auralex::transcribeFileFirst(const std::string& audioPath,
                                                                  const std::optional<DecodingOptions>& options,
                                                                  const ProgressCallback& callback, std::stop_token stop) {
    Results results = transcribeFile(audioPath, options, callback, stop);
    return results.empty() ? nullptr : results.front();
}

Auralex::Results Auralex::transcribeSamples(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& options,
                                            const ProgressCallback& callback, const SegmentCallback& segmentCallback,
                                            std::stop_token stop) {
    // A callback given for this call replaces the engine-wide one; the two are not both called.
    const SegmentCallback segments = segmentCallback ? segmentCallback : segmentDiscoveryCallback();
    // Chunking needs all three: options present, the vad strategy, and more samples than one
    // window. The comparison is strict: with a window of 480000 samples, 480000 go through one
    // task and 480001 are chunked. This also ends the recursion through runBatches, as a chunk no
    // longer than the window goes straight to runTranscribeTask although its options still ask for
    // vad.
    const bool chunked = options && options->chunkingStrategy == ChunkingStrategy::vad &&
                         static_cast<int64_t>(audioArray.size()) > windowSampleCount();
    Results results = chunked ? transcribeChunked(audioArray, *options, callback, segments, stop)
                              : runTranscribeTask(audioArray, options, callback, segments, stop);
    if (options && options->verbose) {
        vantor::Logging::info({"Total Transcription Results:", results.size()});
        for (std::size_t i = 0; i < results.size(); ++i) {
            vantor::Logging::debug({"[Result " + std::to_string(i) + "]"});
            results[i]->logSegments();
        }
    }
    return results;
}

std::shared_ptr<TranscriptionResult> Auralex::transcribeSamplesFirst(const std::vector<float>& audioArray,
                                                                     const std::optional<DecodingOptions>& options,
                                                                     const ProgressCallback& callback, std::stop_token stop) {
    Results results = transcribeSamples(audioArray, options, callback, {}, stop);
    return results.empty() ? nullptr : results.front();
}

// Returns one item per path, in path order. Files that failed to load keep their load error; the
// others are transcribed as one batch and merged back into their places.
std::vector<Auralex::ItemResult> Auralex::transcribeFilesWithResults(const std::vector<std::string>& audioPaths,
                                                                     const std::optional<DecodingOptions>& options,
                                                                     const ProgressCallback& callback, std::stop_token stop) {
    const auto stateCallback = transcriptionStateCallback();
    report(stateCallback, TranscriptionState::convertingAudio);
    const auto start = Clock::now();
    std::vector<AudioProcessor::LoadedAudio> loaded = AudioProcessor::loadAudioFiles(audioPaths, audioInputConfig().channelMode);
    const double loading = secondsSince(start);
    {
        std::lock_guard lock(mutex_);
        currentTimings_.audioLoading = loading;
    }
    vantor::Logging::debug({"Total Audio Loading and Converting Time:", loading});
    report(stateCallback, TranscriptionState::transcribing);

    // Only loaded files enter the batch, so indexes here differ from those of the paths. Moving
    // the samples out avoids a copy and leaves the variant on its vector alternative, which the
    // merge below relies on to tell loaded files from failed ones.
    std::vector<std::vector<float>> arrays;
    for (auto& audio : loaded)
        if (auto* samples = std::get_if<std::vector<float>>(&audio)) arrays.push_back(std::move(*samples));
    std::vector<ItemResult> transcribed = transcribeSampleArraysWithResults(arrays, options, callback, stop);

    std::vector<ItemResult> merged;
    // Counts through the batch results, advancing only for files that loaded. For paths A, B, C
    // where B failed to load, the batch holds A and C: A takes result 0, B its error, C result 1.
    // If the batch gave fewer results than expected, an error naming the input's index fills the
    // place, so the output keeps its length.
    std::size_t next = 0;
    for (const auto& audio : loaded) {
        if (const auto* error = std::get_if<std::exception_ptr>(&audio)) merged.emplace_back(*error);
        else if (next < transcribed.size()) merged.push_back(transcribed[next++]);
        else merged.emplace_back(std::make_exception_ptr(
            WhisperError(WhisperError::Kind::transcriptionFailed, "No transcription result for " + std::to_string(merged.size()))));
    }
    report(stateCallback, TranscriptionState::finished);
    return merged;
}

// Same run as transcribeFilesWithResults, but a failed file becomes an absent entry and its error
// is lost. Use the other method where the cause matters.
std::vector<std::optional<Auralex::Results>> Auralex::transcribeFiles(const std::vector<std::string>& audioPaths,
                                                                      const std::optional<DecodingOptions>& options,
                                                                      const ProgressCallback& callback, std::stop_token stop) {
    return optionalResults(transcribeFilesWithResults(audioPaths, options, callback, stop));
}

std::vector<Auralex::ItemResult> Auralex::transcribeSampleArraysWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                                            const std::optional<DecodingOptions>& options,
                                                                            const ProgressCallback& callback,
                                                                            std::stop_token stop) {
    // The one set of options is repeated for each array, so the size check in
    // transcribeSampleArraysWithOptions holds by construction.
    return transcribeSampleArraysWithOptions(audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), options),
                                             std::nullopt, callback, stop);
}

std::vector<std::optional<Auralex::Results>> Auralex::transcribeSampleArrays(const std::vector<std::vector<float>>& audioArrays,
                                                                             const std::optional<DecodingOptions>& options,
                                                                             const ProgressCallback& callback,
                                                                             std::stop_token stop) {
    return optionalResults(transcribeSampleArraysWithResults(audioArrays, options, callback, stop));
}

// Options and seek offsets are matched to the arrays by index, hence the size checks before
// anything runs. Offsets move only the segments passed to the segment callback; the returned
// results stay on each array's own time line.
std::vector<Auralex::ItemResult> Auralex::transcribeSampleArraysWithOptions(
    const std::vector<std::vector<float>>& audioArrays, const std::vector<std::optional<DecodingOptions>>& options,
    const std::optional<std::vector<int64_t>>& seekOffsets, const ProgressCallback& callback, std::stop_token stop) {
    if (audioArrays.size() != options.size())
        return unbalanced("The number of audio arrays and decoding options must be balanced.");
    if (seekOffsets && seekOffsets->size() != audioArrays.size())
        return unbalanced("The number of audio arrays and seek offset indexes must be balanced.");
    // Pointers spare a copy of the samples. They stay valid because runBatches waits for its work
    // before it returns.
    std::vector<const std::vector<float>*> arrays;
    for (const auto& array : audioArrays) arrays.push_back(&array);
    return runBatches(arrays, options, seekOffsets, callback, segmentDiscoveryCallback(), stop);
}

// Transcribes the arrays in consecutive batches and returns one item per array in input order. An
// exception, cancellation included, ends only its own item and is stored there, so callers who
// want to throw on cancellation must check the stop token themselves, as transcribeChunked does.
std::vector<Auralex::ItemResult> Auralex::runBatches(const std::vector<const std::vector<float>*>& audioArrays,
                                                     const std::vector<std::optional<DecodingOptions>>& options,
                                                     const std::optional<std::vector<int64_t>>& seekOffsets,
                                                     const ProgressCallback& callback, const SegmentCallback& segmentCallback,
                                                     std::stop_token stop) {
    const std::size_t count = audioArrays.size();
    if (count == 0) return {};
    int64_t largest = 0;
    // The largest worker count among the options applies to the whole call; absent options count
    // as 0. Counts of 4, none and 2 give batches of 4. If no option asks for a positive number,
    // all arrays form one batch.
    for (const auto& option : options) largest = std::max<int64_t>(largest, option ? option->concurrentWorkerCount : 0);
    const std::size_t batchSize = largest > 0 ? static_cast<std::size_t>(largest) : count;

    // Sized before any work starts: each task writes only its own element and the vector never
    // grows, so the tasks need no lock for it.
    std::vector<ItemResult> output(count);
    const auto transcribeOne = [&](std::size_t k) {
        ProgressCallback progress;
        if (callback) {
            // The window id is overwritten with the array's index. When an array is itself
            // chunked, the inner call sets the chunk's index first and this wrapper then replaces
            // it, so the caller sees the array's index. The callback's return value is passed back
            // unchanged.
            progress = [&callback, k](const TranscriptionProgress& report) {
                TranscriptionProgress numbered = report;
                numbered.windowId = static_cast<int64_t>(k);
                return callback(numbered);
            };
        }
        // Segments of an array that lies inside a longer recording reach the callback on the
        // recording's time line.
        SegmentCallback segments = segmentCallback;
        if (seekOffsets && segmentCallback) {
            segments = [&segmentCallback, offset = (*seekOffsets)[k]](const std::vector<TranscriptionSegment>& found) {
                // The shift works on a copy, as the segments handed in are const and still belong
                // to the running task.
                std::vector<TranscriptionSegment> shifted = found;
                shiftSegments(shifted, offset);
                segmentCallback(shifted);
            };
        }
        try {
            output[k] = transcribeSamples(*audioArrays[k], options[k], progress, segments, stop);
        } catch (...) {
            output[k] = std::current_exception();
        }
    };

    platform::ConcurrentPool workers(std::min(batchSize, count), "auralex.batch");
    // Batches run one after another: with 5 arrays and a batch size of 2 the ranges are 0-1, 2-3
    // and 4, and a new range starts only when the slowest item of the last one is done.
    for (std::size_t begin = 0; begin < count; begin += batchSize) {
        const std::size_t end = std::min(count, begin + batchSize);
        platform::TaskGroup batch;
        for (std::size_t k = begin; k < end; ++k) {
            // If the group does not accept the task, the array is transcribed on this thread, so
            // no output element is left unfilled. The group's own stop token is ignored;
            // cancellation comes through the caller's token.
            if (!batch.run(workers, [&transcribeOne, k](std::stop_token) { transcribeOne(k); })) transcribeOne(k);
        }
        // The tasks refer to locals of this function, so they must have ended before the batch or
        // the function is left.
        batch.wait();
    }
    return output;
}

// Cuts the audio into chunks, transcribes them as a batch and moves the results back onto the
// recording's time line. Live segments are shifted by runBatches through the offsets, the returned
// results by applyChunkOffsets; each path shifts once, so neither may be dropped or doubled.
Auralex::Results Auralex::transcribeChunked(const std::vector<float>& audioArray, const DecodingOptions& options,
                                            const ProgressCallback& callback, const SegmentCallback& segmentCallback,
                                            std::stop_token stop) {
    std::shared_ptr<const VoiceActivityDetector> detector = voiceActivityDetector();
    // Energy detection is the default when no detector has been set on the engine. Detector and
    // chunker must be given the same sample rate.
    if (!detector) detector = std::make_shared<EnergyVAD>(EnergyVAD::fromSeconds(16000, 0.1f, 0.0f, 0.02f));
    VADAudioChunker chunker(16000, detector);
    const std::vector<AudioChunk> chunks = chunker.chunkAll(audioArray, windowSampleCount(), options);
    vantor::Logging::debug({"Found " + std::to_string(chunks.size()) + " VAD chunks"});
    // Each chunk's run adds one child worth one unit, so the total has to cover all chunks before
    // the first one completes. With 3 chunks the total stays 3 while the runs raise it to at least
    // 1; otherwise the first finished chunk would already count as the end.
    progress()->raiseTotalUnitCount(static_cast<int64_t>(chunks.size()));

    DecodingOptions chunkOptions = options;
    // The chunker has already received the original options. Clip times refer to the whole
    // recording and would select the wrong places in a chunk, whose samples start at 0 again.
    chunkOptions.clipTimestamps.clear();
    std::vector<const std::vector<float>*> arrays;
    std::vector<int64_t> offsets;
    for (const AudioChunk& chunk : chunks) {
        // Points into chunks, which must therefore stay alive and unchanged until runBatches has
        // returned.
        arrays.push_back(&chunk.audioSamples);
        offsets.push_back(chunk.seekOffsetIndex);
    }
    const std::vector<ItemResult> results =
        runBatches(arrays, std::vector<std::optional<DecodingOptions>>(chunks.size(), chunkOptions), offsets, callback,
                   segmentCallback, stop);
    // A cancelled caller hears of the cancellation instead of getting the chunks that were done.
    platform::throwIfCancelled(stop);
    return applyChunkOffsets(results, chunks);
}

Auralex::Results Auralex::applyChunkOffsets(const std::vector<ItemResult>& chunkResults, const std::vector<AudioChunk>& chunks) {
    return shiftChunkResults(chunkResults, chunks);
}

std::shared_ptr<TranscribeTask> Auralex::makeTranscribeTask(const TranscriptionTimings& timings, std::shared_ptr<vantor::Progress> progress,
                                                            std::shared_ptr<AudioProcessing> audioProcessor,
                                                            std::shared_ptr<AudioEncoding> audioEncoder,
                                                            std::shared_ptr<FeatureExtracting> featureExtractor,
                                                            std::shared_ptr<SegmentSeeking> segmentSeeker,
                                                            std::shared_ptr<TextDecoding> textDecoder,
                                                            std::shared_ptr<const WhisperTokenizer> tokenizer) {
    TranscribeTask::WindowPadding padding;
    if (audioProcessor) {
        // The lambda holds its own shared pointer, so the processor lives as long as the task's
        // padding function. Without a processor the padding function stays empty.
        padding = [audioProcessor](const std::vector<float>& samples, int64_t start, int64_t length) {
            const auto window = audioProcessor->padOrTrimToOutput(samples, start, length);
            return multiArrayOf(window.get());
        };
    }
    return std::make_shared<TranscribeTask>(timings, std::move(progress), std::move(padding), std::move(audioEncoder),
                                            std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder),
                                            std::move(tokenizer));
}

// Runs one task over the whole array and returns exactly one result. Models are loaded first,
// because the tokenizer and the model parts are fetched from the engine afterwards.
Auralex::Results Auralex::runTranscribeTask(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& options,
                                            const ProgressCallback& callback, const SegmentCallback& segmentCallback,
                                            std::stop_token stop) {
    ensureModelsLoaded();
    const auto currentTokenizer = tokenizer();
    if (!currentTokenizer) throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    // A stop requested before or during model loading is caught here, before a child is added, and
    // the engine starts afresh with a new progress.
    if (stop.stop_requested()) {
        replaceProgress();
        throw platform::CancellationError();
    }

    // This reference is kept for the whole run: another run may replace the engine's progress
    // meanwhile, and the child must be completed on the object it was added to.
    const auto engineProgress = progress();
    const auto child = std::make_shared<vantor::Progress>();
    // With a total of 0 the progress could never count as finished, so a single run needs at least
    // one unit.
    engineProgress->raiseTotalUnitCount(1);
    engineProgress->addChild(child, 1);
    const auto task = makeTranscribeTask(currentTimings(), child, audioProcessor(), audioEncoder(), featureExtractor(),
                                         segmentSeeker(), textDecoder(), currentTokenizer);
    task->segmentDiscoveryCallback = segmentCallback;
    try {
        auto result = std::make_shared<TranscriptionResult>(task->run(audioArray, options, callback, stop));
        if (options && options->verbose) result->logTimings();
        engineProgress->completeChild(child);
        {
            std::lock_guard lock(mutex_);
            // Tests the current member, not the local reference, under the lock. After the last of
            // 3 chunks, 3 of 3 units are complete and a new progress is put in place, so the next
            // run starts from 0; after the first or second it stays.
            if (progress_->isFinished()) progress_ = std::make_shared<EngineProgress>();
        }
        return {result};
    } catch (const platform::CancellationError&) {
        // A cancelled child would never be marked complete and would keep the total out of reach,
        // so the whole progress is exchanged before the error goes on.
        replaceProgress();
        throw;
    }
}

} // namespace auralex
