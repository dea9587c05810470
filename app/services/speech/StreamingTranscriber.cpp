#include "app/services/speech/StreamingTranscriber.h"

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

float rootMeanSquare(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    float sum = 0;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / float(samples.size()));
}

} // namespace

StreamingTranscriber::Backend StreamingTranscriber::servicesBackend(TranscriptionService& transcription,
                                                                    DiarizationService& diarization,
                                                                    QThreadPool& workers) {
    Backend backend;
    backend.transcribe = [&transcription](const std::vector<float>& samples, const auralex::DecodingOptions& options)
        -> std::optional<std::vector<auralex::TranscriptionResult>> {
        // A chunk every few seconds must not start an install each time one failed.
        transcription.ensureLoaded({}, ModelInstallGate::Attempt::whenDue);
        const std::shared_ptr<SpeechEngine> engine = transcription.pipeline();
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
    if (!backend_.workers) throw std::invalid_argument("StreamingTranscriber: Backend.workers is null");
    mic_.label = "You";
    mic_.source = AudioSource::microphone;
    system_.label = "Speaker";
    system_.source = AudioSource::system;
}

StreamingTranscriber::~StreamingTranscriber() { ui_.invalidate(); }

void StreamingTranscriber::setLastError(std::string error) {
    if (lastError_ == error) return;
    lastError_ = std::move(error);
    emit lastErrorChanged();
}

void StreamingTranscriber::startStreaming() {
    setLastError({});
    ++generation_; // chunks of an earlier recording are dropped when they come back
    partialSegments_.clear();
    collectedSegments_.clear();
    for (Channel* c : {&mic_, &system_}) {
        Channel fresh;
        fresh.label = c->label;
        fresh.source = c->source;
        *c = std::move(fresh);
    }
    micClusterer_->reset("You");
    systemClusterer_->reset(std::nullopt);
    setFlushing(false);
    setRunning(true);
    emit partialSegmentsChanged();
}

void StreamingTranscriber::appendSamples(std::span<const float> samples, AudioSource source) {
    if (!isRunning_) return;
    Channel& target = channel(source);
    target.buffer.insert(target.buffer.end(), samples.begin(), samples.end());
    target.totalSamples += std::int64_t(samples.size());
    emitChunkIfDue(mic_);
    emitChunkIfDue(system_);
}

void StreamingTranscriber::emitChunkIfDue(Channel& c) {
    if (c.totalSamples - c.lastEmitSamples < chunkSamples || c.transcribing) return;
    const double startSeconds = double(c.lastEmitSamples) / double(sampleRate);
    std::vector<float> chunk = c.buffer;
    if (c.buffer.size() > std::size_t(overlapSamples))
        c.buffer.erase(c.buffer.begin(), c.buffer.end() - overlapSamples);
    c.lastEmitSamples = c.totalSamples - overlapSamples;
    c.coveredSamples = c.totalSamples;
    emitChunk(c, std::move(chunk), startSeconds);
}

void StreamingTranscriber::emitChunk(Channel& c, std::vector<float> chunk, double startSeconds) {
    c.transcribing = true;
    const auralex::DecodingOptions options = TranscriptionService::decodingOptions(language_);
    const std::shared_ptr<LiveSpeakerClusterer> clusterer =
        c.source == AudioSource::microphone ? micClusterer_ : systemClusterer_;
    // The work holds only what it needs and the poster: a transcriber gone meanwhile gets nothing.
    // The chunks run at their pool's own priority: the live transcript keeps pace with the recording.
    UiThread::start(*backend_.workers, [backend = backend_, post = ui_.poster(), clusterer, options,
                                        chunk = std::move(chunk), generation = generation_, source = c.source,
                                        label = c.label, startSeconds, this] {
        std::optional<ChunkOutcome> outcome;
        std::optional<std::string> failure;
        try {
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
                outcome = ChunkOutcome{std::move(*results), voice ? clusterer->assignEmbedding(*voice) : label};
            } else if (embedding.valid()) {
                embedding.wait();
            }
        } catch (const std::exception& error) {
            platform::Log::parlora(std::string("Streaming chunk failed: ") + error.what(), platform::LogLevel::error);
            failure = error.what();
        }
        post([this, generation, source, outcome = std::move(outcome), failure, startSeconds]() mutable {
            if (failure && generation == generation_) setLastError("Live-Transkription: " + *failure);
            chunkDone(generation, source, std::move(outcome), startSeconds);
        });
    }, UiThread::Priority::poolsOwn);
}

void StreamingTranscriber::chunkDone(std::uint64_t generation, AudioSource source, std::optional<ChunkOutcome> outcome,
                                     double startSeconds) {
    if (generation != generation_) return;
    if (outcome) applyChunkResults(outcome->results, outcome->label, source, startSeconds);
    Channel& c = channel(source);
    c.transcribing = false;
    if (c.flushPending) flushChannel(c);
    finishFlushIfDone();
}

void StreamingTranscriber::applyChunkResults(const std::vector<auralex::TranscriptionResult>& results,
                                             const std::string& label, AudioSource source, double startSeconds) {
    bool changed = false;
    for (const auralex::TranscriptionResult& result : results) {
        for (const auralex::TranscriptionSegment& piece : result.segments()) {
            std::string text = TranscriptCleaning::trimmed(piece.text);
            if (text.empty() || TranscriptCleaning::liveNoiseMarkers().contains(TranscriptCleaning::lowercased(text)))
                continue;
            if (QString::fromStdString(text).size() <= 1) continue;
            TranscriptSegment segment;
            segment.id = Uuid::random();
            segment.speakerLabel = TranscriptCleaning::isSoundMarker(text) ? "Audio" : label;
            segment.text = std::move(text);
            segment.startTime = double(piece.start) + startSeconds;
            segment.endTime = double(piece.end) + startSeconds;
            segment.source = source;
            TranscriptCleaning::insertByStartTime(partialSegments_, std::move(segment));
            changed = true;
        }
    }
    if (changed) emit partialSegmentsChanged();
}

void StreamingTranscriber::stopStreaming() {
    if (!isRunning_) return;
    setRunning(false);
    setFlushing(true);
    for (Channel* c : {&mic_, &system_}) {
        if (c->totalSamples > c->coveredSamples) c->flushPending = true;
        if (c->flushPending && !c->transcribing) flushChannel(*c);
    }
    finishFlushIfDone();
}

void StreamingTranscriber::flushChannel(Channel& c) {
    c.flushPending = false;
    if (c.totalSamples <= c.coveredSamples) return;
    // The tail: everything after the last chunk, with the overlap before it for context.
    const double startSeconds = double(c.lastEmitSamples) / double(sampleRate);
    std::vector<float> chunk = std::move(c.buffer);
    c.buffer.clear();
    c.coveredSamples = c.totalSamples;
    emitChunk(c, std::move(chunk), startSeconds);
}

void StreamingTranscriber::finishFlushIfDone() {
    if (!isFlushing_ || mic_.transcribing || system_.transcribing || mic_.flushPending || system_.flushPending) return;
    collectedSegments_ = std::move(partialSegments_);
    partialSegments_.clear();
    setFlushing(false);
    emit partialSegmentsChanged();
    emit collectedSegmentsReady();
}

bool StreamingTranscriber::waitUntilFlushed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (isFlushing_) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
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
