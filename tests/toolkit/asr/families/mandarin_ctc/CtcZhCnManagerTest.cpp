/*
 * Runs the Mandarin CTC manager on generated models that answer each probe tone with a fixed word,
 * so a sequence of tones has a known text. One manager is downloaded, loaded and shared by the
 * suite, with a window of 240000 samples, 15 seconds at 16 kHz. Some tests go through transcribe,
 * others call preprocessor, encoder and decoder one after the other to see lengths and shapes in
 * between. Greedy decoding is also tested on hand-made scores, and the check for present models
 * needs no server.
 */
#include <cmath>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>

#include "platform/audio/WavWriter.h"
#include "tests/toolkit/asr/families/ModelRepositoryFixture.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/families/mandarin_ctc/CtcZhCnManager.h"

namespace fs = std::filesystem;
using namespace sonexa;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Probe tones of the generated models: tone k is 400 + 300 k Hz and stands for token 100 + k.
void appendTone(std::vector<float>& samples, int tone, double seconds) {
    // Tone 0 is 400 Hz and tone 7 is 2500 Hz, all well below the 8 kHz limit of the sampling rate.
    const double hz = 400.0 + 300.0 * tone;
    const auto count = static_cast<std::size_t>(seconds * 16000);
    // Appends, so calls in a row build a sequence; the phase starts at 0 again for each tone.
    for (std::size_t i = 0; i < count; ++i)
        samples.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0)));
}

class CtcZhCnManagerTest : public ::testing::Test {
protected:
    // Returning early leaves manager_ null, and SetUp then fails each test instead of letting it
    // use the pointer.
    static void SetUpTestSuite() {
        repository_ = new testsupport::FamilyRepository;
        root_ = new testsupport::TempDir;
        if (!repository_->started()) {
            ADD_FAILURE() << "the fake model repository cannot listen on 127.0.0.1";
            return;
        }
        // The loader gets the folder that the download returned, and both calls ask for the int8
        // encoder.
        const auto folder = CtcZhCnManager::downloadModels(root_->path() / "parakeet-ctc-zh-cn", true, false, false);
        platform::MLModelConfiguration cpu;
        cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
        manager_ = new CtcZhCnManager(CtcZhCnManager::loadModels(folder, true, cpu), 240000, 16000);
    }
    // The manager goes before the folder its models were loaded from, and the repository goes
    // last.
    static void TearDownTestSuite() {
        delete manager_;
        delete root_;
        delete repository_;
    }
    void SetUp() override {
        if (!manager_) FAIL() << "the suite's set-up loaded no models; its failure is reported with the suite";
    }

    static inline testsupport::FamilyRepository* repository_ = nullptr;
    static inline testsupport::TempDir* root_ = nullptr;
    static inline CtcZhCnManager* manager_ = nullptr;
};

} // namespace

TEST_F(CtcZhCnManagerTest, TwoSecondsOfTonesGiveTheirWords) {
    std::vector<float> samples;
    appendTone(samples, 0, 1.0);
    appendTone(samples, 1, 1.0);
    EXPECT_EQ(manager_->transcribe(samples), "你好世界");

    // The buffer is filled to the full window while the real length is passed separately. The mel
    // shape follows the window, 240000 / 160 + 1 = 1501 frames, and the length follows the speech,
    // 201 frames.
    auto padded = samples;
    padded.resize(240000, 0.0f);
    const auto [mel, melLength] = manager_->runPreprocessor(padded, static_cast<long long>(samples.size()));
    EXPECT_EQ(melLength->value(int64_t(0)), 32000 / 160 + 1); // "audio_length" was 32000
    EXPECT_EQ(mel->shape(), (std::vector<int64_t>{1, 80, 1501}));

    // A stated length cuts what counts as speech.
    EXPECT_EQ(manager_->transcribe(samples, 16000), "你好");
}

// 20 seconds are 320000 samples, and the window ends exactly where tone 3 begins, so its word must
// not appear. The 15 seconds of tone 2 give one word because CTC merges repeats.
TEST_F(CtcZhCnManagerTest, AudioPastFifteenSecondsIsLeftOutWithAWarning) {
    std::vector<float> samples;
    appendTone(samples, 2, 15.0);
    appendTone(samples, 3, 5.0);
    testsupport::ScopedLogSink sink;
    EXPECT_EQ(manager_->transcribe(samples), "谢谢");
    EXPECT_TRUE(sink->contains("Audio of 20.00 s is longer than 15 s: the last 5.00 s are not transcribed"));

    // The preprocessor limits the length itself: 320000 is passed in, but the result is the 1501
    // frames of a full window.
    const auto [mel, melLength] = manager_->runPreprocessor(samples, static_cast<long long>(samples.size()));
    EXPECT_EQ(melLength->value(int64_t(0)), 240000 / 160 + 1); // "audio_length" capped at 240000
}

TEST_F(CtcZhCnManagerTest, SilenceAndEmptyAudioGiveNoText) {
    EXPECT_EQ(manager_->transcribe(std::vector<float>(32000, 0.0f)), "");
    EXPECT_EQ(manager_->transcribe({}), "");
    const auto [mel, melLength] = manager_->runPreprocessor({}, 0);
    // 0 / 160 + 1 leaves one frame, so the later stages do not get a length of zero.
    EXPECT_EQ(melLength->value(int64_t(0)), 1);
}

TEST_F(CtcZhCnManagerTest, AShortDirectInputLeavesSilenceAfterIt) {
    std::vector<float> samples;
    // Fills 2 of the 15 seconds. Anything other than zeros in the remaining 13 could decode to
    // further words.
    appendTone(samples, 4, 1.0);
    appendTone(samples, 5, 1.0);
    // The whole window is declared as audio: only zeros may follow the two seconds.
    const auto [mel, melLength] = manager_->runPreprocessor(samples, 240000);
    const auto logits = manager_->runDecoder(manager_->runEncoder(mel, melLength));
    // 1501 frames become 188 steps, an eighth rounded up, and 7001 scores are 7000 tokens plus the
    // blank at index 7000.
    EXPECT_EQ(logits->shape(), (std::vector<int64_t>{1, 188, 7001}));
    EXPECT_EQ(manager_->decodeGreedyCtc(*logits), "早上好");
}

TEST_F(CtcZhCnManagerTest, TranscribesAFile) {
    std::vector<float> samples;
    appendTone(samples, 6, 1.0);
    appendTone(samples, 7, 0.5);
    testsupport::TempDir dir;
    // Written as 16 kHz mono, the rate the manager was built with.
    platform::WavWriter::writeFile(dir / "zh.wav", samples.data(), samples.size(), 16000, 1);
    EXPECT_EQ(manager_->transcribeFile(dir / "zh.wav"), "晚安吧");
    EXPECT_THROW(manager_->transcribeFile(dir / "absent.wav"), std::exception);
}

TEST_F(CtcZhCnManagerTest, GreedyDecodingReadsAnyElementTypeAndTrimsLineBreaks) {
    // Builds scores that are 0 except for a 1 at the chosen id of each step, so the list passed in
    // is exactly the greedy path.
    auto logits = [](MLMultiArrayDataType type, const std::vector<int>& best) {
        auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, int64_t(best.size()), 7001}, type);
        for (std::size_t t = 0; t < best.size(); ++t) array->setValue({0, int64_t(t), best[t]}, 1.0);
        return array;
    };
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::int32}) {
        // The two leading 100s merge into one, and the blank 7000 makes the next 100 count as a
        // new token. Its "▁" becomes the space in the middle, while the one at the start is
        // trimmed.
        EXPECT_EQ(manager_->decodeGreedyCtc(*logits(type, {100, 100, 7000, 100, 101})), "你好 你好世界");
        EXPECT_EQ(manager_->decodeGreedyCtc(*logits(type, {7000, 7000})), "");
        EXPECT_EQ(manager_->decodeGreedyCtc(*logits(type, {1, 5000, 1})), ""); // a lone "▁" and an unknown id
    }
    // Scores without the leading batch dimension give an empty text and not an exception.
    EXPECT_EQ(manager_->decodeGreedyCtc(MLMultiArray({188, 7001}, MLMultiArrayDataType::float32)), "");
}

// Needs no fixture: empty folders with the right names are enough, since presence is checked and
// not content. The fp32 encoder alone satisfies the encoder condition, and the vocabulary is the
// last thing missing.
TEST(CtcZhCnManagerStaticTest, ModelsExistWithEitherEncoder) {
    testsupport::TempDir folder;
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc"})
        fs::create_directories(folder / name);
    EXPECT_FALSE(CtcZhCnManager::modelsExist(folder.path()));
    std::ofstream(folder / "vocab.json") << "[]";
    EXPECT_TRUE(CtcZhCnManager::modelsExist(folder.path()));
}
