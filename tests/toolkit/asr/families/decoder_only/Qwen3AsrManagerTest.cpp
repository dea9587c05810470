/*
 * Runs the speech recogniser on small generated Core ML models that answer tones with fixed words,
 * first end to end and then step by step. The suite loads the models once: `manager` serves whole
 * transcriptions, while `models` gives the encoder, decoder, embeddings and vocabulary to direct
 * calls of the static helpers. Debug log lines show the prompt length and whether prefill and
 * decoding took place. The generated decoder answers kBroken to calls that break its protocol, so
 * a correct word also vouches for masks, positions and fed ids.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/ml/MLState.h"
#include "tests/toolkit/asr/families/decoder_only/DecoderOnlyFixture.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrError.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrManager.h"

using namespace sonexa;
using namespace decoderonlytest;
using Language = Qwen3AsrConfig::Language;

namespace {

// Returns the message so that tests can compare it in full. If nothing is thrown, the fallback
// text makes the comparison fail; exceptions of other types pass through to the test framework.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Qwen3AsrError& error) {
        return error.what();
    }
    return "no Qwen3AsrError";
}

// Audio vectors as the generated encoder makes them: marker, band, voiced.
std::vector<std::vector<float>> audioVectors(std::size_t count, bool alternate) {
    std::vector<std::vector<float>> vectors(count, std::vector<float>(1024, 0.0f));
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i][2] = 1.0f;
        // The word is the band divided by 16 in whole numbers: 40 gives 2 and 5 gives 0. A steady
        // band yields one word however long it lasts, as the one-second tone below shows, so a
        // long output needs alternating bands.
        vectors[i][3] = alternate && i % 2 ? 40.0f : 5.0f; // words 2 and 0
        vectors[i][4] = 1.0f;
    }
    return vectors;
}

// The static objects are shared by the tests of the suite, so a test that disturbs `manager`
// affects those that run after it.
class Qwen3AsrManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new testsupport::TempDir;
        makeModelFolder(folder->path());
        manager = new Qwen3AsrManager;
        manager->loadModels(folder->path(), platform::MLComputeUnits::cpuOnly);
        // A second load, separate from the one inside `manager`, gives the tests direct access to
        // the single models.
        models = new Qwen3AsrModels(Qwen3AsrModels::load(folder->path()));
    }
    static void TearDownTestSuite() {
        // Runs in reverse order of creation: what was loaded from the folder goes before the
        // folder itself.
        delete models;
        delete manager;
        delete folder;
    }

    // The prompt length the last transcription logged.
    static long loggedPromptLength(const DebugLogCapture& log) {
        // Stays -1 when no timing line was logged, which no expected length equals. With several
        // transcriptions in one capture, the last one wins.
        long prompt = -1;
        for (const auto& message : log.messagesOf("Qwen3AsrManager"))
            if (const auto at = message.find("prompt="); message.rfind("Timing: ", 0) == 0 && at != std::string::npos)
                prompt = std::stol(message.substr(at + 7));
        // The offset 7 above is the length of "prompt=", and stol stops at the first character
        // that is not a digit.
        return prompt;
    }

    static testsupport::TempDir* folder;
    static Qwen3AsrManager* manager;
    static Qwen3AsrModels* models;
};

testsupport::TempDir* Qwen3AsrManagerTest::folder = nullptr;
Qwen3AsrManager* Qwen3AsrManagerTest::manager = nullptr;
Qwen3AsrModels* Qwen3AsrManagerTest::models = nullptr;

} // namespace

TEST_F(Qwen3AsrManagerTest, TranscribesTonesAsTheirWords) {
    DebugLogCapture log;
    EXPECT_EQ(manager->transcribe(tone(800, 1.0), std::nullopt, 512), "charlie");
    // 15 fixed ids without a language instruction, plus one id for each of the 13 audio vectors
    // that one second yields.
    EXPECT_EQ(loggedPromptLength(log), 15 + 13);
    EXPECT_EQ(manager->transcribe(concat({tone(400, 0.8), tone(2000, 0.8), tone(6500, 0.8)}), std::nullopt, 512),
              "bravo echo hotel");
    // A word with letters beyond ASCII comes through the byte-level alphabet whole.
    EXPECT_EQ(manager->transcribe(tone(4500, 0.6), std::nullopt, 512), "grüße");
    EXPECT_EQ(log.countContaining("Qwen3AsrManager", "Prefill: "), 3u);
    EXPECT_EQ(log.countContaining("Qwen3AsrManager", "Decode: "), 3u);
}

TEST_F(Qwen3AsrManagerTest, ShortAudioAndNoModels) {
    // 159 samples are one short of the smallest accepted input; the 160 samples further down make
    // one frame and pass.
    EXPECT_EQ(failureOf([] { manager->transcribe(std::vector<float>(159, 0.1f), std::nullopt, 512); }),
              "Generation failed: Audio too short to extract mel spectrogram");
    Qwen3AsrManager empty;
    EXPECT_FALSE(empty.isLoaded());
    EXPECT_EQ(failureOf([&] { empty.transcribe(tone(800, 1.0), std::nullopt, 512); }), "Generation failed: Models not loaded");

    DebugLogCapture log;
    EXPECT_EQ(manager->transcribe(tone(800, 0.01), std::nullopt, 512), "charlie"); // 160 samples: one frame
    // 15 fixed ids and a single audio vector.
    EXPECT_EQ(loggedPromptLength(log), 16);
}

TEST_F(Qwen3AsrManagerTest, AudioBecomesVectorsChunkByChunk) {
    struct Case {
        std::size_t samples;
        std::size_t vectors;
    };
    WhisperMelSpectrogram mel;
    // The folder object is local to the lambda and ends when it returns, so the loaded models
    // outlive it.
    Qwen3AsrModels halfPrecision = [] {
        testsupport::TempDir half;
        makeModelFolder(half.path(), false, /*halfPrecisionEncoder=*/true);
        return Qwen3AsrModels::load(half.path());
    }();
    // The counts fit 160 samples per frame, chunks of 100 frames and one vector per 8 frames,
    // rounded up within each chunk. 16000 samples are 100 frames and give 13; 17600 are 110 frames
    // and give 13 + 2 = 15, where rounding once over the whole would give 14. 32000 give 2 * 13 =
    // 26.
    for (const Case& c : {Case{160, 1}, Case{1280, 1}, Case{1440, 2}, Case{16000, 13}, Case{16159, 13}, Case{17600, 15},
                          Case{32000, 26}}) {
        const auto spectrogram = mel.compute(tone(1300, double(c.samples) / 16000.0));
        const auto vectors = Qwen3AsrManager::encodeAudio(spectrogram, *models->audioEncoder);
        ASSERT_EQ(vectors.size(), c.vectors) << c.samples;
        for (const auto& vector : vectors) {
            ASSERT_EQ(vector.size(), 1024u);
            EXPECT_EQ(vector[2], 1.0f);
            // Bands 48 to 63 give 3 in whole-number division.
            EXPECT_EQ(int(vector[3]) / 16, 3) << "band " << vector[3]; // 1300 Hz lies in the fourth word's bands
        }
        // Read through the half-precision output, the same vectors come out.
        const auto widened = Qwen3AsrManager::encodeAudio(spectrogram, *halfPrecision.audioEncoder);
        ASSERT_EQ(widened.size(), vectors.size());
        for (std::size_t i = 0; i < vectors.size(); ++i) EXPECT_EQ(widened[i][3], vectors[i][3]);
    }
    // Both forms of empty input must give no vectors: no rows at all, and the full 128 rows
    // without any frames.
    EXPECT_TRUE(Qwen3AsrManager::encodeAudio({}, *models->audioEncoder).empty());
    EXPECT_TRUE(Qwen3AsrManager::encodeAudio(std::vector<std::vector<float>>(128), *models->audioEncoder).empty());
}

TEST_F(Qwen3AsrManagerTest, LanguageTextsForceTheInstruction) {
    for (const char* text : {"de", "German", "GERMAN"}) {
        DebugLogCapture log;
        EXPECT_EQ(manager->transcribe(tone(800, 1.0), std::string(text), 512), "charlie") << text;
        // The eight German instruction ids raise the fixed part from 15 to 23; the nine Macedonian
        // ones below make it 24.
        EXPECT_EQ(loggedPromptLength(log), 23 + 13) << text;
    }
    // The id 151676 appears once per audio vector, between 151669 and 151670, and the instruction
    // sits in the first block. With two vectors the prompt has 23 + 2 = 25 ids.
    const auto prompt = Qwen3AsrManager::buildPromptTokens(2, Language::german);
    EXPECT_EQ(prompt, (std::vector<int32_t>{151644, 8948, 198, 3246, 56541, 279, 7461, 311, 6581, 1467, 13, 151645, 198,
                                            151644, 872, 198, 151669, 151676, 151676, 151670, 151645, 198, 151644, 77091, 198}));
    EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(4, Language::cantonese).size(), 24u + 4u);
    EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(0, std::nullopt).size(), 15u);

    DebugLogCapture log;
    EXPECT_EQ(manager->transcribe(tone(800, 1.0), std::string("xx"), 512), "charlie");
    // An unknown language must not fail the call: the length equals that of a prompt without any
    // instruction.
    EXPECT_EQ(loggedPromptLength(log), 15 + 13);
    bool logged = false;
    // Goes through the raw records because messagesOf drops the level, and the level is part of
    // what is checked.
    for (const auto& record : log.capture.records())
        logged |= record.level == platform::LogLevel::error && record.category == "Qwen3AsrManager" &&
                  record.message == "Unknown language 'xx', using automatic detection";
    EXPECT_TRUE(logged);
    DebugLogCapture withEnum;
    EXPECT_EQ(manager->transcribeWithLanguage(tone(800, 1.0), Language::macedonian, 512), "charlie");
    EXPECT_EQ(loggedPromptLength(withEnum), 24 + 13);
}

TEST_F(Qwen3AsrManagerTest, TheBudgetStopsAtTheCacheCapacity) {
    const auto& weights = *models->embeddingWeights;
    // Skips the encoder and builds the prompt from made-up vectors, so the prompt length can be
    // set exactly: `vectors` plus 15.
    auto run = [&](std::size_t vectors, int64_t maxNewTokens) {
        const auto prompt = Qwen3AsrManager::buildPromptTokens(int64_t(vectors), std::nullopt);
        const auto embeddings = Qwen3AsrManager::buildPromptEmbeddings(prompt, audioVectors(vectors, true), weights);
        return manager->generate(embeddings, int64_t(prompt.size()), maxNewTokens, *models->decoderStateful, weights);
    };
    // 500 ids leave 12 positions: "language", "English", the marker and nine alternating words.
    const auto twelve = run(485, 100);
    ASSERT_EQ(twelve.size(), 12u);
    EXPECT_EQ(std::vector<int64_t>(twelve.begin(), twelve.begin() + 5), (std::vector<int64_t>{11528, 6364, 151704, kToneWord, kToneWord + 2}));
    EXPECT_EQ(std::count(twelve.begin(), twelve.end(), kBroken), 0);
    // The requested count decides when it is smaller than the room left in the cache.
    EXPECT_EQ(run(485, 4).size(), 4u);
    EXPECT_EQ(run(496, 100), std::vector<int64_t>{11528}); // 511 ids: one
    // 497 + 15 = 512 fills the cache and leaves no position to generate into, which is an error
    // and not an empty result.
    EXPECT_EQ(failureOf([&] { run(497, 100); }), "Generation failed: Prompt length 512 exceeds cache capacity 512");
    // Asking for no tokens gets none, without a decoder call.
    DebugLogCapture log;
    EXPECT_TRUE(run(20, 0).empty());
    EXPECT_TRUE(run(20, -3).empty());
    EXPECT_EQ(log.countContaining("Qwen3AsrManager", "Prefill: "), 0u);
    // An empty prompt is refused with an error, unlike a zero or negative token budget, which
    // quietly returns nothing.
    EXPECT_EQ(failureOf([&] { manager->generate({}, 0, 10, *models->decoderStateful, weights); }),
              "Generation failed: Empty prompt");
}

TEST_F(Qwen3AsrManagerTest, AFirstStopIdGivesEmptyTextWithoutDecoding) {
    DebugLogCapture log;
    EXPECT_EQ(manager->transcribe(std::vector<float>(16000, 0.0f), std::nullopt, 512), "");
    EXPECT_EQ(log.countContaining("Qwen3AsrManager", "Prefill: "), 1u);
    // The prefill already yields the first id. When that is a stop id, the decode loop has nothing
    // to do and writes no log line.
    EXPECT_EQ(log.countContaining("Qwen3AsrManager", "Decode: "), 0u);
    EXPECT_EQ(log.countContaining("Qwen3AsrManager", "decoded=0"), 1u);
}

TEST_F(Qwen3AsrManagerTest, TheGeneratedDecoderAnswersBrokenForAWrongCall) {
    // The checks behind "no broken token": a prefill without the causal mask is refused.
    const auto prompt = Qwen3AsrManager::buildPromptTokens(3, std::nullopt);
    const auto embeddings = Qwen3AsrManager::buildPromptEmbeddings(prompt, audioVectors(3, false), *models->embeddingWeights);
    const int64_t length = int64_t(prompt.size());
    // The lambdas below capture these structured bindings by reference, which standard C++ allows
    // from C++20 on.
    const auto [cosines, sines] = manager->rope().cosSin(0, length);
    auto argmax = [](const platform::MLMultiArray& logits) {
        int64_t best = 0;
        // 151936 is the vocabulary size. The strict comparison keeps the lowest index on a tie.
        for (int64_t i = 1; i < 151936; ++i)
            if (logits.value(i) > logits.value(best)) best = i;
        return best;
    };
    auto state = models->decoderStateful->makeState();
    const auto wrongMask = Qwen3AsrManager::makeStepMask(length);
    EXPECT_EQ(argmax(*Qwen3AsrManager::runDecoderStep(*models->decoderStateful, *state,
                                                      Qwen3AsrManager::makeHiddenStatesArray(embeddings, length),
                                                      Qwen3AsrManager::makePositionArray(cosines, length),
                                                      Qwen3AsrManager::makePositionArray(sines, length), wrongMask)),
              kBroken);
    // Steps: each must come at the position after the state's, fed the id answered last.
    auto prefill = [&] {
        // Each call starts from a new state, because decoder steps change it and a wrong step must
        // not affect the next check.
        auto fresh = models->decoderStateful->makeState();
        EXPECT_EQ(argmax(*Qwen3AsrManager::runDecoderStep(*models->decoderStateful, *fresh,
                                                          Qwen3AsrManager::makeHiddenStatesArray(embeddings, length),
                                                          Qwen3AsrManager::makePositionArray(cosines, length),
                                                          Qwen3AsrManager::makePositionArray(sines, length),
                                                          Qwen3AsrManager::makeCausalMask(length))),
                  11528);
        return fresh;
    };
    // Position and mask length are separate parameters so that each can be made wrong on its own.
    // A correct call has maskLength = position + 1, covering the cached positions and the new one.
    auto step = [&](platform::MLState& on, int64_t fedId, int64_t position, int64_t maskLength) {
        const auto [cosRow, sinRow] = manager->rope().cosSinAt(position);
        return argmax(*Qwen3AsrManager::runDecoderStep(
            *models->decoderStateful, on, Qwen3AsrManager::makeHiddenStatesArray({models->embeddingWeights->embedding(fedId)}, 1),
            Qwen3AsrManager::makePositionArray(cosRow, 1), Qwen3AsrManager::makePositionArray(sinRow, 1),
            Qwen3AsrManager::makeStepMask(maskLength)));
    };
    state = prefill();
    // The prompt has 15 + 3 = 18 ids at positions 0 to 17, so the first step is at position 18
    // with a mask of 19, and the next at 19 with a mask of 20. Each feeds the id that was just
    // answered.
    EXPECT_EQ(step(*state, 11528, length, length + 1), 6364);
    EXPECT_EQ(step(*state, 6364, length + 1, length + 2), 151704);
    state = prefill();
    EXPECT_EQ(step(*state, 11528, length, length), kBroken); // mask one position short
    state = prefill();
    EXPECT_EQ(step(*state, 11528, length + 1, length + 1), kBroken); // rotary rows of the wrong position
    state = prefill();
    EXPECT_EQ(step(*state, 6364, length, length + 1), kBroken); // not the id answered last
    const auto mask = Qwen3AsrManager::makeCausalMask(3);
    // Rows are the positions that look and columns those looked at. Row 0 may not see the later
    // column 1 and gets -1e9, while row 2 sees itself and column 0, marked by 0.
    EXPECT_EQ(mask->value({0, 0, 0, 1}), -1e9);
    EXPECT_EQ(mask->value({0, 0, 2, 2}), 0.0);
    EXPECT_EQ(mask->value({0, 0, 2, 0}), 0.0);
}

TEST_F(Qwen3AsrManagerTest, DetokenisationKeepsTheTextAfterTheMarker) {
    const auto& vocabulary = models->vocabulary;
    struct Case {
        std::vector<int64_t> ids;
        const char* text;
    };
    // Text up to and including the first marker 151704 is dropped, and a second marker stays as
    // literal "<asr_text>". Without a marker the whole text is kept. The unknown id 424242 is
    // skipped, and the trailing line feeds from id 198 are trimmed.
    for (const Case& c : {Case{{11528, 6581, 151704, kToneWord, kToneWord + 1}, "alpha bravo"},
                          Case{{kToneWord + 2, kToneWord + 3}, "charlie delta"},
                          Case{{kToneWord, 151704, kToneWord + 4, 151704, kToneWord + 5}, "echo<asr_text> foxtrot"},
                          Case{{151704}, ""},
                          Case{{151704, 424242, kToneWord + 7, 198, 198}, "hotel"},
                          Case{{151704, kToneWord + 6}, "grüße"},
                          // The joined bytes "ab\xC3 cd" are not UTF-8: only the pieces' ASCII characters stay.
                          Case{{151704, 100100, 100101}, "abcd"},
                          Case{{}, ""}})
        EXPECT_EQ(Qwen3AsrManager::decodeTokens(c.ids, vocabulary), c.text);
    EXPECT_EQ(Qwen3AsrManager::decodeTokens({1, 2}, {{1, "\xC2\xA0\xC4\xA0x"}, {2, "\xE3\x80\x80"}}), "x"); // NBSP, space, ideographic space trimmed
}

TEST_F(Qwen3AsrManagerTest, ByteLevelAlphabet) {
    // Printable bytes stand for themselves, and the other 68 take the code points from 0x100 in
    // byte order. 0x00 to 0x20 fill 0x100 to 0x120, 0x7F to 0xA0 fill 0x121 to 0x142, and 0xAD
    // comes last at 0x143.
    EXPECT_EQ(Qwen3AsrManager::byteDecoder(U'a'), 'a');
    EXPECT_EQ(Qwen3AsrManager::byteDecoder(U'\u00C3'), 0xC3);
    EXPECT_EQ(Qwen3AsrManager::byteDecoder(0x100), 0x00);
    EXPECT_EQ(Qwen3AsrManager::byteDecoder(0x120), 0x20); // "Ġ" is the space
    EXPECT_EQ(Qwen3AsrManager::byteDecoder(0x10A), 0x0A); // "Ċ" the line feed
    EXPECT_EQ(Qwen3AsrManager::byteDecoder(0x143), 0xAD);
    EXPECT_EQ(Qwen3AsrManager::byteDecoder(0x144), std::nullopt);
    EXPECT_EQ(Qwen3AsrManager::byteDecoder(U' '), std::nullopt);
    EXPECT_EQ(Qwen3AsrManager::byteDecoder(0xAD), std::nullopt);
    int mapped = 0;
    // 400 lies beyond the last mapped code point, 0x143 = 323, so the count covers the whole
    // alphabet: 188 + 68 = 256, one character per byte value.
    for (char32_t c = 0; c < 400; ++c) mapped += Qwen3AsrManager::byteDecoder(c).has_value();
    EXPECT_EQ(mapped, 256);
}

TEST_F(Qwen3AsrManagerTest, ShortSpectrogramsAreRefusedAndFailedLoadsKeepTheModels) {
    EXPECT_EQ(failureOf([] { manager->transcribeMelFeatures(std::vector<std::vector<float>>(10, std::vector<float>(50, 0.0f)),
                                                            std::nullopt, 512); }),
              "Generation failed: Mel spectrogram has 10 rows, expected 128");
    testsupport::TempDir emptyFolder;
    EXPECT_THROW(manager->loadModels(emptyFolder.path()), Qwen3AsrError);
    // Still works only if the failed load left the earlier models in place; had it cleared them
    // first, this call would report that no models are loaded.
    EXPECT_EQ(manager->transcribe(tone(800, 1.0), std::nullopt, 512), "charlie");
}
