#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "FakeRepositoryServer.h"
#include "PocketTtsFixtures.h"
#include "PocketTtsModels.h"
#include "SentencePieceModelBytes.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/shared/audio/AudioWAV.h"
#include "toolkit/tts/pocket/PocketTtsManager.h"
#include "toolkit/tts/pocket/PocketTtsModelStore.h"
#include "toolkit/tts/pocket/PocketTtsSession.h"
#include "toolkit/tts/pocket/PocketTtsSynthesizer.h"

namespace sonexa {
namespace {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;

const bool kProxiesCleared = testsupport::clearProxyEnvironment();

// Nine "▁" (the leading one and a short chunk's eight blanks) are one token; otherwise one token per
// letter, or per "▁" + letter, so token counts of test texts are easy to read.
std::vector<std::uint8_t> tokenizerModel() {
    const std::string bar = "\xE2\x96\x81";
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += bar;
    std::vector<std::pair<std::string, float>> pieces = {{nine, 0}, {bar, -5}, {".", -1}};
    for (char c = 'a'; c <= 'j'; ++c)
        for (const char letter : {c, static_cast<char>(c - 'a' + 'A')}) {
            pieces.push_back({std::string(1, letter), -1});
            pieces.push_back({bar + std::string(1, letter), -1});
        }
    return test::sentencePieceModel(pieces);
}

std::string message(const std::function<void()>& action) {
    try {
        action();
    } catch (const PocketTTSError& error) {
        return error.what();
    }
    return "no error";
}

std::vector<S::AudioFrame> drain(PocketTtsFrameStream& stream) {
    std::vector<S::AudioFrame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
}

// The repository as the hub holds it, served on 127.0.0.1, and a store over a fresh base folder.
class PocketTtsSynthesisTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kProxiesCleared);
        const auto repository = hub_ / "Tidewell" / "pocket-tts-coreml";
        fs::create_directories(repository / "v2");
        fs::copy(test::englishPack(), repository / "v2" / "english", fs::copy_options::recursive);
        fs::copy(test::pocketModels() / "mimi_encoder.mlmodelc", repository / "mimi_encoder.mlmodelc",
                 fs::copy_options::recursive);
        test::writeBytes(repository / "v2" / "english" / "constants_bin" / "tokenizer.model", tokenizerModel());
        test::writeBytes(repository / "v2" / "english" / "constants_bin" / "frvoice.safetensors",
                         test::voiceSnapshot(6, 2));
        testsupport::FakeRepositoryServer::Options options;
        options.root = hub_.path();
        server_ = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server_->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        ModelRegistry::setBaseURL(server_->baseURL());
        store_ = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, base_.path());
    }
    void TearDown() override { ModelRegistry::resetBaseURL(); }

    int requests() const { return server_->stats()["total"]; }
    fs::path languageFolder() const { return base_ / "Models" / "pocket-tts" / "v2" / "english"; }

    testsupport::TempDir hub_, base_;
    std::unique_ptr<testsupport::FakeRepositoryServer> server_;
    std::shared_ptr<PocketTtsModelStore> store_;
};

TEST_F(PocketTtsSynthesisTest, StoreDownloadsOnceAndServesItsParts) {
    EXPECT_EQ(message([&] { store_->condStep(); }), "Model PocketTTS cond_step model not loaded not found");
    EXPECT_EQ(message([&] { store_->voiceData("alba"); }), "Model PocketTTS repository not loaded not found");
    EXPECT_FALSE(store_->hasMimiEncoderFile());
    EXPECT_EQ(message([&] { store_->cloneVoice(std::vector<float>(24000)); }),
              "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found");

    store_->loadIfNeeded();
    EXPECT_TRUE(fs::exists(languageFolder() / "constants_bin" / "alba.safetensors"));
    EXPECT_EQ(store_->condStepKeys().cacheKeys.size(), 6u);
    EXPECT_EQ(store_->repositoryDirectory(), languageFolder());
    const int afterLoad = requests();
    EXPECT_GT(afterLoad, 0);

    // A second store over the same folder finds the pack complete and asks nothing.
    PocketTtsModelStore again(PocketTtsLanguage::english, base_.path());
    again.loadIfNeeded();
    store_->loadIfNeeded();
    EXPECT_EQ(requests(), afterLoad);

    const auto alba = store_->voiceData("alba");
    ASSERT_TRUE(alba.cacheSnapshot);
    EXPECT_EQ(alba.cacheSnapshot->cacheSeqLen, 4);
    EXPECT_EQ(requests(), afterLoad);
    EXPECT_EQ(message([&] { store_->voiceData("---"); }), "Processing failed: Invalid voice name: ---");

    // A voice missing locally is fetched by its cleaned name.
    fs::remove(languageFolder() / "constants_bin" / "frvoice.safetensors");
    for (int attempt = 0; attempt < 2; ++attempt) { // a failed voice is not cached: each call asks again
        const int before = requests();
        try {
            store_->voiceData("fr-voice.v2");
            ADD_FAILURE() << "a voice the repository lacks was found";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading frvoicev2 voice prompt (english)");
        }
        EXPECT_EQ(requests(), before + 1);
    }
    const auto fetched = store_->voiceData("fr-voice");
    EXPECT_EQ(fetched.cacheSnapshot->cacheSeqLen, 2);
    EXPECT_TRUE(fs::exists(languageFolder() / "constants_bin" / "frvoice.safetensors"));

    EXPECT_FALSE(store_->hasMimiEncoderFile());
    store_->loadMimiEncoderIfNeeded();
    EXPECT_TRUE(store_->hasMimiEncoderFile());
    EXPECT_TRUE(fs::exists(base_ / "Models" / "pocket-tts" / "mimi_encoder.mlmodelc"));
    EXPECT_EQ(store_->cloneVoice(std::vector<float>(48000, 0.1f)).promptLength, 25);
}

TEST_F(PocketTtsSynthesisTest, ChunksEndTheirFramesAfterTheEndOfSpeech) {
    store_->loadIfNeeded();
    struct Case {
        std::string text;
        int frames;
    } cases[] = {
        {"a b c", 15},                         // 5 tokens: EOS at 10, four more frames
        {"ab ab ab ab c d e f g h", 33},       // 15 tokens: EOS at 30, two more frames
        {"abababababababababab", 37},          // 22 tokens: EOS at 44, past the budget of 37
    };
    for (const auto& c : cases) {
        const auto stream = S::stream(store_, c.text, "alba", 0.0f, 1);
        const auto frames = drain(*stream);
        ASSERT_EQ(static_cast<int>(frames.size()), c.frames) << c.text;
        for (int i = 0; i < c.frames; ++i) {
            EXPECT_EQ(frames[static_cast<std::size_t>(i)].frameIndex, i);
            EXPECT_EQ(frames[static_cast<std::size_t>(i)].chunkCount, 1);
            EXPECT_FALSE(frames[static_cast<std::size_t>(i)].utteranceIndex);
        }
        // Sample 0 carries the Mimi state: 5 from its file, one more per frame.
        EXPECT_EQ(frames.back().samples[0], 5.0f + static_cast<float>(c.frames - 1)) << c.text;
        // Latent[0] is the step (temperature 0), so frame 2 is a 120 Hz tone.
        EXPECT_NEAR(frames[2].samples[50], 0.5f * std::sin(2 * M_PI * 120 * 50 / 24000.0), 1e-4);
    }

    // A voice of 500 positions and 5 text tokens leaves room for 7 steps: the chunk ends there
    // instead of writing past the cache.
    PocketTtsVoiceData longVoice;
    longVoice.cacheSnapshot = PocketTtsVoiceCacheSnapshot{};
    longVoice.cacheSnapshot->cacheSeqLen = 500;
    for (int layer = 0; layer < 6; ++layer) longVoice.cacheSnapshot->layers.push_back({std::vector<float>(500 * 2048), 500});
    const auto stream = S::streamWithVoiceData(store_, "a b c", longVoice, 0.0f, 1);
    EXPECT_EQ(drain(*stream).size(), 7u);
}

TEST_F(PocketTtsSynthesisTest, WholeUtterancesAreRepeatableAndCancellable) {
    EXPECT_EQ(message([&] { S::synthesize(nullptr, "a", "alba", 0.7f, 1, false); }),
              "Processing failed: PocketTtsSynthesizer requires a model store context.");
    store_->loadIfNeeded();
    const auto first = S::synthesize(store_, "a b c", "alba", 0.7f, 42, false);
    const auto second = S::synthesize(store_, "a b c", "alba", 0.7f, 42, false);
    EXPECT_EQ(first.frameCount, 15);
    EXPECT_EQ(first.samples.size(), 15u * 1920);
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_EQ(first.audio.size(), 44u + 2 * 15 * 1920);
    EXPECT_EQ(first.audio.substr(0, 4), "RIFF");
    EXPECT_FALSE(first.eosStep);
    const auto other = S::synthesize(store_, "a b c", "alba", 0.7f, 43, false);
    EXPECT_NE(first.samples, other.samples);
    const auto filtered = S::synthesize(store_, "a b c", "alba", 0.7f, 42, true);
    ASSERT_EQ(filtered.samples.size(), first.samples.size());
    EXPECT_NE(filtered.samples, first.samples);

    // A consumer that stops after one frame of three 50-frame chunks: the producer ends inside the first
    // chunk. It never waits for the consumer, so frames it made before the cancel are queued too; how
    // many depends on the scheduler, and only the end of the text is out of its reach.
    auto stream = S::stream(store_, "abababababababababab. abababababababababab. abababababababababab. "
                                    "abababababababababab. abababababababababab. abababababababababab.",
                            "alba", 0.0f, 1);
    const auto taken = stream->next();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->chunkCount, 3);
    stream->cancel();
    const auto rest = drain(*stream);
    EXPECT_LT(rest.size(), 49u);
    for (const auto& frame : rest) EXPECT_EQ(frame.chunkIndex, 0);
    EXPECT_FALSE(stream->next());

    // A cloned voice goes through cond_step frame by frame before the text.
    PocketTtsVoiceData cloned;
    cloned.promptLength = 3;
    cloned.audioPrompt.assign(3 * 1024, 0.0f);
    for (int f = 0; f < 3; ++f) cloned.audioPrompt[static_cast<std::size_t>(f) * 1024 + 1] = -1.0f;
    EXPECT_EQ(S::synthesizeWithVoiceData(store_, "a b c", cloned, 0.0f, 1, false).frameCount, 15);
}

TEST_F(PocketTtsSynthesisTest, SessionsSpeakTextsInOrderWithOneVoice) {
    EXPECT_EQ(message([&] { S::makeSession(nullptr, {}, 1, 0.0f); }),
              "Processing failed: PocketTtsSynthesizer requires a model store context.");
    EXPECT_EQ(message([&] { S::makeSession(store_, {}, 1, 0.0f); }), "Model PocketTTS constants not loaded not found");
    store_->loadIfNeeded();
    const auto alba = store_->voiceData("alba");
    PocketTtsVoiceData wide;
    wide.cacheSnapshot = PocketTtsVoiceCacheSnapshot{std::vector<PocketTtsVoiceCacheSnapshot::LayerCache>(24), 0};
    EXPECT_EQ(message([&] { S::makeSession(store_, wide, 1, 0.0f); }),
              "Processing failed: voice snapshot layer count 24 != model layer count 6");

    auto run = [&](std::uint64_t seed) {
        const auto session = S::makeSession(store_, alba, seed, 0.7f);
        session->enqueue(" \n ");
        session->enqueue("a b c");
        session->enqueue("\td e f\n");
        session->finishInput();
        session->enqueue("dropped");
        return drain(session->frames());
    };
    const auto frames = run(5);
    ASSERT_EQ(frames.size(), 30u); // two short texts of 5 tokens: 15 frames each
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].utteranceIndex, i < 15 ? 0 : 1) << i;
        EXPECT_EQ(frames[i].frameIndex, static_cast<int>(i % 15));
        EXPECT_EQ(frames[i].chunkIndex, 0);
    }
    // The Mimi state runs on across texts.
    EXPECT_EQ(frames[29].samples[0], 5.0f + 29.0f);
    const auto again = run(5);
    const auto other = run(6);
    ASSERT_EQ(again.size(), frames.size());
    bool same = true, differs = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        same = same && again[i].samples == frames[i].samples;
        differs = differs || (i < other.size() && other[i].samples != frames[i].samples);
    }
    EXPECT_TRUE(same);
    EXPECT_TRUE(differs);

    // No text at all: the frames end at once. Cancelling stops inside the text being spoken (frames
    // made before the cancel are still queued, as many as the scheduler allowed), and a text added
    // afterwards is dropped.
    const auto empty = S::makeSession(store_, alba, 1, 0.0f);
    empty->finishInput();
    EXPECT_FALSE(empty->frames().next());
    const auto cancelled = S::makeSession(store_, alba, 1, 0.0f);
    cancelled->enqueue("abababababababababab");
    cancelled->enqueue("abababababababababab");
    ASSERT_TRUE(cancelled->frames().next());
    cancelled->cancel();
    cancelled->enqueue("a b c");
    const auto rest = drain(cancelled->frames());
    EXPECT_LT(rest.size(), 36u); // the first text has 37 frames
    for (const auto& frame : rest) EXPECT_EQ(frame.utteranceIndex, 0);
}

TEST_F(PocketTtsSynthesisTest, ManagerGuardsSynthesisAndClonesWithoutInitialising) {
    PocketTtsManager manager("alba", PocketTtsLanguage::english, base_.path());
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.isVoiceCloningAvailable());
    EXPECT_EQ(message([&] { manager.synthesize("a"); }), "Model PocketTTS model not initialized not found");
    EXPECT_EQ(message([&] { manager.startSession(); }), "Model PocketTTS model not initialized not found");
    EXPECT_EQ(requests(), 0);

    // Cloning needs no initialisation: the encoder is fetched on first use.
    const auto recording = base_ / "speaker.wav";
    const auto wav = AudioWAV::data(std::vector<float>(48000, 0.25f), 24000);
    test::writeBytes(recording, std::vector<std::uint8_t>(wav.begin(), wav.end()));
    const auto voiceFile = base_ / "speaker.voice";
    const auto cloned = manager.cloneVoiceToFile(recording, voiceFile);
    EXPECT_EQ(cloned.promptLength, 25);
    EXPECT_EQ(manager.loadVoice(voiceFile), cloned);

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(manager.isVoiceCloningAvailable());
    const auto destination = base_ / "out.wav";
    test::writeBytes(destination, {1, 2, 3});
    manager.synthesizeToFile("a b c", destination, std::nullopt, false, 0.0f);
    EXPECT_EQ(fs::file_size(destination), 44u + 2 * 15 * 1920);
    EXPECT_EQ(manager.synthesizeWithVoiceData("a b c", cloned, false, 0.0f).size(), 44u + 2 * 15 * 1920);

    manager.setDefaultVoice("---");
    EXPECT_EQ(message([&] { manager.synthesize("a b c"); }), "Processing failed: Invalid voice name: ---");
    // A failed synthesis leaves no file behind.
    EXPECT_THROW(manager.synthesizeToFile("a b c", destination), PocketTTSError);
    EXPECT_FALSE(fs::exists(destination));

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.synthesizeStreaming("a", std::string("alba")), PocketTTSError);
    const int before = requests();
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(requests(), before);
    const auto session = manager.startSession(std::string("alba"), 3, 0.0f);
    session->enqueue("a b c");
    session->finishInput();
    EXPECT_EQ(drain(session->frames()).size(), 15u);
}

} // namespace
} // namespace sonexa
