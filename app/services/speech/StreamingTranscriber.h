#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QThreadPool>

#include "app/model/Transcript.h"
#include "app/model/TranscriptCoverage.h"
#include "app/services/common/UiThread.h"
#include "app/services/speech/StitchedTranscript.h"
#include "app/services/recording/LiveTranscriptionSink.h"
#include "app/services/speech/LiveSpeakerClusterer.h"
#include "engine/core/DecodingOptions.h"
#include "engine/core/TranscriptionResult.h"

namespace parlora {

class DiarizationService;
class TranscriptionService;

// What a recording's live chunks gave: its segments, each chunk stitched to the one before it of its
// track so that the words both heard are there once, and the stretches of the tracks they were made
// from (what a failed or unfinished chunk left out is not covered).
struct LiveTranscript {
    std::vector<TranscriptSegment> segments;
    TranscriptCoverage coverage;
};

// The live transcript of a recording. The capture service calls startStreaming, hands over the 16 kHz
// mono float samples of each track with appendSamples as they arrive, and calls stopStreaming at the
// end. Each track is cut into chunks: a chunk is due once 5 s have arrived beyond its start and no
// chunk of the track is in flight, and every later chunk starts 2 s before the end of the one before.
// A chunk is transcribed off the UI thread, labelled with a live speaker of its track, and its
// cleaned segments are published in partialSegments, sorted by start time, as the chunk heard them.
// Beside them the recording keeps its transcript to store: each chunk's lines stitched to those of
// the chunk before it of its track over the 2 s both heard (StitchedTranscript), as it comes back.
//
// At stop nothing said is lost: the chunk in flight is waited for, the audio after the last chunk
// is transcribed as a final chunk, and only then are the segments handed over in collectedSegments
// (recordingFlushed with the recording's number; isFlushing is true meanwhile). Beside the segments
// each recording keeps the stretches of its tracks that its chunks came back from: a chunk that
// failed (no model yet, a decoder error) or has not come back leaves its stretch out, for the
// processing to take from the recorded file. Each recording
// keeps its own tracks, speakers and segments: the next one may start while the one before still
// flushes, and neither takes anything of the other.
// It is the capture service's live transcription sink.
// Thread rule: construct and call on the UI thread; work runs on the backend's pool and comes back
// queued, never waiting for the UI thread.
class StreamingTranscriber : public QObject, public LiveTranscriptionSink {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool isFlushing READ isFlushing NOTIFY isFlushingChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)

public:
    // What a chunk needs: the engine (absent when no model could be loaded after all; throws when
    // loading or transcribing fails), a speaker embedding (absent when none can be made) and the pool
    // the chunks run on. The pool belongs to whoever owns what the functions use, and that owner
    // waits for it before those go; it is never Qt's global pool, which the UI thread needs to paint.
    struct Backend {
        std::function<std::optional<std::vector<auralex::TranscriptionResult>>(const std::vector<float>& samples,
                                                                               const auralex::DecodingOptions& options)>
            transcribe;
        std::function<std::optional<std::vector<float>>(const std::vector<float>& samples)> embed;
        QThreadPool* workers = nullptr; // required
    };
    // The chunks' work on the given services, run on `workers`; the services and the pool must
    // outlive the transcriber, and the pool's owner waits for it before the services go.
    static Backend servicesBackend(TranscriptionService& transcription, DiarizationService& diarization,
                                   QThreadPool& workers);

    static constexpr double chunkInterval = 5.0;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t chunkSamples = 80000;   // 5 s beyond the chunk's start
    static constexpr std::int64_t overlapSamples = 32000; // 2 s kept for the next chunk
    static constexpr float embeddingLevel = 0.01f;        // RMS above which a chunk is embedded

    // `language` absent or empty: the engine decides (the owner passes the "whisperLanguage" setting).
    // Throws std::invalid_argument when the backend names no pool.
    StreamingTranscriber(std::optional<std::string> language, Backend backend, QObject* parent = nullptr);
    ~StreamingTranscriber() override;

    void startStreaming() override;
    // Ignored unless running.
    void appendSamples(std::span<const float> samples, AudioSource source) override;
    void stopStreaming() override;

    // Runs the event loop until every flush after a stop is done; false when the time ran out.
    bool waitUntilFlushed(std::chrono::milliseconds timeout);

    bool isRunning() const { return isRunning_; }
    // Some stopped recording still flushes.
    bool isFlushing() const { return isFlushing_; }
    // The number of the recording started last (0 before the first start); it stays with that
    // recording through its stop and flush.
    std::uint64_t recording() const { return generation_; }
    // Whether that recording was stopped and its flush is not done yet.
    bool isFlushing(std::uint64_t recording) const;
    // That recording's live segments so far as its chunks heard them, while it runs or flushes;
    // empty once it was handed over.
    std::vector<TranscriptSegment> segmentsOf(std::uint64_t recording) const;
    // That recording's stitched segments with the stretches they were made from, likewise.
    LiveTranscript liveTranscriptOf(std::uint64_t recording) const;
    // The live segments of the recording started last as its chunks heard them, until its flush is done.
    const std::vector<TranscriptSegment>& partialSegments() const;
    // The stitched segments of the recording whose flush was done last.
    const std::vector<TranscriptSegment>& collectedSegments() const { return collected_.segments; }
    // Those segments with the stretches of that recording its chunks came back from.
    const LiveTranscript& collected() const { return collected_; }
    const std::optional<std::string>& language() const { return language_; }
    // Why the last chunk of the running recording could not be transcribed ("Live-Transkription: …");
    // empty when every chunk went through. Cleared when a recording starts.
    const std::string& lastError() const { return lastError_; }
    QString lastErrorText() const { return QString::fromStdString(lastError_); }

signals:
    void isRunningChanged();
    void isFlushingChanged();
    void partialSegmentsChanged();
    // The recording's flush is done; collectedSegments holds its segments.
    void recordingFlushed(quint64 recording);
    void lastErrorChanged();

private:
    struct Channel {
        std::vector<float> buffer;
        std::int64_t totalSamples = 0;
        std::int64_t lastEmitSamples = 0; // track position of buffer's first sample
        std::int64_t coveredSamples = 0;  // end of the last chunk sent
        bool transcribing = false;
        bool flushPending = false;
        std::string label;
        AudioSource source;
    };
    // One recording's live transcript, from its start until its flush is done.
    struct Take {
        // A fresh recording's tracks and speakers: the microphone's first voice is the user's.
        explicit Take(std::uint64_t number);

        std::uint64_t recording = 0;
        Channel mic;
        Channel system;
        std::shared_ptr<LiveSpeakerClusterer> micClusterer = std::make_shared<LiveSpeakerClusterer>();
        std::shared_ptr<LiveSpeakerClusterer> systemClusterer = std::make_shared<LiveSpeakerClusterer>();
        // What the live view shows: each chunk's lines as heard.
        std::vector<TranscriptSegment> heard;
        // What is handed over to be stored.
        StitchedTranscript stitched;
        TranscriptCoverage coverage;
        bool stopped = false;

        Channel& channel(AudioSource source) { return source == AudioSource::microphone ? mic : system; }
    };
    struct ChunkOutcome {
        std::vector<auralex::TranscriptionResult> results;
        std::string label;
    };

    Take* take(std::uint64_t recording);
    const Take* take(std::uint64_t recording) const;
    void emitChunkIfDue(Take& take, Channel& channel);
    void emitChunk(Take& take, Channel& channel, std::vector<float> chunk, double startSeconds);
    void chunkDone(std::uint64_t recording, AudioSource source, std::optional<ChunkOutcome> outcome, double startSeconds,
                   double endSeconds, const std::string& failure);
    bool applyChunkResults(Take& take, const std::vector<auralex::TranscriptionResult>& results,
                           const std::string& label, AudioSource source, double startSeconds, double endSeconds);
    void flushChannel(Take& take, Channel& channel);
    void finishFlushIfDone(Take& take);
    void setRunning(bool running);
    void setFlushing(bool flushing);
    void setLastError(std::string error);

    std::optional<std::string> language_;
    Backend backend_;
    UiThread ui_;
    // The running recording and the stopped ones still flushing, by number.
    std::map<std::uint64_t, Take> takes_;
    LiveTranscript collected_;
    std::uint64_t generation_ = 0;
    bool isRunning_ = false;
    bool isFlushing_ = false;
    std::string lastError_;
};

} // namespace parlora
