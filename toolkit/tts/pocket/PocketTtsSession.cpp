/*
 * Turns a queue of texts into one frame stream. Callers add texts under the mutex, and the
 * stream's producer function, processText, takes them out one at a time, splits them into chunks
 * and runs the frame generator on each chunk. Closing the input lets the queue drain, whereas
 * cancelling also stops the stream and abandons what is queued.
 */
#include "toolkit/tts/pocket/PocketTtsSession.h"

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsConstants.h"
#include "toolkit/tts/pocket/PocketTtsTextChunking.h"

namespace sonexa {

namespace {
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}
} // namespace

PocketTtsSession::PocketTtsSession(PocketTtsFrameGenerator generator, PocketTtsSynthesizer::KVCacheState voiceKVSnapshot)
    : generator_(std::move(generator)), voiceKVSnapshot_(std::move(voiceKVSnapshot)) {
    // Created last because the producer starts at once and uses the generator and the snapshot.
    // frames_ is also the last member declared, so it is destroyed first, while the members its
    // thread uses still exist.
    frames_ = std::make_unique<PocketTtsFrameStream>([this](const PocketTtsFrameStream::Producer& producer) { processText(producer); });
}

PocketTtsSession::~PocketTtsSession() { cancel(); }

void PocketTtsSession::enqueue(std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (inputClosed_) return;
        texts_.push_back(std::move(text));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    textArrived_.notify_all();
}

void PocketTtsSession::finishInput() {
    {
        std::lock_guard lock(mutex_);
        inputClosed_ = true;
    }
    textArrived_.notify_all();
}

void PocketTtsSession::cancel() {
    // Closing the input first means that texts enqueued from here on are dropped.
    finishInput();
    frames_->cancel();
}

std::optional<std::string> PocketTtsSession::nextText(const std::stop_token& token) {
    std::unique_lock lock(mutex_);
    textArrived_.wait(lock, token, [this] { return !texts_.empty() || inputClosed_; });
    // A stop wins over waiting texts, but a closed input does not: with two texts queued and the
    // input closed, two calls return them and the third returns none.
    if (token.stop_requested() || texts_.empty()) return std::nullopt;
    auto text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

void PocketTtsSession::processText(const PocketTtsFrameStream::Producer& producer) {
    using S = PocketTtsSynthesizer;
    int utterance = 0;
    try {
        while (auto text = nextText(producer.token())) {
            const std::string trimmed(UnicodeText::trimWhitespace(*text));
            // Blank texts use up no utterance number: "Hi", "  ", "Bye" are spoken as utterances 0
            // and 1.
            if (trimmed.empty()) continue;
            const auto& constants = *generator_.constants;
            const auto chunks = PocketTtsTextChunking::chunkText(trimmed, constants.tokenizer, PocketTtsConstants::maxTokensPerChunk);
            logger().info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
            const int chunkCount = static_cast<int>(chunks.size());
            for (int i = 0; i < chunkCount && !producer.stopRequested(); ++i) {
                const auto& raw = chunks[static_cast<std::size_t>(i)];
                const auto prepared = PocketTtsTextChunking::prepareChunkText(raw);
                logger().info("Session chunk " + std::to_string(i) + ": '" + prepared.text + "'");
                const auto ids = prepared.text.empty() ? std::vector<std::int32_t>{} : constants.tokenizer.encode(prepared.text);
                const auto rows = S::embedTextTokens(ids, constants);
                // KVCacheState holds shared pointers, so passing the snapshot itself would hand
                // its own arrays to the prefill. The deep copy lets each chunk start from the
                // voice alone, without the text of earlier chunks.
                auto cache = S::prefillText(S::copyKVCacheState(voiceKVSnapshot_), rows, *generator_.condModel,
                                            generator_.condKeys);
                // The raw chunk goes along because runChunk takes its frame budget from it, while
                // the tokens come from the prepared text.
                generator_.runChunk(std::move(cache), raw, prepared.extraFrames, i, chunkCount, utterance,
                                    "Session chunk " + std::to_string(i), producer);
            }
            ++utterance;
        }
    } catch (...) {
        // The session has ended: later texts are dropped.
        finishInput();
        // Passed on to the frame stream that runs this function.
        throw;
    }
}

} // namespace sonexa
