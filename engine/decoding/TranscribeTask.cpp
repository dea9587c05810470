/*
 * Turns a buffer of audio samples into a transcription, window by window. run prepares the decoder
 * inputs once, works out the clips and calls runWindow until each clip is used up. runWindow takes
 * one window through padding, mel features, encoder, decoder and segment seeking, appends the
 * outcome to the RunState and moves the seek position on. The decoder inputs are shared by all
 * windows, so they must be reset after each one. Progress reports go through a separately owned
 * relay state, because they may arrive after the task is gone.
 */
#include "engine/decoding/TranscribeTask.h"
#include "engine/support/Signposter.h"

#include "engine/core/Constants.h"
#include "engine/core/WhisperError.h"
#include "engine/decoding/AbsoluteTime.h"
#include "engine/decoding/SeekClips.h"
#include "engine/support/Logging.h"
#include "platform/dispatch/Cancellation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace auralex {

namespace {

using Clock = std::chrono::steady_clock;
using vantor::Logging;

// Converts between seconds and sample offsets throughout: 30 s are 480000 samples.
constexpr int64_t sampleRate = 16000;

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::vector<std::string> tokenTexts(const WhisperTokenizer& tokenizer, const std::vector<int64_t>& tokens) {
    std::vector<std::string> texts;
    // An id without a text becomes an empty string, so the list stays aligned with the tokens.
    for (int64_t token : tokens) texts.push_back(tokenizer.convertIdToToken(token).value_or(""));
    return texts;
}

// The last timestamp token of a window decides where its segments end, and a model may place it
// past the audio it was given (a 5 s chunk ending at 30 s). Times stay inside the audio, and no
// start passes its end, before any writer, service or screen sees them.
void keepInsideAudio(std::vector<TranscriptionSegment>& segments, float audioEnd) {
    for (auto& segment : segments) {
        // The end is cut first because the start is then held against the cut end. With audio
        // ending at 5 s, a segment from 2 to 30 becomes 2 to 5, and one from 28 to 30 becomes 5 to
        // 5.
        segment.end = std::min(segment.end, audioEnd);
        segment.start = std::min(segment.start, segment.end);
        if (!segment.words) continue;
        for (auto& word : *segment.words) {
            word.end = std::min(word.end, audioEnd);
            word.start = std::min(word.start, word.end);
        }
    }
}

} // namespace

// What the progress relay reads; shared with relays that may outlive the task.
struct TranscribeTask::RelayState {
    // Atomic because reports may be relayed on another thread while the task finishes windows or
    // is destroyed.
    std::atomic<bool> alive{true};
    std::atomic<double> finishedWindows{0};
};

// A null progress is replaced by a fresh one and an empty padOrTrim by padOrTrimAudio, so the
// other methods use both without checking. The tokenizer may be null here; run refuses to start
// without it.
TranscribeTask::TranscribeTask(TranscriptionTimings timings, std::shared_ptr<vantor::Progress> progress, WindowPadding padOrTrim,
                               std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                               std::shared_ptr<const WhisperTokenizer> tokenizer)
    : timings(timings),
      progress(progress ? std::move(progress) : std::make_shared<vantor::Progress>()),
      audioEncoder(std::move(audioEncoder)),
      featureExtractor(std::move(featureExtractor)),
      segmentSeeker(std::move(segmentSeeker)),
      textDecoder(std::move(textDecoder)),
      tokenizer(std::move(tokenizer)),
      padOrTrim_(padOrTrim ? std::move(padOrTrim) : WindowPadding(&TranscribeTask::padOrTrimAudio)),
      relayState_(std::make_shared<RelayState>()) {}

// Relays hold their own reference to this state, so a late report finds the flag cleared and skips
// the callback.
TranscribeTask::~TranscribeTask() { relayState_->alive = false; }

std::shared_ptr<platform::MLMultiArray> TranscribeTask::padOrTrimAudio(const std::vector<float>& samples, int64_t start,
                                                                       int64_t length) {
    // An empty buffer fails here for every start. The null result makes runWindow throw.
    if (start < 0 || start >= static_cast<int64_t>(samples.size()) || length < 0) {
        Logging::error({"startIndex is outside the buffer size"});
        return nullptr;
    }
    auto padded = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{length}, platform::MLMultiArrayDataType::float32);
    // Near the end of the audio fewer samples remain than the window holds: 100000 samples read
    // from 80000 copy 20000, whatever the length above that.
    const int64_t copied = std::min<int64_t>(length, static_cast<int64_t>(samples.size()) - start);
    std::copy_n(samples.begin() + start, copied, padded->data<float>());
    return padded;
}

// Does nothing by default. runWindow calls it before the features are computed, so a change made
// to the padded array reaches the model.
void TranscribeTask::preprocessWindow(const std::shared_ptr<platform::MLMultiArray>&, int64_t, int64_t) {}

// Hands the segments back unchanged by default. runWindow clamps the times after this step, so
// times altered here are still held inside the audio.
std::vector<TranscriptionSegment> TranscribeTask::postprocessWindowSegments(int64_t, int64_t,
                                                                            std::vector<TranscriptionSegment> segments) {
    return segments;
}

// Builds the text from the collected tokens rather than from the segments' own texts. Ids from
// specialTokenBegin up are dropped before decoding, while the segments keep their full token
// lists.
TranscriptionResult TranscribeTask::makeTranscriptionResult(const std::vector<int64_t>& allTokens,
                                                            const std::vector<TranscriptionSegment>& allSegments,
                                                            const std::optional<std::string>& detectedLanguage,
                                                            const TranscriptionTimings& timings) {
    const int64_t specialBegin = tokenizer->specialTokens().specialTokenBegin;
    std::vector<int64_t> textTokens;
    std::copy_if(allTokens.begin(), allTokens.end(), std::back_inserter(textTokens),
                 [specialBegin](int64_t token) { return token < specialBegin; });
    std::string text = tokenizer->decode(textTokens);
    const auto first = text.find_first_not_of(" \t");
    // Text made only of blanks must be caught first, since substr throws when its start is npos.
    // Only spaces and tabs are trimmed; line breaks stay.
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    return TranscriptionResult(text, allSegments, detectedLanguage.value_or(std::string(Constants::fallbackLanguageCode)), timings,
                               std::nullopt);
}

// Copies the window count to where relays can read it without touching the task. It has to follow
// each increment, or reports would carry an outdated window id.
void TranscribeTask::publishCounters() { relayState_->finishedWindows = timings.totalDecodingWindows; }

// Throws when the tokenizer is missing, a window stage returns nothing or the stop token is
// triggered. The state keeps a plain pointer to audioArray, so the samples must stay unchanged
// until this returns.
TranscriptionResult TranscribeTask::run(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& options,
                                        const DecodingProgressCallback& callback, std::stop_token stop) {
    if (!tokenizer) throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    const ScopedSignpostInterval interval(transcribeTaskSignposter(), "TranscribeAudio");
    // An earlier start already set in the timings is kept, so the full pipeline time then includes
    // the work done before this call.
    timings.pipelineStart = std::min(timings.pipelineStart, absoluteTimeNow());
    const double pipelineStartAbsolute = absoluteTimeNow();
    Logging::debug({"Starting pipeline at:", pipelineStartAbsolute});

    RunState state;
    state.givenOptions = options;
    state.options = options.value_or(DecodingOptions());
    // The log level decides this, whatever the caller's options said.
    state.options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    state.samples = &audioArray;
    // A limit of zero would hold the seek in place, and the forced advance in runWindow would then
    // skip a whole window instead of honouring the limit.
    if (state.options.maxWindowSeek && *state.options.maxWindowSeek <= 0) {
        throw WhisperError(WhisperError::Kind::transcriptionFailed,
                           "maxWindowSeek must be positive, got " + std::to_string(*state.options.maxWindowSeek));
    }
    const double clipStartSeconds = options && !options->clipTimestamps.empty() ? options->clipTimestamps.front() : 0.0;
    // Only the first clip timestamp is subtracted: 960000 samples with a first clip at 10 s count
    // as 50 s.
    timings.inputAudioSeconds = static_cast<double>(audioArray.size()) / sampleRate - clipStartSeconds;

    auto t0 = Clock::now();
    state.inputs = textDecoder->prepareDecoderInputs({tokenizer->specialTokens().startOfTranscriptToken});
    timings.decodingInit = secondsSince(t0);
    Logging::debug({"Decoder init time:", timings.decodingInit});

    t0 = Clock::now();
    if (state.options.usePrefillPrompt) state.inputs = textDecoder->prefillDecoderInputs(state.inputs, state.options, stop);
    // Read after the prefill, because this is the cache length that every window is reset to.
    state.prefilledCacheSize = static_cast<int64_t>(state.inputs->cacheLength()->value(int64_t{0}));
    timings.prefill = secondsSince(t0);
    Logging::debug({"Prefill time:", timings.prefill});
    if (state.options.verbose) Logging::debug({"Prefill prompt:", tokenTexts(*tokenizer, state.inputs->initialPrompt())});

    // Clips are kept inside the samples; an empty or reversed clip has no window.
    const auto sampleCount = static_cast<int64_t>(audioArray.size());
    std::vector<std::pair<int64_t, int64_t>> clips = prepareSeekClips(state.options, sampleCount);
    for (auto& [start, end] : clips) {
        start = std::clamp<int64_t>(start, 0, sampleCount);
        // The start is clamped first, which gives std::clamp the ordered bounds it requires. With
        // 1000000 samples, (900000, 1200000) becomes (900000, 1000000), and (1200000, 1300000)
        // becomes an empty clip at 1000000.
        end = std::clamp<int64_t>(end, start, sampleCount);
    }
    if (state.options.verbose) {
        std::string text = "Decoding seek clips: [";
        for (std::size_t i = 0; i < clips.size(); ++i) {
            text += (i ? ", (" : "(") + std::to_string(clips[i].first) + ", " + std::to_string(clips[i].second) + ")";
        }
        Logging::debug({text + "]"});
    }
    // Progress is counted in samples over all clips, not in windows.
    progress->totalUnitCount = 0;
    for (const auto& [start, end] : clips) progress->totalUnitCount += end - start;

    const auto loopStart = Clock::now();
    const float clipSamples = state.options.windowClipTime * static_cast<float>(sampleRate);
    // Values that are not finite, not positive or too large give no padding, since converting an
    // out-of-range float to an integer is undefined. A clip time of 1 s gives 16000 samples.
    const int64_t windowPadding = std::isfinite(clipSamples) && clipSamples > 0 && clipSamples < 9.0e18f ? static_cast<int64_t>(clipSamples) : 0;
    const int64_t windowLength = featureExtractor->windowSampleCount().value_or(Constants::fallbackWindowSampleCount);
    for (const auto& [clipStart, clipEnd] : clips) {
        // Taken once per clip, so that each window can set an absolute position instead of adding
        // to the last one.
        const int64_t previousProgress = progress->completedUnitCount;
        int64_t seek = clipStart;
        // A tail no longer than the padding is left undecoded: with a clip end of 496000 and a
        // padding of 16000, a seek of 480000 ends the loop. runWindow advances seek through its
        // reference on every normal return.
        while (seek < clipEnd - windowPadding) {
            runWindow(state, seek, clipEnd, windowLength, clipStart, previousProgress, callback, stop);
        }
    }

    // Reports still queued would reach a task that no longer relays them, so the last window's
    // progress could vanish; deliver them before the result does.
    textDecoder->waitForProgressReports();
    // Skipped tails and windows without segments leave the count short, so it is set to the total
    // here.
    progress->completedUnitCount = progress->totalUnitCount;
    timings.decodingLoop = secondsSince(loopStart);
    timings.fullPipeline = absoluteTimeNow() - timings.pipelineStart;
    return makeTranscriptionResult(state.allTokens, state.allSegments, state.detectedLanguage, timings);
}

void TranscribeTask::runWindow(RunState& state, int64_t& seek, int64_t clipEnd, int64_t windowLength, int64_t clipStart,
                               int64_t previousProgress, const DecodingProgressCallback& callback, std::stop_token stop) {
    const auto& samples = *state.samples;
    // The part of the window that the clip really covers, while the model input keeps
    // windowLength. With a seek at 480000 and a clip end at 560000 this is 80000 samples, or 5 s.
    const int64_t windowSize = std::min({windowLength, static_cast<int64_t>(samples.size()) - seek, clipEnd - seek});
    const float seekSeconds = static_cast<float>(seek) / sampleRate;
    const float endSeconds = static_cast<float>(seek + windowSize) / sampleRate;
    if (state.options.verbose) {
        Logging::debug({"Decoding Seek:", seek, "(" + format("%.2f", seekSeconds) + "s)"});
        Logging::debug({"Decoding Window Size:", windowSize, "(" + format("%.2f", endSeconds - seekSeconds) + "s)"});
    }

    auto t = Clock::now();
    const auto padded = padOrTrim_(samples, seek, windowLength);
    if (!padded) throw WhisperError(WhisperError::Kind::transcriptionFailed, "Audio samples are nil");
    preprocessWindow(padded, seek, windowSize);
    timings.audioProcessing += secondsSince(t);
    timings.totalAudioProcessingRuns += 1;
    // Checked between the stages, so that a stop request takes effect before the next costly one.
    // It leaves by exception, and the window then adds nothing to the results.
    platform::throwIfCancelled(stop);

    t = Clock::now();
    const auto mel = featureExtractor->logMelSpectrogram(std::make_shared<MultiArrayOutput>(padded), stop);
    if (!mel) throw WhisperError(WhisperError::Kind::transcriptionFailed, "Mel output is nil");
    timings.logmels += secondsSince(t);
    timings.totalLogmelRuns += 1;
    platform::throwIfCancelled(stop);

    t = Clock::now();
    const auto encoded = audioEncoder->encodeFeatures(mel, stop);
    if (!encoded) throw WhisperError(WhisperError::Kind::transcriptionFailed, "Encoder output is nil");
    timings.encoding += secondsSince(t);
    timings.totalEncodingRuns += 1;
    if (state.options.verbose) Logging::info({"Decoding " + format("%.2f", seekSeconds) + "s - " + format("%.2f", endSeconds) + "s"});

    // Captures the shared state and the callback by value and never this, so it may outlive the
    // task. An absent answer does not ask the decoder to stop. The window id is replaced by the
    // number of finished windows, so it starts at 0.
    DecodingProgressCallback relay = [relayState = relayState_, callback](const TranscriptionProgress& report) -> std::optional<bool> {
        if (!relayState->alive || !callback) return std::nullopt;
        TranscriptionProgress copy = report;
        copy.windowId = static_cast<int64_t>(relayState->finishedWindows.load());
        return callback(copy);
    };
    platform::throwIfCancelled(stop);
    const DecodingResult result = decodeWithFallback(state, encoded, relay, stop);

    const auto windowingStart = Clock::now();
    const SpecialTokens special = tokenizer->specialTokens();
    auto [seekerSeek, segments] = segmentSeeker->findSeekPointAndSegments(
        result, state.options, static_cast<int64_t>(state.allSegments.size()), seek, windowSize, sampleRate,
        special.timeTokenBegin, special.specialTokenBegin, *tokenizer);
    // The seeker may not move the position backwards.
    int64_t nextSeek = std::max(seek, seekerSeek);

    // Needs alignment weights from this decode; without them the seeker's segments and seek
    // position stand.
    if (state.options.wordTimestamps && result.cache && result.cache->alignmentWeights) {
        const auto wordsStart = Clock::now();
        const float lastSpeech = static_cast<float>(static_cast<double>(seek) / sampleRate);
        segments = segmentSeeker->addWordTimestamps(segments.value_or(std::vector<TranscriptionSegment>{}),
                                                    *result.cache->alignmentWeights, *tokenizer, seek, windowSize,
                                                    Constants::leadingPunctuation, Constants::trailingPunctuation, lastSpeech,
                                                    state.options, timings);
        timings.decodingWordTimestamps += secondsSince(wordsStart);
        timings.totalTimestampAlignmentRuns += 1;
        // The negated comparison also removes segments whose times are NaN, not just empty or
        // reversed ones.
        std::erase_if(*segments, [](const TranscriptionSegment& segment) { return !(segment.end > segment.start); });
        if (!segments->empty()) {
            // The aligned end of the last segment can push the seek further but not pull it back:
            // an end of 12.5 s is sample 200000.
            nextSeek = std::max(nextSeek, static_cast<int64_t>(std::llround(static_cast<double>(segments->back().end) * sampleRate)));
        }
        if (state.options.verbose) {
            Logging::debug({"Word timestamps:"});
            for (const auto& segment : *segments) {
                for (const auto& word : segment.words.value_or(std::vector<WordTiming>{})) {
                    Logging::debug({"[" + format("%.3g", word.start) + " -> " + format("%.3g", word.end) + "] prob:",
                                    vantor::LogItem(word.probability).text() + ", word: " + word.word});
                }
            }
        }
    }
    // Applied after both proposals so that the limit wins: from 160000 with a limit of 80000, a
    // proposed 480000 becomes 240000.
    if (state.options.maxWindowSeek) nextSeek = std::min(nextSeek, seek + *state.options.maxWindowSeek);
    // Every window moves the seek on: a seeker that stays put (its last timestamp was the zero
    // timestamp) would otherwise decode the same window again without end.
    if (nextSeek <= seek) nextSeek = seek + std::max<int64_t>(windowSize, 1);

    // Without segments the window count and the progress stay as they are; the next window that
    // has some catches the progress up, because it is computed from the seek position.
    if (segments) {
        auto kept = postprocessWindowSegments(seek, windowSize, std::move(*segments));
        // The bound is the end of the clip, which run has already kept within the samples, not the
        // end of this window.
        keepInsideAudio(kept, static_cast<float>(static_cast<double>(clipEnd) / sampleRate));
        if (state.options.verbose) {
            Logging::debug({"Segments for window:"});
            for (const auto& segment : kept) {
                Logging::debug({"[" + format("%.2f", segment.start) + " --> " + format("%.2f", segment.end) + "] " + segment.text});
            }
        }
        // The callback sees the segments after clamping, before they join the overall result.
        if (segmentDiscoveryCallback) segmentDiscoveryCallback(kept);
        for (const auto& segment : kept) state.allTokens.insert(state.allTokens.end(), segment.tokens.begin(), segment.tokens.end());
        state.allSegments.insert(state.allSegments.end(), kept.begin(), kept.end());
        timings.decodingWindowing += secondsSince(windowingStart);
        timings.totalDecodingWindows += 1;
        publishCounters();
        // Capping at the clip end stops a seek beyond it from counting samples of the next clip.
        // For a clip from 160000 to 800000, a next seek of 640000 adds 480000 and one of 960000
        // adds the full 640000.
        progress->completedUnitCount = previousProgress + std::min(clipEnd, nextSeek) - clipStart;
    }
    // A window skipped as silence starts the next one from the prefilled state too.
    state.inputs->reset(state.prefilledCacheSize, state.maxTokenContext());
    // Written last, because the times and progress above are based on this window's own start.
    seek = nextSeek;
}

} // namespace auralex
