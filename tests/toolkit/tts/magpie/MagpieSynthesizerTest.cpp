/*
 * Runs speech synthesis end to end on a small scripted model repository, from text through chunks,
 * tokens and code frames to samples. Each test works on its own temporary copy, so it can swap a
 * model, the constants or the dictionary, and then builds the synthesizer, which loads whatever is
 * on disk at that moment. The scripted decoder makes codes and frame counts predictable, which
 * allows exact checks of limits, pauses and errors. The streaming stop test also uses the log as a
 * hook to hold generation at a known point. Tests without the fixture cover speaker lookup, the
 * codec wrapper and the cache directly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/magpie/MagpieSynthesizer.h"

using namespace sonexa;
namespace fs = std::filesystem;

namespace {

const fs::path modelsRoot = testsupport::testModelsDir() / "magpie";

// The generated repository copied under a models root, with English tokenizer files where every
// letter and separator has an id, so a text of n letters gives about n tokens.
class MagpieSynthesizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        repository_ = root_.path() / "magpie-tts";
        fs::copy(modelsRoot / "magpie-tts", repository_, fs::copy_options::recursive);
        nlohmann::json vocabulary = nlohmann::json::object();
        // Letters get the ids 10 to 35, then space, comma and full stop get 36, 37 and 38. The
        // filler token 12 used in the tests below is therefore the letter C.
        int id = 10;
        for (char c = 'A'; c <= 'Z'; ++c) vocabulary[std::string(1, c)] = id++;
        for (const char* s : {" ", ",", "."}) vocabulary[s] = id++;
        fs::create_directories(repository_ / "tokenizer");
        testsupport::writeFile(repository_ / "tokenizer" / "english_phoneme_token2id.json", vocabulary.dump());
        testsupport::writeFile(repository_ / "tokenizer" / "english_phoneme_phoneme_dict.json", "{}");
    }

    // The store is loaded first because the tokenizer needs the end-of-text id from its constants.
    // Each call replaces store_, so file changes must be made before the call, and store_ then
    // belongs to the newest synthesizer.
    std::shared_ptr<MagpieSynthesizer> makeSynthesizer() {
        store_ = std::make_shared<MagpieModelStore>(root_.path(), platform::MLComputeUnits::cpuOnly,
                                                    std::set<MagpieLanguage>{});
        store_->loadIfNeeded();
        auto tokenizer = std::make_shared<MagpieTokenizer>(repository_ / "tokenizer", store_->constants()->textEosId);
        return std::make_shared<MagpieSynthesizer>(store_, tokenizer);
    }

    // With one candidate per draw the codes follow the scripted peaks; the fixed seed keeps any
    // remaining randomness the same between runs.
    static MagpieSynthesisOptions greedy() {
        MagpieSynthesisOptions options;
        options.topK = 1;
        options.seed = 1;
        return options;
    }

    testsupport::TempDir root_;
    fs::path repository_;
    std::shared_ptr<MagpieModelStore> store_;
};

// Holds the producer inside the second chunk's generation (at its text-encoder line) until released,
// so a test can act while that chunk is being generated.
class GatedLogSink : public testsupport::RecordingLogSink {
public:
    void write(const std::string& subsystem, const std::string& category, OSLogType type,
               const std::string& message) override {
        // The line is recorded before any waiting, so a test can already count it while the
        // producer is held.
        RecordingLogSink::write(subsystem, category, type, message);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Other log lines pass without blocking.
        if (message.rfind("text_encoder done", 0) != 0) return;
        std::unique_lock lock(mutex_);
        // Only the second encoder line stops here. The first chunk must get through so that the
        // listener is called at all, and a third must not block after the release.
        if (++encoded_ != 2) return;
        held_ = true;
        changed_.notify_all();
        // Waiting gives up the mutex, so release() can take it. The predicate guards against
        // spurious wake-ups and returns at once if the release has already happened.
        changed_.wait(lock, [&] { return released_; });
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        // The time limit turns a producer that never reaches the gate into a false result, so the
        // test fails instead of hanging.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int encoded_ = 0;
    bool held_ = false, released_ = false;
};

// Gives the exception's text, or a fixed phrase when nothing was thrown, so a missing error fails
// the comparison with a readable message. Exceptions not derived from std::exception pass through.
std::string errorMessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST_F(MagpieSynthesizerTest, EndsOnEndOfSequenceOnceTheMinimumIsReached) {
    auto synthesizer = makeSynthesizer();
    // One text token: the scripted decoder asks for the end from step 3, which minFrames 4 forbids.
    const auto tokens = synthesizer->tokenizer()->appendEos({});
    auto options = greedy();
    const auto frames = synthesizer->generateCodes(tokens, MagpieSpeaker::john, options);
    EXPECT_TRUE(frames.finishedOnEos);
    ASSERT_EQ(frames.numFrames, 4);
    // Steps 0 to 2 give codes 100 to 102. At step 3 the end is still forbidden, so the nearest
    // audio code, 2015, becomes the fourth frame, and the end is accepted on the next step without
    // adding a frame.
    for (const auto& row : frames.codebookRows) EXPECT_EQ(row, (std::vector<std::int32_t>{100, 101, 102, 2015}));

    // Zero steps is an accepted setting that yields no frames, which is reported as an inference
    // failure. A negative count gets a different message.
    options.maxSteps = 0;
    EXPECT_EQ(errorMessageOf([&] { (void)synthesizer->generateCodes(tokens, MagpieSpeaker::john, options); }),
              "Magpie synthesize inference failed: no audio frames generated");
    options.maxSteps = -1;
    EXPECT_NE(errorMessageOf([&] { (void)synthesizer->generateCodes(tokens, MagpieSpeaker::john, options); }).find("negative"),
              std::string::npos);
}

TEST_F(MagpieSynthesizerTest, StepsStopAtTheCacheAndGuidanceMixesBranches) {
    auto synthesizer = makeSynthesizer();
    const auto tokens = synthesizer->tokenizer()->appendEos(std::vector<std::int32_t>(20, 12));
    auto options = greedy();
    // A minimum far above what the cache can hold keeps the end from being accepted, so the cache
    // is what stops the loop.
    options.minFrames = 1000;
    options.cfgScale = 2.0f;
    const auto frames = synthesizer->generateCodes(tokens, MagpieSpeaker::sofia, options);
    EXPECT_FALSE(frames.finishedOnEos);
    ASSERT_EQ(frames.numFrames, 16) << "cache 24 minus the speaker context of 8";
    // Unguided runs give 100 + f at step f. The shift to 140 + f shows that the unconditional
    // branch was really run and mixed in.
    for (int f = 0; f < 16; ++f) EXPECT_EQ(frames.codebookRows[3][std::size_t(f)], 140 + f) << "2a - b at step " << f;

    options.cfgScale = 1.0f;
    const auto result = synthesizer->synthesizeTokens(tokens, MagpieSpeaker::sofia, options);
    EXPECT_EQ(result.codeCount, 16);
    EXPECT_EQ(result.samples.size(), 16u * 1024u);
    float peak = 0;
    for (float s : result.samples) peak = std::max(peak, std::abs(s));
    // The loudest sample is scaled to 0.9, whatever level the codec produced.
    EXPECT_NEAR(peak, 0.9f, 1e-5f);
}

TEST_F(MagpieSynthesizerTest, SameSeedSameCodesAndPrefillPathsAgree) {
    auto synthesizer = makeSynthesizer();
    const auto tokens = synthesizer->tokenizer()->appendEos(std::vector<std::int32_t>(3, 12));
    MagpieSynthesisOptions options;
    options.temperature = 50.0f; // a wide distribution, so the seed decides
    options.minFrames = 1000;
    options.seed = 77;
    const auto first = synthesizer->generateCodes(tokens, MagpieSpeaker::john, options);
    const auto second = synthesizer->generateCodes(tokens, MagpieSpeaker::john, options);
    EXPECT_EQ(first.codebookRows, second.codebookRows);

    // An empty directory in place of the model leaves the store without a prefill, so the second
    // synthesizer must fill its cache the slow way.
    fs::remove_all(repository_ / "decoder_prefill.mlmodelc");
    fs::create_directories(repository_ / "decoder_prefill.mlmodelc"); // present, so nothing is fetched
    auto slow = makeSynthesizer();
    // Confirms that the fallback is in force; otherwise the comparison below would test the fast
    // path against itself.
    EXPECT_FALSE(store_->hasDecoderPrefill());
    EXPECT_EQ(slow->generateCodes(tokens, MagpieSpeaker::john, options).codebookRows, first.codebookRows);
}

TEST_F(MagpieSynthesizerTest, AFloat32PrefillIsRefused) {
    fs::remove_all(repository_ / "decoder_prefill.mlmodelc");
    fs::copy(modelsRoot / "variants" / "prefill_fp32" / "decoder_prefill.mlmodelc", repository_ / "decoder_prefill.mlmodelc",
             fs::copy_options::recursive);
    auto synthesizer = makeSynthesizer();
    const auto message = errorMessageOf(
        [&] { (void)synthesizer->generateCodes(synthesizer->tokenizer()->appendEos({}), MagpieSpeaker::john, greedy()); });
    // 65568 is Core ML's number for float32, 0x10000 + 32. Loading accepts the model, and the type
    // is refused when the first generation reads the prefill output.
    EXPECT_NE(message.find("prefill output var_208 dtype is 65568, expected fp16"), std::string::npos) << message;
}

TEST_F(MagpieSynthesizerTest, ChunkedSynthesisJoinsWithPausesAndNormalisesOnce) {
    auto synthesizer = makeSynthesizer();
    // Three sentences too long to merge: three chunks, each cut at 16 frames by the cache.
    const std::string sentence = "Alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike.";
    const std::string text = sentence + " " + sentence + " " + sentence;
    const auto result = synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, greedy());
    // At 22050 samples a second 250 ms is 5512.5 samples, cut to 5512.
    const std::size_t chunk = 16 * 1024, pause = 5512; // 250 ms after a full stop
    // Pauses stand between chunks and not after the last one: 3 * 16384 + 2 * 5512 = 60176
    // samples.
    ASSERT_EQ(result.samples.size(), 3 * chunk + 2 * pause);
    EXPECT_EQ(result.codeCount, 48);
    for (std::size_t i = chunk; i < chunk + pause; ++i) ASSERT_EQ(result.samples[i], 0.0f) << i;
    float peak = 0;
    for (float s : result.samples) peak = std::max(peak, std::abs(s));
    EXPECT_NEAR(peak, 0.9f, 1e-5f);
}

TEST_F(MagpieSynthesizerTest, StreamDeliversFadedChunksInOrder) {
    auto synthesizer = makeSynthesizer();
    const std::string text =
        "Alpha bravo charlie delta echo foxtrot, golf hotel india juliet kilo lima mike november. Oscar papa quebec "
        "romeo sierra tango uniform victor whiskey xray yankee zulu.";
    std::vector<MagpieAudioChunk> chunks;
    synthesizer->stream(text, MagpieSpeaker::john, MagpieLanguage::english, greedy(), [&](const MagpieAudioChunk& c) {
        chunks.push_back(c);
        return true;
    });
    // Two sentences give three chunks because the first one is cut at its comma to keep the
    // opening chunk within its budget.
    ASSERT_EQ(chunks.size(), 3u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].sequenceIndex, int(i));
        EXPECT_EQ(chunks[i].isFinal, i + 1 == chunks.size());
        EXPECT_EQ(chunks[i].samples.front(), 0.0f);
    }
    EXPECT_EQ(chunks[0].text, "Alpha bravo charlie delta echo foxtrot,");
    // 16 frames make 16384 samples, and 80 ms at 22050 samples a second adds 1764, so 18148 in
    // total.
    EXPECT_EQ(chunks[0].samples.size(), 16u * 1024u + 1764u) << "the budget cut carries an 80 ms pause";
    EXPECT_EQ(chunks[2].samples.back(), 0.0f);

    // A listener that leaves after the first chunk gets no more.
    int seen = 0;
    synthesizer->stream(text, MagpieSpeaker::john, MagpieLanguage::english, greedy(), [&](const MagpieAudioChunk&) {
        ++seen;
        // Returning false is how a listener ends the stream; the call then returns normally.
        return false;
    });
    EXPECT_EQ(seen, 1);
}

TEST_F(MagpieSynthesizerTest, FramesPastOneCodecWindowAreDecoded) {
    // A cache of 300 leaves 292 steps after the speaker context of 8: 290 frames, two codec windows.
    for (const char* model : {"decoder_step.mlmodelc", "decoder_prefill.mlmodelc"}) {
        fs::remove_all(repository_ / model);
        fs::copy(modelsRoot / "variants" / "cache_300" / model, repository_ / model, fs::copy_options::recursive);
    }
    fs::copy_file(modelsRoot / "variants" / "cache_300" / "constants" / "constants.json",
                  repository_ / "constants" / "constants.json", fs::copy_options::overwrite_existing);
    auto synthesizer = makeSynthesizer();
    ASSERT_EQ(store_->constants()->config.maxCacheLength, 300);
    // 100 text tokens: the scripted decoder asks for the end only from step 303.
    const auto tokens = synthesizer->tokenizer()->appendEos(std::vector<std::int32_t>(100, 12));
    auto options = greedy();
    // Stays below the 292 steps the cache allows, so the step limit ends the loop. The codec takes
    // 256 frames at a time, which leaves 34 for the second window.
    options.maxSteps = 290;
    const auto result = synthesizer->synthesizeTokens(tokens, MagpieSpeaker::aria, options);
    EXPECT_EQ(result.codeCount, 290);
    EXPECT_FALSE(result.finishedOnEos);
    ASSERT_EQ(result.samples.size(), 290u * 1024u);
    float tailPeak = 0; // frame 289 carries code 389, a tone, not silence
    // Looks at the last frame alone, samples 289 * 1024 onwards. If the second window were dropped
    // or filled with zeros, the length could still be right but this peak would be 0.
    for (std::size_t i = 289 * 1024; i < result.samples.size(); ++i) tailPeak = std::max(tailPeak, std::abs(result.samples[i]));
    EXPECT_GT(tailPeak, 0.5f);
}

TEST_F(MagpieSynthesizerTest, AFailureInTheSecondOfThreeChunksEndsTheCall) {
    // "BOOM" spells out to 260 ids, so the second chunk alone is longer than the text encoder takes.
    nlohmann::json dictionary = {{"BOOM", std::vector<std::string>(260, "A")}};
    testsupport::writeFile(repository_ / "tokenizer" / "english_phoneme_phoneme_dict.json", dictionary.dump());
    auto synthesizer = makeSynthesizer();
    const std::string text = "Alpha bravo charlie. Delta echo foxtrot golf hotel india juliet kilo lima mike november "
                             "boom oscar. Papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu alpha.";
    const auto chunks = MagpieChunker::chunk(text, MagpieLanguage::english);
    ASSERT_EQ(chunks.size(), 3u);
    ASSERT_EQ(MagpieChunker::chunkForStreaming(text, MagpieLanguage::english, MagpieChunker::firstChunkMaxCodes).size(), 3u);
    // A weak pointer observes the model without keeping it alive, so the test itself cannot be the
    // reason it survives.
    const std::weak_ptr<platform::MLModel> codecModel = store_->nanocodecDecoder();

    // Catches the library's own error type, so the kind and number can be checked. Any other
    // exception escapes and fails the test.
    auto failureOf = [](const std::function<void()>& action) -> std::optional<MagpieError> {
        try {
            action();
        } catch (const MagpieError& error) {
            return error;
        }
        return std::nullopt;
    };
    const auto whole = failureOf([&] {
        (void)synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, greedy());
    });
    ASSERT_TRUE(whole) << "no partial result is returned";
    EXPECT_EQ(whole->kind(), MagpieError::Kind::textTooLong);
    EXPECT_GT(whole->number(), 256);

    std::vector<MagpieAudioChunk> delivered;
    const auto streamed = failureOf([&] {
        synthesizer->stream(text, MagpieSpeaker::john, MagpieLanguage::english, greedy(), [&](const MagpieAudioChunk& c) {
            delivered.push_back(c);
            return true;
        });
    });
    ASSERT_TRUE(streamed) << "the stream ends with the chunk's error";
    EXPECT_EQ(streamed->kind(), MagpieError::Kind::textTooLong);
    // The first chunk was ready before the failure, so it still reaches the listener. It is not
    // marked final, because more text was due to follow.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].sequenceIndex, 0);
    EXPECT_FALSE(delivered[0].isFinal);
    EXPECT_EQ(delivered[0].text, "Alpha bravo charlie.");

    // The first chunk's decode was still in hand when the second chunk failed: the failed call waits
    // for it instead of leaving it running, so once the store unloads and the synthesizer goes,
    // nothing holds the codec model any more.
    store_->unload();
    synthesizer.reset();
    EXPECT_TRUE(codecModel.expired()) << "a decode started by the failed call outlived it";
}

TEST_F(MagpieSynthesizerTest, AStopMidStreamEndsItWithoutFurtherWork) {
    auto sink = std::make_shared<GatedLogSink>();
    // The sink is installed for the whole process, so it has to be removed again after the stream.
    // The local pointer keeps it alive for the counts at the end.
    LogSink::setCurrent(sink);
    auto synthesizer = makeSynthesizer();
    const std::string sentence = "Alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike.";
    const std::string text = "Alpha bravo charlie. " + sentence + " " + sentence;
    ASSERT_EQ(MagpieChunker::chunkForStreaming(text, MagpieLanguage::english, MagpieChunker::firstChunkMaxCodes).size(), 3u);
    std::stop_source stop;
    int seen = 0;
    bool held = false;
    EXPECT_NO_THROW(synthesizer->stream(
        text, MagpieSpeaker::john, MagpieLanguage::english, greedy(),
        [&](const MagpieAudioChunk&) {
            ++seen;
            // The listener blocks here while the next chunk is generated, which works because
            // generation goes on in parallel with delivery. If both shared a thread, this wait
            // would time out and held would be false.
            held = sink->waitUntilHeld(); // the second chunk is being generated now
            // The stop must come before the release. The other way round, the producer could
            // finish the second chunk before it saw the request.
            stop.request_stop();
            sink->release();
            return true;
        },
        stop.get_token()));
    LogSink::setCurrent(nullptr);
    EXPECT_TRUE(held);
    EXPECT_EQ(seen, 1) << "the chunk generated while stopping is not delivered";
    EXPECT_EQ(sink->count("text_encoder done"), 2u) << "the third chunk is never started";
    EXPECT_FALSE(sink->contains("producer ended early")) << "a stop is not a failure";
}

TEST(MagpieSpeakerIndexTest, ASpeakerWithoutEmbeddingIsRefused) {
    MagpieConstantsBundle four;
    four.speakerEmbeddings.assign(4, std::vector<float>(16, 1.0f));
    // Speaker indices start at 0, so four embeddings cover indices 0 to 3 and jason is the last to
    // fit. Leo has index 4, which is also the number the error carries, and needs a fifth
    // embedding.
    EXPECT_EQ(MagpieSynthesizer::speakerIndex(MagpieSpeaker::jason, four), 3u);
    try {
        (void)MagpieSynthesizer::speakerIndex(MagpieSpeaker::leo, four);
        FAIL() << "leo has no embedding among four";
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.kind(), MagpieError::Kind::invalidSpeakerIndex);
        EXPECT_EQ(error.number(), 4);
    }
    MagpieConstantsBundle five = four;
    five.speakerEmbeddings.emplace_back(16, 5.0f);
    EXPECT_EQ(MagpieSynthesizer::speakerIndex(MagpieSpeaker::leo, five), 4u);
}

TEST_F(MagpieSynthesizerTest, WarmUpRunsSixteenSteps) {
    auto synthesizer = makeSynthesizer();
    // The sink goes in after the synthesizer is built, so the counts below cover the warm-up
    // alone.
    testsupport::ScopedLogSink log;
    synthesizer->warmUp();
    // The scripted decoder asks for the end from step 3: the warm-up runs past it to all sixteen steps.
    EXPECT_EQ(log->count("text_encoder done"), 1u);
    EXPECT_EQ(log->count("Prefill done"), 1u);
    EXPECT_FALSE(log->contains("EOS at step"));
    EXPECT_TRUE(log->contains("AR loop: 16 frames in ")) << testing::PrintToString(log->messages());
    EXPECT_TRUE(log->contains("Warmup complete"));
}

TEST(MagpieNanocodecTest, ReadsHalfPrecisionRefusesOtherTypesAndZeroFillsTheTail) {
    const std::vector<std::vector<std::int32_t>> rows(8, std::vector<std::int32_t>(300, 50));
    const MagpieNanocodec codec(platform::MLModel::load(modelsRoot / "magpie-tts" / "nanocodec_decoder.mlmodelc"), 8, 256, 1024);
    // A single decode call handles one window: of the 300 frames given, 256 are decoded. decodeAll
    // walks over the windows and returns samples for exactly 300 frames.
    EXPECT_EQ(codec.decode(rows).size(), 256u * 1024u);
    EXPECT_EQ(MagpieSynthesizer::decodeAll(codec, rows).size(), 300u * 1024u) << "frames past one window are decoded too";

    const MagpieNanocodec half(platform::MLModel::load(modelsRoot / "variants" / "codec_fp16" / "nanocodec_decoder.mlmodelc"), 8, 256, 1024);
    // One codebook row out of eight is passed to both codecs, so they get the same partial input
    // and should differ by no more than half-precision rounding.
    const auto a = codec.decode({rows[0]}), b = half.decode({rows[0]});
    EXPECT_NEAR(a[500], b[500], 1e-3f);
    // Rules out that the two results agree merely because both are silent.
    EXPECT_NE(a[500], 0.0f);

    const MagpieNanocodec ints(platform::MLModel::load(modelsRoot / "variants" / "codec_int32" / "nanocodec_decoder.mlmodelc"), 8, 256, 1024);
    EXPECT_EQ(errorMessageOf([&] { (void)ints.decode(rows); }).rfind("Magpie nanocodec inference failed: ", 0), 0u);

    // Frames per call larger than the model's output: the missing tail is silence.
    const MagpieNanocodec wide(codec.model, 8, 256, 2048);
    const auto samples = wide.decode(rows);
    ASSERT_EQ(samples.size(), 256u * 2048u);
    EXPECT_EQ(samples.back(), 0.0f);
}

TEST(MagpieKvCacheTest, TwoSwapsRestoreTheBuffers) {
    MagpieKvCache cache(2, 24, 2, 4);
    // Remembers which buffer is in front and which is behind, so the checks can tell that a swap
    // exchanges the two and that a second swap undoes it.
    const auto front = cache.cachesK[0], back = cache.cachesKBack[0];
    EXPECT_EQ(cache.currentPosition(), 0);
    cache.swapBuffers();
    EXPECT_EQ(cache.cachesK[0], back);
    cache.swapBuffers();
    EXPECT_EQ(cache.cachesK[0], front);
    EXPECT_EQ(cache.cachesKBack[0], back);
    // The mask is 1 at the first position and 0 at the next, so the unconditional branch has an
    // entry to attend to. A mask of zeros throughout would leave attention with nothing to
    // normalise over.
    const auto [output, mask] = MagpiePrefill::makeUnconditionalInputs({1, 256, 16}, 256);
    EXPECT_EQ(mask->value({0, 0}), 1.0);
    EXPECT_EQ(mask->value({0, 1}), 0.0);
    EXPECT_THROW(MagpieKvCache(13, 24, 2, 4), MagpieError);
}
