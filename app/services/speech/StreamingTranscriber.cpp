/*
 * Transcribes microphone and system audio while a recording runs, and completes the transcript
 * after it stops. Samples collect per channel until a chunk is due; the chunk runs on the worker
 * pool, and its outcome is posted back to this object's thread, where chunkDone() adds it to the
 * take it came from. Each recording has its own numbered take, which stays after the stop until
 * its last chunk is back, so an earlier recording can finish while a new one runs. The takes are
 * touched on this object's thread alone, which is why they need no lock.
 */
#include "app/services/speech/StreamingTranscriber.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QThread>

#include "app/model/AppSettings.h"
#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/TranscriptCleaning.h"
#include "app/services/speech/TranscriptionService.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

// The times of a line's pieces from the engine's words, whose texts joined give the line's text
// (white space around it aside); none where the engine gave no words or they do not give the text.
std::vector<TimedWord> pieceTimes(const std::string& text, const std::optional<std::vector<auralex::WordTiming>>& words,
                                  double offset) {
    if (!words || words->empty()) return {};
    QString joined;
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < words->size(); ++i) {
        const QString word = QString::fromStdString((*words)[i].word);
        joined += word;
        // Holds, for each UTF-16 unit of the joined text, the index of the word it came from, so
        // that a position in the text leads straight to a timing.
        owner.insert(owner.end(), std::size_t(word.size()), i);
    }
    const QString line = QString::fromStdString(text);
    qsizetype lead = 0;
    while (lead < joined.size() && joined.at(lead).isSpace()) ++lead;
    // The comparison covers just the line's length, so white space after the last word does no
    // harm. A joined text that is too short or differs gives no times rather than wrong ones.
    if (QStringView(joined).mid(lead, line.size()) != line) return {};
    std::vector<TimedWord> times;
    for (const auto& [from, to] : ChunkStitch::pieces(line)) {
        // The end of a piece is exclusive, hence the minus one below. For the words " Hello" and "
        // world." lead is 1; a piece from 6 to 12 looks up units 7 and 12, which both belong to
        // the second word.
        const auralex::WordTiming& first = (*words)[owner[std::size_t(lead + from)]];
        const auralex::WordTiming& last = (*words)[owner[std::size_t(lead + to - 1)]];
        times.push_back({double(first.start) + offset, double(last.end) + offset});
    }
    return times;
}

float rootMeanSquare(const std::vector<float>& samples) {
    // Without this, an empty chunk would divide zero by zero.
    if (samples.empty()) return 0;
    float sum = 0;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / float(samples.size()));
}

} // namespace

// The closures keep references to both services and a pointer to the pool, so these have to
// outlive every run that uses the backend.
StreamingTranscriber::Backend StreamingTranscriber::servicesBackend(TranscriptionService& transcription,
                                                                    DiarizationService& diarization,
                                                                    QThreadPool& workers) {
    Backend backend;
    backend.transcribe = [&transcription](const std::vector<float>& samples, const auralex::DecodingOptions& options)
        -> std::optional<std::vector<auralex::TranscriptionResult>> {
        // A chunk every few seconds must not start an install each time one failed.
        transcription.ensureLoaded({}, ModelInstallGate::Attempt::whenDue);
        // The local shared pointer keeps the engine alive for the whole call, even if the service
        // lets go of it meanwhile.
        const std::shared_ptr<SpeechEngine> engine = transcription.pipeline();
        // An empty result means that no model is loaded. It is logged as a chunk without a
        // transcript but, unlike an exception, sets no error for the screen.
        if (!engine) return std::nullopt;
        return engine->transcribeSamples(samples, options);
    };
    backend.embed = [&diarization](const std::vector<float>& samples) { return diarization.extractEmbedding(samples); };
    backend.workers = &workers;
    return backend;
}

StreamingTranscriber::StreamingTranscriber(std::optional<std::string> language, Backend backend, QObject* parent)
    : QObject(parent),
      language_(language && !language->empty() ? language : std::nullopt),
      backend_(std::move(backend)), ui_(this) {
    // Checked here because emitChunk() dereferences the pointer without asking.
    if (!backend_.workers) throw std::invalid_argument("StreamingTranscriber: Backend.workers is null");
}

// Outcomes of runs still on the pool carry this pointer, and after this call they are no longer
// delivered.
StreamingTranscriber::~StreamingTranscriber() { ui_.invalidate(); }

void StreamingTranscriber::setLastError(std::string error) {
    if (lastError_ == error) return;
    lastError_ = std::move(error);
    emit lastErrorChanged();
}

StreamingTranscriber::Take::Take(std::uint64_t number) : recording(number) {
    mic.label = "You";
    mic.source = AudioSource::microphone;
    system.label = "Speaker";
    system.source = AudioSource::system;
    micClusterer->reset("You");
}

StreamingTranscriber::Take* StreamingTranscriber::take(std::uint64_t recording) {
    const auto found = takes_.find(recording);
    return found == takes_.end() ? nullptr : &found->second;
}

const StreamingTranscriber::Take* StreamingTranscriber::take(std::uint64_t recording) const {
    const auto found = takes_.find(recording);
    return found == takes_.end() ? nullptr : &found->second;
}

// False for the recording still running and also for a finished one, whose take has been erased.
bool StreamingTranscriber::isFlushing(std::uint64_t recording) const {
    const Take* found = take(recording);
    return found && found->stopped;
}

std::vector<TranscriptSegment> StreamingTranscriber::segmentsOf(std::uint64_t recording) const {
    const Take* found = take(recording);
    return found ? found->heard : std::vector<TranscriptSegment>{};
}

LiveTranscript StreamingTranscriber::liveTranscriptOf(std::uint64_t recording) const {
    const Take* found = take(recording);
    return found ? LiveTranscript{found->stitched.segments(), found->coverage} : LiveTranscript{};
}

// The reference points into the latest take, or to a shared empty list once that take is erased,
// so callers should not keep it across events.
const std::vector<TranscriptSegment>& StreamingTranscriber::partialSegments() const {
    static const std::vector<TranscriptSegment> none;
    const Take* latest = take(generation_);
    return latest ? latest->heard : none;
}

void StreamingTranscriber::startStreaming() {
    // A start without a stop ends the running recording first, so that it still flushes.
    stopStreaming();
    setLastError({});
    // The recording before keeps flushing on its own: its chunks come back to its own take.
    ++generation_;
    takes_.try_emplace(generation_, generation_);
    collected_ = {};
    setRunning(true);
    emit partialSegmentsChanged();
}

void StreamingTranscriber::appendSamples(std::span<const float> samples, AudioSource source) {
    if (!isRunning_) return;
    Take* running = take(generation_);
    if (!running) return;
    Channel& target = running->channel(source);
    target.buffer.insert(target.buffer.end(), samples.begin(), samples.end());
    target.totalSamples += std::int64_t(samples.size());
    // Both channels are checked whichever one got samples: one held back by a running chunk may
    // have become due in the meantime.
    emitChunkIfDue(*running, running->mic);
    emitChunkIfDue(*running, running->system);
}

void StreamingTranscriber::emitChunkIfDue(Take& take, Channel& c) {
    // One chunk per channel runs at a time. Samples that arrive meanwhile stay in the buffer, so
    // the next chunk is longer rather than queued, and it starts with the next append after the
    // running one is back.
    if (c.totalSamples - c.lastEmitSamples < chunkSamples || c.transcribing) return;
    const double startSeconds = double(c.lastEmitSamples) / double(sampleRate);
    std::vector<float> chunk = c.buffer;
    if (c.buffer.size() > std::size_t(overlapSamples))
        c.buffer.erase(c.buffer.begin(), c.buffer.end() - overlapSamples);
    // From here on lastEmitSamples is again the position of the buffer's first sample in the
    // recording. With a chunk length of 10 and an overlap of 2, the first chunk covers 0 to 10 and
    // this becomes 8; the next is due at 18 and covers 8 to 18.
    c.lastEmitSamples = c.totalSamples - overlapSamples;
    // Kept apart from lastEmitSamples, which lies an overlap earlier: it tells at the stop whether
    // any sample has not been in a chunk yet.
    c.coveredSamples = c.totalSamples;
    emitChunk(take, c, std::move(chunk), startSeconds);
}

void StreamingTranscriber::emitChunk(Take& take, Channel& c, std::vector<float> chunk, double startSeconds) {
    c.transcribing = true;
    const auralex::DecodingOptions options = TranscriptionService::decodingOptions(language_);
    // The shared pointer keeps the clusterer alive if the take goes away first. As a channel has
    // one chunk in flight, no two runs use the same clusterer at once.
    const std::shared_ptr<LiveSpeakerClusterer> clusterer =
        c.source == AudioSource::microphone ? take.micClusterer : take.systemClusterer;
    // The work holds only what it needs and the poster: a transcriber gone meanwhile gets nothing.
    // The chunks run at their pool's own priority: the live transcript keeps pace with the recording.
    const double endSeconds = startSeconds + double(chunk.size()) / double(sampleRate);
    UiThread::start(*backend_.workers, [backend = backend_, post = ui_.poster(), clusterer, options,
                                        chunk = std::move(chunk), recording = take.recording, source = c.source,
                                        label = c.label, startSeconds, endSeconds, this] {
        std::optional<ChunkOutcome> outcome;
        std::optional<std::string> failure;
        try {
            // Declared inside the try block, so it is gone before the captured chunk that its
            // thread reads by reference.
            std::future<std::optional<std::vector<float>>> embedding;
            // The voice is taken beside the words, on a thread of this run's own that the future
            // joins before the run ends (on every road below).
            if (backend.embed && rootMeanSquare(chunk) > embeddingLevel)
                embedding = std::async(std::launch::async, [&] { return backend.embed(chunk); });
            std::optional<std::vector<auralex::TranscriptionResult>> results;
            try {
                results = backend.transcribe(chunk, options);
            } catch (...) {
                if (embedding.valid()) embedding.wait();
                throw;
            }
            if (results) {
                std::optional<std::vector<float>> voice = embedding.valid() ? embedding.get() : std::nullopt;
                // The channel's own label stands in where the chunk was too quiet for a voice or
                // none was found.
                outcome = ChunkOutcome{std::move(*results), voice ? clusterer->assignEmbedding(*voice) : label};
            } else if (embedding.valid()) {
                embedding.wait();
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // The lambda's this is used only within the posted work, on the object's own thread. Using
        // it directly in the pool's run could reach a destroyed object.
        post([this, recording, source, outcome = std::move(outcome), failure, startSeconds, endSeconds]() mutable {
            // Only the recording started last speaks on screen; an earlier one's trouble is in the log.
            if (failure && recording == generation_) setLastError("Live-Transkription: " + *failure);
            chunkDone(recording, source, std::move(outcome), startSeconds, endSeconds,
                      failure.value_or("no speech model loaded"));
        });
    }, UiThread::Priority::poolsOwn);
}

void StreamingTranscriber::chunkDone(std::uint64_t recording, AudioSource source, std::optional<ChunkOutcome> outcome,
                                     double startSeconds, double endSeconds, const std::string& failure) {
    Take* owner = take(recording);
    // Without its take there is nothing left to add the outcome to.
    if (!owner) return;
    if (outcome) {
        // Coverage counts a chunk that was transcribed even if it held no words; only a failed one
        // leaves a gap.
        owner->coverage.add(source, startSeconds, endSeconds);
    } else {
        // Not lost: the processing transcribes what no chunk covered from the recorded file.
        platform::Log::parlora("Live chunk of recording " + std::to_string(recording) + " ("
                                   + std::string(toString(source)) + " "
                                   + TranscriptCoverage::Stretch{startSeconds, endSeconds}.text()
                                   + ") left no transcript: " + failure,
                               platform::LogLevel::error);
    }
    if (outcome && applyChunkResults(*owner, outcome->results, outcome->label, source, startSeconds, endSeconds)
        && recording == generation_)
        emit partialSegmentsChanged();
    Channel& c = owner->channel(source);
    // Cleared before the flush, because flushChannel() may start the tail and set it again.
    // finishFlushIfDone() then sees the tail running and leaves the take in place; otherwise it
    // may erase it, so owner and c must not be used after that call.
    c.transcribing = false;
    if (c.flushPending) flushChannel(*owner, c);
    finishFlushIfDone(*owner);
}

bool StreamingTranscriber::applyChunkResults(Take& take, const std::vector<auralex::TranscriptionResult>& results,
                                             const std::string& label, AudioSource source, double startSeconds,
                                             double endSeconds) {
    bool changed = false;
    HeardChunk chunk{source, startSeconds, endSeconds, {}};
    for (const auralex::TranscriptionResult& result : results) {
        for (const auralex::TranscriptionSegment& piece : result.segments()) {
            std::string text = TranscriptCleaning::trimmed(piece.text);
            if (text.empty() || TranscriptCleaning::liveNoiseMarkers().contains(TranscriptCleaning::lowercased(text)))
                continue;
            // Counts UTF-16 units, not bytes: a lone "ä" takes two bytes in UTF-8 but is one unit
            // here, and is dropped like any single letter.
            if (QString::fromStdString(text).size() <= 1) continue;
            TranscriptSegment segment;
            segment.id = Uuid::random();
            // Needs the text, so it has to come before the move in the next statement.
            segment.speakerLabel = TranscriptCleaning::isSoundMarker(text) ? "Audio" : label;
            segment.text = std::move(text);
            // The engine counts from the chunk's first sample; adding the chunk's start gives the
            // time in the recording.
            segment.startTime = double(piece.start) + startSeconds;
            segment.endTime = double(piece.end) + startSeconds;
            segment.source = source;
            // What is stored was heard within the chunk, whatever the engine's times say.
            HeardLine line{segment, pieceTimes(segment.text, piece.words, startSeconds)};
            line.segment.startTime = std::clamp(line.segment.startTime, startSeconds, endSeconds);
            // The start is clamped first, so it is a valid lower bound here and the end cannot
            // fall before it. In a chunk from 8 to 18 s, a line from 17.5 to 18.4 s ends at 18 s.
            line.segment.endTime = std::clamp(line.segment.endTime, line.segment.startTime, endSeconds);
            chunk.lines.push_back(std::move(line));
            // The list for the screen gets the times as the engine gave them and is not stitched,
            // so words in an overlap can appear there twice. The stitched transcript gets the
            // clamped copy.
            TranscriptCleaning::insertByStartTime(take.heard, std::move(segment));
            changed = true;
        }
    }
    // Also a chunk that heard nothing: the next one of its track then has nothing to be stitched to.
    take.stitched.add(std::move(chunk));
    return changed;
}

void StreamingTranscriber::stopStreaming() {
    if (!isRunning_) return;
    setRunning(false);
    Take* running = take(generation_);
    if (!running) return;
    running->stopped = true;
    setFlushing(true);
    for (Channel* c : {&running->mic, &running->system}) {
        // Where a chunk is still running, the mark stays set and chunkDone() starts the tail when
        // that chunk returns.
        if (c->totalSamples > c->coveredSamples) c->flushPending = true;
        if (c->flushPending && !c->transcribing) flushChannel(*running, *c);
    }
    // With nothing left to transcribe, the recording finishes within this very call:
    // recordingFlushed is emitted before stopStreaming() returns, and the pointer to the take is
    // no longer valid.
    finishFlushIfDone(*running);
}

void StreamingTranscriber::flushChannel(Take& take, Channel& c) {
    c.flushPending = false;
    // Compares with coveredSamples because the buffer still holds the overlap. With chunks of 10
    // and an overlap of 2, a stop at 23 after the chunk from 8 to 18 sends 16 to 23, while a stop
    // at 18 sends nothing.
    if (c.totalSamples <= c.coveredSamples) return;
    // The tail: everything after the last chunk, with the overlap before it for context.
    const double startSeconds = double(c.lastEmitSamples) / double(sampleRate);
    std::vector<float> chunk = std::move(c.buffer);
    c.buffer.clear();
    c.coveredSamples = c.totalSamples;
    emitChunk(take, c, std::move(chunk), startSeconds);
}

void StreamingTranscriber::finishFlushIfDone(Take& take) {
    if (!take.stopped || take.mic.transcribing || take.system.transcribing || take.mic.flushPending
        || take.system.flushPending)
        return;
    // Copied first, since the erase below destroys the take that the parameter refers to.
    const std::uint64_t recording = take.recording;
    // Stored before the signals go out, so that a slot connected to recordingFlushed finds the
    // result. The next start clears it, and another recording that finishes replaces it.
    collected_ = LiveTranscript{take.stitched.segments(), std::move(take.coverage)};
    takes_.erase(recording);
    // Stays true while another stopped recording still waits for its chunks.
    setFlushing(std::any_of(takes_.begin(), takes_.end(), [](const auto& entry) { return entry.second.stopped; }));
    if (recording == generation_) emit partialSegmentsChanged();
    emit recordingFlushed(recording);
}

bool StreamingTranscriber::waitUntilFlushed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (isFlushing_) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The outcomes arrive as events on this thread, so sleeping alone would never see the
        // flush end. Other slots can run in here too, even one that starts a new recording.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (isFlushing_) QThread::msleep(1);
    }
    return true;
}

void StreamingTranscriber::setRunning(bool running) {
    if (isRunning_ == running) return;
    isRunning_ = running;
    emit isRunningChanged();
}

void StreamingTranscriber::setFlushing(bool flushing) {
    if (isFlushing_ == flushing) return;
    isFlushing_ = flushing;
    emit isFlushingChanged();
}

} // namespace parlora
