/*
 * Transcribes a live audio stream in overlapping windows on a thread of its own. Buffers pass
 * through a queue to that thread, are resampled and appended to one sample buffer, and each window
 * cut from it is decoded, added to the transcripts and announced. finish() closes the queue and
 * lets the tail be decoded; cancel() stops without it. mutex_ guards the stream's state and is
 * locked again by nested calls, so it must be recursive. taskMutex_ guards the thread handle, stop
 * token, update stream and failure; where both are held, mutex_ is taken first.
 */
#include "toolkit/asr/streaming/SlidingWindowAsrManager.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "toolkit/asr/offline/TdtDecoderV3.h"
#include "toolkit/shared/ml/ASRError.h"

namespace sonexa {

namespace {

// The shortest text that reads back to the same float, with ".0" for whole numbers ("0.85", "1.0").
std::string shortestFloat(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string out(text, end);
    // A point, an exponent, "nan" or "inf" shows that the text is not a plain whole number, so
    // 1e+10 stays as it is while 1 becomes 1.0.
    if (out.find_first_of(".enai") == std::string::npos) out += ".0";
    return out;
}

std::string fixed(double value, int decimals) {
    char text[64];
    // snprintf cuts the text at the buffer's size rather than writing past it; 12.34 with one
    // decimal gives "12.3".
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Counts UTF-8 code points by skipping continuation bytes (binary 10xxxxxx), so a two-byte letter
// counts once and a separate combining mark counts on its own.
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// An empty side adds no space, so silent windows leave no gaps in the transcript.
std::string joined(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + " " + second;
}

} // namespace

// The recogniser thread's input: unbounded, never blocks the producer, closed once for good.
class SlidingWindowAsrManager::InputQueue {
public:
    void push(const platform::AVAudioPCMBuffer& buffer) {
        {
            std::lock_guard lock(mutex_);
            // The check and the insertion share one lock, so no buffer can enter after close(); a
            // late one is dropped silently.
            if (closed_) return;
            buffers_.push_back(buffer);
        }
        ready_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            // Buffers already queued stay and are still handed out; pop() reports the end only
            // after the last of them.
            closed_ = true;
        }
        ready_.notify_all();
    }
    // The next buffer; none once closed and drained, or when `stop` is requested.
    std::optional<platform::AVAudioPCMBuffer> pop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // The stop token wakes this wait by itself, without a notify. A stop wins over queued
        // buffers, whereas a close lets them drain first.
        ready_.wait(lock, stop, [&] { return closed_ || !buffers_.empty(); });
        if (stop.stop_requested() || buffers_.empty()) return std::nullopt;
        auto buffer = std::move(buffers_.front());
        buffers_.pop_front();
        return buffer;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<platform::AVAudioPCMBuffer> buffers_;
    bool closed_ = false;
};

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(config), input_(std::make_shared<InputQueue>()) {
    // Runs before any sample count is derived from the configuration; an invalid one throws, so no
    // manager comes into being.
    config_.validate();
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + shortestDecimal(config_.chunkSeconds) +
                 "s left=" + shortestDecimal(config_.leftContextSeconds) + "s right=" +
                 shortestDecimal(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    std::jthread task;
    {
        // The handle is moved out so that the join happens without taskMutex_, which the task
        // needs for its stop token, its updates and its failure. After finish() the handle is
        // empty and there is nothing to join.
        std::lock_guard lock(taskMutex_);
        task = std::move(recognizerTask_);
    }
    // Stop before closing the input: a closed input alone reads as finish and decodes the tail.
    if (task.joinable()) task.request_stop();
    input_->close();
    if (task.joinable()) task.join();
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    // A window holds mutex_ for its whole decoding, so a reader may wait that long but never sees
    // a half-updated transcript.
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::audioSource() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

void SlidingWindowAsrManager::downloadAndLoadModels(const std::optional<std::filesystem::path>& directory,
                                                    const AsrModels::ProgressHandler& progress) {
    logger_.info("Loading ASR models...");
    // Download and load run without mutex_; the lock is taken in loadModels() only to install the
    // result.
    const auto folder = AsrModels::download(directory, false, AsrModelVersion::v3, progress);
    loadModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, progress));
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    // Waits for a window in progress, then replaces the manager. The decoder state is not made
    // here: start() does that, sized to the new manager's layer count.
    std::lock_guard lock(mutex_);
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    asrManager_ = std::make_shared<AsrManager>(ASRConfig::defaultConfig());
    asrManager_->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

TdtDecoderState SlidingWindowAsrManager::makeDecoderState() const {
    // Callers hold mutex_ and have already checked asrManager_; the 2 applies only when there is
    // no manager.
    return TdtDecoderState::make(asrManager_ ? asrManager_->decoderLayerCount() : 2);
}

void SlidingWindowAsrManager::start(AudioSource source) {
    std::jthread previous;
    {
        std::lock_guard lock(mutex_);
        // This check and the window check come before any field is changed, so a refused start
        // leaves the state as it was.
        if (!asrManager_) throw ASRError::notInitialized();
        // A window longer than the preprocessor takes would fail every time: refuse the stream instead.
        if (const auto models = asrManager_->asrModels(); models && models->preprocessor) {
            const auto& inputs = models->preprocessor->modelDescription().inputDescriptionsByName;
            const auto found = inputs.find("audio_signal");
            // The standard settings give 160000 + 240000 + 32000 = 432000 samples. Lengths below
            // maxModelSamples are tested as maxModelSamples, and a model without a constraint on
            // "audio_signal" is not tested at all.
            const std::int64_t window = config_.leftContextSamples() + config_.chunkSamples() + config_.rightContextSamples();
            if (found != inputs.end() && found->second.multiArrayConstraint &&
                !found->second.multiArrayConstraint->accepts({1, std::max(window, AsrManager::maxModelSamples)}))
                throw SlidingWindowAsrError::invalidConfiguration(
                    "a window of left context, chunk and right context holds " + std::to_string(window) +
                    " samples, more than the model's preprocessor accepts");
        }
        logger_.info(std::string("Starting sliding-window ASR engine for source: ") + toString(source) + "...");
        audioSource_ = source;
        // Decoder state, tokens and counters start afresh, but transcripts, buffered samples and
        // window positions stay; reset() clears those.
        decoderState_ = makeDecoderState();
        segmentIndex_ = 0;
        lastProcessedFrame_ = 0;
        accumulatedTokens_.clear();
        startTime_ = std::chrono::system_clock::now();
    }
    {
        std::lock_guard lock(taskMutex_);
        previous = std::move(recognizerTask_);
    }
    // Outside the lock: an earlier task may still need it to end.
    if (previous.joinable()) {
        previous.request_stop();
        previous.join();
    }
    {
        // The token is stored under the same lock as the new thread. A window that starts at once
        // has to take taskMutex_ to read taskStop_, so it cannot pick up the previous task's
        // token.
        std::lock_guard lock(taskMutex_);
        recognizerTask_ = std::jthread([this](std::stop_token stop) { recognizerTask(stop); });
        taskStop_ = recognizerTask_.get_stop_token();
    }
    logger_.info("Sliding-window ASR engine started successfully");
}

// Works before start() too: buffers wait in the queue until a task takes them.
void SlidingWindowAsrManager::streamAudio(const platform::AVAudioPCMBuffer& buffer) { input_->push(buffer); }

std::shared_ptr<SlidingWindowUpdateStream> SlidingWindowAsrManager::transcriptionUpdates() {
    auto stream = std::make_shared<SlidingWindowUpdateStream>();
    std::lock_guard lock(taskMutex_);
    // Only a weak reference is kept, so the caller must hold the stream to go on receiving. A
    // later call takes over the updates, and the earlier stream gets no more.
    updates_ = stream;
    return stream;
}

void SlidingWindowAsrManager::emit(SlidingWindowTranscriptionUpdate update) {
    std::shared_ptr<SlidingWindowUpdateStream> stream;
    {
        std::lock_guard lock(taskMutex_);
        // The strong reference keeps the stream alive through yield(), which runs after taskMutex_
        // is released. Without a listener the update is dropped.
        stream = updates_.lock();
    }
    if (stream) stream->yield(std::move(update));
}

void SlidingWindowAsrManager::recognizerTask(std::stop_token stop) {
    // Windows and buffers handle their own failures; anything else ends the task and reaches finish.
    try {
        logger_.info("Recognition task started, waiting for audio...");
        while (const auto buffer = input_->pop(stop)) {
            std::vector<float> samples;
            // A buffer that cannot be converted costs only its own audio: the failure is logged
            // and the loop goes on with the next one. Once a stop is requested, the failure counts
            // as part of the cancel.
            try {
                samples = audioConverter_.resampleBuffer(*buffer);
            } catch (...) {
                if (stop.stop_requested()) return;
                const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
                logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
                attemptErrorRecovery(std::make_exception_ptr(wrapped));
                continue;
            }
            appendSamplesAndProcess(samples);
        }
        // A cancelled stream ends here: its tail is not decoded.
        if (stop.stop_requested()) return;
        // Reached only when the queue was closed and drained without a stop, which is what
        // finish() brings about.
        flushRemainingAudio();
        logger_.info("Recognition task completed");
    } catch (...) {
        std::lock_guard lock(taskMutex_);
        // An exception leaving the thread function would terminate the process, so it is parked
        // here for finish() to rethrow.
        taskFailure_ = std::current_exception();
    }
}

// Cuts as many full windows as the audio allows, so one long buffer may yield several. Positions
// count samples from the stream's start. With the standard settings the first window needs 272000
// samples (chunk plus right context, starting at 0); the second has its centre at 240000, starts
// at 80000 for its left context and waits for sample 512000.
void SlidingWindowAsrManager::appendSamplesAndProcess(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    const std::int64_t chunk = config_.chunkSamples();
    const std::int64_t right = config_.rightContextSamples();
    const std::int64_t left = config_.leftContextSamples();
    while (true) {
        const std::int64_t centre = nextWindowCenterStart_;
        const std::int64_t end = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
        if (end < centre + chunk + right) return;
        const std::int64_t start = std::max<std::int64_t>(0, centre - left);
        // Turns a stream position into a buffer position. trimBuffer() keeps everything from the
        // centre minus the left context on, so the difference is not negative.
        const auto first = sampleBuffer_.begin() + (start - bufferStartIndex_);
        processWindow(std::vector<float>(first, first + (centre + chunk + right - start)), start, false);
        // The centre advances even when the window failed to decode: a failed window is not tried
        // again, and the stream cannot get stuck on it.
        nextWindowCenterStart_ = centre + chunk;
        trimBuffer();
    }
}

// Decodes what is left once no more audio will come, so it does not wait for a right context. With
// standard settings and 400000 samples received, the centre stands at 240000 and one last window
// covers 80000 to 400000.
void SlidingWindowAsrManager::flushRemainingAudio() {
    std::lock_guard lock(mutex_);
    const std::int64_t chunk = config_.chunkSamples();
    const std::int64_t left = config_.leftContextSamples();
    while (true) {
        const std::int64_t centre = nextWindowCenterStart_;
        const std::int64_t end = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
        if (centre >= end) return;
        // What remains can exceed a chunk by up to the right context and then takes two rounds:
        // 256000 samples left give tails of 240000 and 16000, and only the second is marked last.
        const std::int64_t tail = std::min(end - centre, chunk);
        const std::int64_t start = std::max<std::int64_t>(0, centre - left);
        const auto first = sampleBuffer_.begin() + (start - bufferStartIndex_);
        processWindow(std::vector<float>(first, first + (centre + tail - start)), start, centre + tail >= end);
        nextWindowCenterStart_ = centre + tail;
        trimBuffer();
    }
}

// Drops the samples no later window can reach. bufferStartIndex_ is the stream position of the
// buffer's first sample, so the erase and the shift belong together: with the standard settings a
// centre of 240000 drops 80000 samples and sets the index to 80000. The caller holds mutex_.
void SlidingWindowAsrManager::trimBuffer() {
    const std::int64_t keepFrom = std::max<std::int64_t>(0, nextWindowCenterStart_ - config_.leftContextSamples());
    const std::int64_t drop = keepFrom - bufferStartIndex_;
    if (drop > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= drop) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

double SlidingWindowAsrManager::receivedSeconds() const {
    // Trimmed samples still count through bufferStartIndex_, so this is the length of all audio
    // since the last reset, including audio not decoded yet.
    return static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) / double(sampleRate);
}

// Decodes one window and carries the result through to the transcripts and listeners. It deals
// with decoding failures itself, so the callers go on to the next window. mutex_ stays locked
// throughout, which keeps cleanup() and reset() from changing the manager or decoder state in
// mid-window.
void SlidingWindowAsrManager::processWindow(const std::vector<float>& windowSamples, std::int64_t windowStartSample,
                                            bool isLastChunk) {
    std::lock_guard lock(mutex_);
    const auto t0 = std::chrono::steady_clock::now();
    if (!decoderState_) {
        logger_.error("Decoder state not initialized");
        return;
    }
    if (!asrManager_) return;
    // The previous window was decoded through its right context: the decoder goes on where it stopped
    // (plus its carried jump) instead of decoding the left context and that right context again. No
    // token is then heard twice, so the token-overlap merge gets no previous tokens: asked to, it also
    // drops word pairs that merely recur (a phrase said twice within a few seconds).
    const std::int64_t contextFrames =
        std::max<std::int64_t>(0, decodedUntil_ - windowStartSample) / samplesPerFrame;
    std::stop_token stop;
    {
        std::lock_guard taskLock(taskMutex_);
        // A copy is enough, because it shares its stop state with the running task and so sees a
        // later request during decoding.
        stop = taskStop_;
    }
    AsrManager::StreamingChunkResult decoded;
    try {
        decoded = asrManager_->transcribeStreamingChunk(windowSamples, *decoderState_, {}, isLastChunk, std::nullopt,
                                                        stop, contextFrames);
    } catch (const DecodingCancelled&) {
        // A cancelled window leaves no trace: no tokens, no counters, no update and no recovery.
        return;
    } catch (...) {
        // A failure after a stop request counts as the cancel, so it is neither logged nor
        // recovered from.
        if (stop.stop_requested()) return;
        const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(std::current_exception());
        logger_.error(std::string("Model processing error: ") + wrapped.what());
        attemptErrorRecovery(std::make_exception_ptr(wrapped));
        return;
    }
    // Set only after success. After the first standard window this is 272000; the next starts at
    // 80000, so its first 192000 samples count as already decoded. After a failure the old value
    // stays, and the next window decodes from there as far as its left context reaches.
    decodedUntil_ = windowStartSample + static_cast<std::int64_t>(windowSamples.size());
    // The decoder's timestamps count from the window's start and the offset makes them count from
    // the stream's start. decoded.timestamps stays unshifted because rescoring needs the window's
    // own frames.
    const std::int64_t offset = windowStartSample / samplesPerFrame;
    std::vector<std::int64_t> streamFrames = decoded.timestamps;
    for (auto& frame : streamFrames) frame += offset;
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASRResult result = asrManager_->processTranscriptionResult(decoded.tokenIds, streamFrames, decoded.confidences, {},
                                                               static_cast<std::int64_t>(windowSamples.size()),
                                                               processingTime);
    accumulatedTokens_.insert(accumulatedTokens_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    // The maximum keeps the value from going backwards; a window without tokens contributes 0 and
    // changes nothing.
    lastProcessedFrame_ = std::max(lastProcessedFrame_, streamFrames.empty() ? std::int64_t{0} : streamFrames.back());
    ++segmentIndex_;
    ++processedChunks_;
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text + "', time: " +
                  fixed(processingTime, 3) + "s)");

    // Both conditions must hold. With a 5 s chunk and 2 s of right context, a first window decoded
    // at 7 s received stays volatile under a 10 s minimum, however confident it is.
    const bool shouldConfirm = result.confidence >= config_.confirmationThreshold &&
                               receivedSeconds() >= config_.minContextForConfirmation;
    // Only windows about to be confirmed are rescored, and this comes before the transcript update
    // so that the corrected text is what gets stored and announced.
    if (shouldConfirm && vocabularyBoostingConfigured() && asrManager_)
        result = rescoreConfirmedWindow(result, decoded, windowSamples, processingTime);
    updateTranscriptState(result, shouldConfirm);

    SlidingWindowTranscriptionUpdate update;
    update.text = result.text;
    update.isConfirmed = shouldConfirm;
    update.confidence = result.confidence;
    update.timestamp = std::chrono::system_clock::now();
    // These stay the decoder's tokens even when rescoring changed the text, so the two may differ.
    update.tokenIds = decoded.tokenIds;
    update.tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{});
    emit(std::move(update));
}

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                          std::shared_ptr<const CtcModels> ctcModels,
                                                          std::optional<VocabularyRescorer::Config> rescorerConfig) {
    // The blank is the id after the last vocabulary entry.
    CtcKeywordSpotter spotter(ctcModels, static_cast<std::int64_t>(ctcModels->vocabulary.size()));
    const auto termCount = static_cast<std::int64_t>(vocabulary.terms.size());
    const auto sizeConfig = ContextBiasingConstants::vocabSizeConfig(termCount);
    VocabularyRescorer rescorer = VocabularyRescorer::create(spotter, vocabulary,
                                                             rescorerConfig.value_or(VocabularyRescorer::Config::defaultConfig()),
                                                             CtcModels::defaultCacheDirectory(ctcModels->variant));
    std::lock_guard lock(mutex_);
    // The parts are swapped in under one lock, so a window works with either the old set or the
    // new one. The vocabulary is moved only now because the rescorer was built from it.
    customVocabulary_ = std::move(vocabulary);
    ctcSpotter_ = std::move(spotter);
    vocabSizeConfig_ = sizeConfig;
    vocabularyRescorer_ = std::move(rescorer);
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
                 (termCount > ContextBiasingConstants::smallVocabularyMaxTerms ? "true" : "false") + ")");
}

bool SlidingWindowAsrManager::vocabularyBoostingConfigured() const {
    std::lock_guard lock(mutex_);
    return customVocabulary_ && vocabularyRescorer_;
}

std::optional<ContextBiasingConstants::VocabSizeConfig> SlidingWindowAsrManager::vocabSizeConfig() const {
    std::lock_guard lock(mutex_);
    return vocabSizeConfig_;
}

std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& windowSamples) {
    std::lock_guard lock(mutex_);
    // No value means that the text stays as it is: nothing configured, no timings, failed
    // spotting, no log probabilities or no change. Rescoring is an extra, so a spotting error is
    // logged and the decoded text is kept.
    if (!ctcSpotter_ || !vocabularyRescorer_ || !customVocabulary_ || tokenTimings.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        spotted = ctcSpotter_->spotKeywords(windowSamples, *customVocabulary_, std::nullopt);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    const float cbw = vocabSizeConfig_ ? vocabSizeConfig_->cbw : ContextBiasingConstants::defaultCbw;
    // The stricter limit wins: a vocabulary asking for 0.5 against a size setting of 0.6 is
    // matched at 0.6.
    const float minSimilarity = std::max(customVocabulary_->minSimilarity,
                                         vocabSizeConfig_ ? vocabSizeConfig_->minSimilarity
                                                          : ContextBiasingConstants::defaultRescoringMinSimilarity);
    auto output = vocabularyRescorer_->rescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration, cbw,
                                               ContextBiasingConstants::spanMarginSeconds, minSimilarity);
    if (!output.wasModified) return std::nullopt;
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s) in streaming chunk");
    for (const auto& record : output.replacements)
        if (record.shouldReplace)
            logger_.debug("  '" + record.originalWord + "' \u2192 '" + record.replacementWord.value_or("") + "'");
    return output;
}

ASRResult SlidingWindowAsrManager::rescoreConfirmedWindow(const ASRResult& result,
                                                          const AsrManager::StreamingChunkResult& decoded,
                                                          const std::vector<float>& windowSamples,
                                                          double processingTime) {
    // The CTC frames count from the window's first sample, so the timings handed over must too.
    const ASRResult inWindow = asrManager_->processTranscriptionResult(
        decoded.tokenIds, decoded.timestamps, decoded.confidences, {},
        static_cast<std::int64_t>(windowSamples.size()), processingTime);
    const auto output = applyVocabularyRescoring(result.text, inWindow.tokenTimings.value_or(std::vector<TokenTiming>{}),
                                                 windowSamples);
    if (!output) return result;
    std::vector<std::string> detected, applied;
    // Each proposed word counts as detected, but only those really put into the text count as
    // applied. Two proposals with one accepted give two detected and one applied.
    for (const auto& record : output->replacements) {
        if (!record.replacementWord) continue;
        detected.push_back(*record.replacementWord);
        if (record.shouldReplace) applied.push_back(*record.replacementWord);
    }
    // An empty list is passed on as no value rather than as an empty vector.
    auto listOrNone = [](std::vector<std::string> terms) {
        return terms.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::move(terms));
    };
    return result.replacingText(output->text, listOrNone(std::move(detected)), listOrNone(std::move(applied)));
}

// Confirmed plus volatile text holds each window's text once, in order. With "a" volatile, an
// unconfirmed "b" makes the volatile text "a b"; a confirmed "c" then moves "a b" to the confirmed
// text and becomes the volatile text itself. A confirmed window's own words therefore stay
// volatile until the next confirmation.
void SlidingWindowAsrManager::updateTranscriptState(const ASRResult& result, bool shouldConfirm) {
    std::lock_guard lock(mutex_);
    const double received = receivedSeconds();
    if (shouldConfirm) {
        // Everything still volatile moves on, not only the last window's text.
        confirmedTranscript_ = joined(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + shortestFloat(result.confidence) + ", " + fixed(received, 1) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
    } else {
        // An unconfirmed window adds to the volatile text instead of replacing what is not confirmed yet.
        volatileTranscript_ = joined(volatileTranscript_, result.text);
        // Too little audio is named first, even when the confidence was low as well.
        const std::string reason = received < config_.minContextForConfirmation
                                       ? "insufficient context (" + fixed(received, 1) + "s)"
                                       : std::string("low confidence");
        logger_.debug("VOLATILE (" + shortestFloat(result.confidence) + "): " + reason + " - updated volatile '" +
                      result.text + "'");
    }
}

void SlidingWindowAsrManager::attemptErrorRecovery(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    try {
        // Rethrowing is how the type behind an exception_ptr is found: the recogniser's own errors
        // go by kind, others to the last handler.
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& failure) {
        logger_.warning("Attempting error recovery for: " + failure.printed());
        switch (failure.kind()) {
        case SlidingWindowAsrError::Kind::audioBufferProcessingFailed:
            logger_.info("Recovering from audio buffer error");
            break;
        case SlidingWindowAsrError::Kind::audioConversionFailed:
            logger_.info("Recovering from audio conversion error");
            break;
        case SlidingWindowAsrError::Kind::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            // A failed decoding may leave the decoder state half advanced, so it is replaced. A
            // buffer that failed to convert never reached the decoder, and that case keeps the
            // state.
            resetDecoderForRecovery();
            break;
        case SlidingWindowAsrError::Kind::invalidConfiguration:
            logger_.error("Configuration error cannot be recovered automatically");
            break;
        case SlidingWindowAsrError::Kind::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
        case SlidingWindowAsrError::Kind::modelsNotLoaded:
            logger_.error("Models not loaded - cannot recover automatically");
            break;
        case SlidingWindowAsrError::Kind::streamAlreadyExists:
            logger_.error("Stream already exists - cannot recover automatically");
            break;
        }
    } catch (...) {
        logger_.warning("Attempting error recovery for: " + ASRError::describe(std::current_exception()));
        resetDecoderForRecovery();
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    std::lock_guard lock(mutex_);
    if (!asrManager_) return;
    // Only the decoder's memory is lost; tokens, transcripts and window positions stay, so the
    // stream goes on from the next window.
    decoderState_ = makeDecoderState();
    logger_.info("Successfully reset decoder state during error recovery");
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    // Closing comes before the join: a task waiting in pop() would otherwise never end. The task
    // then drains the queue and decodes the tail, so the text read below is complete.
    input_->close();
    std::jthread task;
    {
        std::lock_guard lock(taskMutex_);
        task = std::move(recognizerTask_);
    }
    if (task.joinable()) task.join();
    std::exception_ptr failure;
    {
        std::lock_guard lock(taskMutex_);
        // The swap also clears the stored failure, so it is thrown once and a second finish() does
        // not repeat it.
        std::swap(failure, taskFailure_);
    }
    if (failure) {
        logger_.error("Recognition task failed: " + ASRError::describe(failure));
        std::rethrow_exception(failure);
    }
    std::lock_guard lock(mutex_);
    std::string text;
    // Rescoring changes words but not tokens, so with a vocabulary the text must come from the
    // transcripts. Otherwise all tokens are converted in one go, without the space that joined()
    // puts between windows. The transcripts also serve when there are no tokens or the manager is
    // gone.
    if (vocabularyBoostingConfigured() || accumulatedTokens_.empty() || !asrManager_)
        text = joined(confirmedTranscript_, volatileTranscript_);
    else
        text = asrManager_->convertTokensToText(accumulatedTokens_);
    logger_.info("Final transcription: " + std::to_string(characterCount(text)) + " characters");
    return text;
}

void SlidingWindowAsrManager::reset() {
    std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    startTime_ = std::chrono::system_clock::now();
    // The buffer and the positions below share one scale and must go back to zero together: a
    // centre left at 240000 would use the first 15 s of new audio only as context. Task, queue and
    // vocabulary are not touched.
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    decodedUntil_ = 0;
    if (asrManager_) decoderState_ = makeDecoderState();
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    logger_.info(std::string("SlidingWindowAsrManager reset for source: ") + toString(audioSource_));
}

void SlidingWindowAsrManager::cancel() {
    // The stop comes first: a task that woke to a closed input without it would take the cancel for a
    // finish and decode the tail, announcing a window after cancel.
    {
        std::lock_guard lock(taskMutex_);
        // Only asks the task to stop and does not wait for it. The handle stays, so a later
        // start(), finish() or the destructor can join the thread.
        if (recognizerTask_.joinable()) recognizerTask_.request_stop();
    }
    input_->close();
    std::shared_ptr<SlidingWindowUpdateStream> stream;
    {
        std::lock_guard lock(taskMutex_);
        stream = updates_.lock();
    }
    // Ends the listener's stream outside taskMutex_; the transcripts stay readable.
    if (stream) stream->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    // The stop goes first so that a running decoding gives up early; the lock below then waits for
    // that window before the manager is released. A window coming later finds no manager and
    // returns.
    cancel();
    std::lock_guard lock(mutex_);
    if (asrManager_) {
        asrManager_->cleanup();
        asrManager_.reset();
    }
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

std::int64_t SlidingWindowAsrManager::bufferStartIndex() const {
    // Stream position of the oldest sample still held; it grows as trimBuffer() drops audio.
    std::lock_guard lock(mutex_);
    return bufferStartIndex_;
}

std::int64_t SlidingWindowAsrManager::nextWindowCenterStart() const {
    // Moves by a chunk per full window, and by the shorter tail at the end of the stream.
    std::lock_guard lock(mutex_);
    return nextWindowCenterStart_;
}

std::int64_t SlidingWindowAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    // Stays below left context, chunk and right context together, 432000 samples at the standard
    // settings, because full windows are cut and trimmed under the same lock.
    return static_cast<std::int64_t>(sampleBuffer_.size());
}

std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    // Counts successfully decoded windows; failed and cancelled ones are left out. start() keeps
    // the count, reset() clears it.
    return processedChunks_;
}

std::int64_t SlidingWindowAsrManager::lastProcessedFrame() const {
    std::lock_guard lock(mutex_);
    // The stream frame of the latest token, or 0 while none has been found.
    return lastProcessedFrame_;
}

std::vector<std::int64_t> SlidingWindowAsrManager::accumulatedTokens() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it while later windows add tokens.
    return accumulatedTokens_;
}

} // namespace sonexa
