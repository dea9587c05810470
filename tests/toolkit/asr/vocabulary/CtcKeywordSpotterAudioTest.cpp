/*
 * Runs the keyword spotter on synthetic audio through a pair of test models, a mel model followed
 * by an encoder, and checks the log-probability rows that come out. Audio of up to 240000 samples
 * takes one pass; longer audio takes overlapping passes whose rows are joined into one sequence.
 * Silence peaks on the blank and tones on chosen token ids, so the position of a peak shows
 * whether rows were cut and joined at the right place. Other tests swap in model variants, break
 * the models, or check softmax, blank bias and cancellation.
 */
#include <algorithm>
#include <cmath>
#include <stop_token>

#include <gtest/gtest.h>

#include "CtcPairFixtures.h"
#include "platform/dispatch/Cancellation.h"
#include "toolkit/asr/vocabulary/CtcKeywordSpotter.h"
#include "toolkit/shared/ml/ASRError.h"

namespace sonexa {
namespace {

using LogProbs = CtcKeywordSpotter::LogProbs;
using ctctest::kBlank;

// On a tie the first index wins; an empty row gives 0.
std::int64_t argmax(const std::vector<float>& row) {
    return std::max_element(row.begin(), row.end()) - row.begin();
}

std::vector<std::int64_t> argmaxes(const LogProbs& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(argmax(row));
    return out;
}

// ASSERT macros return only from this function, so a caller carries on after a mismatch. The size
// checks come first because the loops index both sides.
void expectRowsNear(const LogProbs& actual, const LogProbs& expected, float tolerance, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t t = 0; t < actual.size(); ++t) {
        ASSERT_EQ(actual[t].size(), expected[t].size()) << what << " row " << t;
        for (std::size_t v = 0; v < actual[t].size(); ++v)
            ASSERT_NEAR(actual[t][v], expected[t][v], tolerance) << what << " row " << t << " token " << v;
    }
}

// The ids are 83, 643, 1011 and 3: all distinct and inside a row of 1025, so each tone can be told
// from the others by argmax.
const std::vector<std::int64_t> kSpelled = {3 + 16 * 5, 3 + 16 * 40, 3 + 16 * 63, 3 + 16 * 0};

class CtcKeywordSpotterAudioTest : public ::testing::Test {
protected:
    // Must stay declared before the spotter, whose initialiser reads it; members are initialised
    // in declaration order.
    std::shared_ptr<const CtcModels> models = ctctest::pair();
    CtcKeywordSpotter spotter{models, kBlank};
};

TEST_F(CtcKeywordSpotterAudioTest, APassKeepsTheRowsOfTheValidSamples) {
    struct Case {
        std::int64_t samples;
        std::size_t rows;
    };
    // A full pass has 188 rows for 240000 samples, about 1276.6 samples per row, and a partly
    // covered row is kept. So 8000 samples are 6.27 rows and give 7, 16000 are 12.53 and give 13,
    // and a single sample still gives 1.
    for (const Case& c : {Case{1, 1}, Case{8000, 7}, Case{16000, 13}, Case{240000, 188}}) {
        const std::vector<float> audio(static_cast<std::size_t>(c.samples), 0.0f);
        const auto result = spotter.runChunk(audio);
        EXPECT_EQ(result.logProbs.size(), c.rows) << c.samples;
        EXPECT_EQ(result.totalFrames, static_cast<std::int64_t>(c.rows)) << c.samples;
        EXPECT_EQ(result.audioSamplesUsed, c.samples);
        // The duration is the used samples spread over the kept rows, so it varies with the
        // length: about 0.0714 s for 8000 samples and 0.0798 s for a full pass.
        EXPECT_DOUBLE_EQ(result.frameDuration, double(c.samples) / double(c.rows) / 16000.0) << c.samples;
        ASSERT_FALSE(result.logProbs.empty());
        EXPECT_EQ(result.logProbs[0].size(), 1025u);
        EXPECT_EQ(argmax(result.logProbs[0]), kBlank);
    }
    // Only the first pass's worth of samples is used.
    const std::vector<float> longer(250000, 0.0f);
    EXPECT_EQ(spotter.runChunk(longer).audioSamplesUsed, 240000);
}

TEST_F(CtcKeywordSpotterAudioTest, SpelledTokensPeakOnTheirFrames) {
    const std::vector<float> audio = ctctest::spell(kSpelled);
    const auto result = spotter.runChunk(audio);
    // Ten frames of audio are 10.03 rows of a pass (1276.6 samples each), so an eleventh row of padding stays.
    ASSERT_EQ(result.logProbs.size(), 11u);
    EXPECT_EQ(argmaxes(result.logProbs), (std::vector<std::int64_t>{kBlank, kBlank, kSpelled[0], kSpelled[0], kSpelled[1],
                                                                     kSpelled[1], kSpelled[2], kSpelled[2], kSpelled[3],
                                                                     kSpelled[3], kBlank}));
    // Logit 10 over 1024 zeros.
    const float peak = -std::log(1.0f + 1024.0f * std::exp(-10.0f));
    // The log-softmax of the peak is 10 - ln(e^10 + 1024), which equals -ln(1 + 1024 e^-10), about
    // -0.045. The other logits are 0, so the blank lies exactly 10 lower.
    EXPECT_NEAR(result.logProbs[2][static_cast<std::size_t>(kSpelled[0])], peak, 1e-4f);
    EXPECT_NEAR(result.logProbs[2][kBlank], peak - 10.0f, 1e-4f);
}

TEST_F(CtcKeywordSpotterAudioTest, LongAudioRunsOverlappingPassesWhoseOverlapsAreAveraged) {
    struct Case {
        std::int64_t samples;
        std::size_t rows;
    };
    // The second pass of 240001 samples covers [208000, 240001): 26 rows, 25 of them averaged.
    for (const Case& c : {Case{240001, 189}, Case{300000, 236}}) {
        // Passes start 208000 samples apart, and the 32000 shared samples are 25 rows. For 300000
        // samples the second pass covers 92000, or 73 rows, so 188 + 73 - 25 = 236.
        const std::vector<float> audio(static_cast<std::size_t>(c.samples), 0.0f);
        const auto result = spotter.computeChunkedCtcLogProbs(audio);
        EXPECT_EQ(result.logProbs.size(), c.rows) << c.samples;
        EXPECT_EQ(result.totalFrames, static_cast<std::int64_t>(c.rows));
        EXPECT_EQ(result.audioSamplesUsed, c.samples);
        // Joined rows use the duration of a full pass whatever the total length, unlike a single
        // short pass.
        EXPECT_DOUBLE_EQ(result.frameDuration, 240000.0 / 188.0 / 16000.0);
    }
    // Spotting takes the passes past 240000 samples and one pass up to them.
    EXPECT_EQ(spotter.spotKeywords(std::vector<float>(240001, 0.0f), CustomVocabularyContext{}).totalFrames, 189);
    EXPECT_EQ(spotter.spotKeywords(std::vector<float>(240000, 0.0f), CustomVocabularyContext{}).totalFrames, 188);

    // A tone heard only by the second pass lands at its own time in the joined rows: frames
    // 200...209 of the recording are rows 163 + local frame of that pass.
    std::vector<float> audio;
    ctctest::appendSilence(audio, 200);
    ctctest::appendTone(audio, kSpelled[1], 10);
    audio.resize(300000, 0.0f);
    const auto result = spotter.computeChunkedCtcLogProbs(audio);
    const auto peaks = argmaxes(result.logProbs);
    // If no row peaks on the token, this is the row count, 236, which fails the check below just
    // as a misplaced peak does.
    const auto first = std::find(peaks.begin(), peaks.end(), kSpelled[1]) - peaks.begin();
    const auto count = std::count(peaks.begin(), peaks.end(), kSpelled[1]);
    // Tone frames and rows differ slightly in length, so the edges may shift by one row.
    EXPECT_NEAR(double(first), 200.0, 1.0);
    EXPECT_NEAR(double(count), 10.0, 1.0);

    // A tone inside the overlap is seen by both passes: its averaged rows keep their peak.
    std::vector<float> overlap;
    ctctest::appendSilence(overlap, 170);
    ctctest::appendTone(overlap, kSpelled[2], 6);
    overlap.resize(260000, 0.0f);
    const auto joined = spotter.computeChunkedCtcLogProbs(overlap);
    // Uses only the first 240000 samples, so it gives the first pass's rows alone, to compare with
    // the averaged ones.
    const auto single = spotter.runChunk(overlap);
    // Only inner rows of the six-frame tone are compared, since rows at its edges may mix tone and
    // silence. A second pass that missed the tone would pull the average down by more than the 0.5
    // allowed.
    for (std::size_t t = 171; t < 175; ++t) {
        EXPECT_EQ(argmax(joined.logProbs[t]), kSpelled[2]) << t;
        EXPECT_NEAR(joined.logProbs[t][static_cast<std::size_t>(kSpelled[2])],
                    single.logProbs[t][static_cast<std::size_t>(kSpelled[2])], 0.5f)
            << t;
    }
}

TEST_F(CtcKeywordSpotterAudioTest, MelModelFormsGiveTheSameRows) {
    const std::vector<float> audio = ctctest::spell(kSpelled, 3, 5);
    const LogProbs reference = spotter.runChunk(audio).logProbs;
    // Four tokens of 3 frames plus 5 frames of silence are 17 frames, or 17.05 rows, so 18 are
    // kept.
    ASSERT_EQ(reference.size(), 18u);
    // Only the mel model is replaced here, so a difference in the rows comes from how its input or
    // output is handled.
    for (const char* mel : {"MelSpectrogramRank1", "MelSpectrogramHalf", "MelSpectrogramNoLength", "MelSpectrogramRank4"}) {
        const CtcKeywordSpotter other(ctctest::pair(ctctest::copy(mel)), kBlank);
        expectRowsNear(other.runChunk(audio).logProbs, reference, 1e-5f, mel);
    }
}

TEST_F(CtcKeywordSpotterAudioTest, AudioInputFollowsTheDeclaredRankAndTypeAndIsZeroPastTheSamples) {
    struct Case {
        const char* mel;
        std::vector<std::int64_t> shape;
        platform::MLMultiArrayDataType type;
    };
    const std::vector<Case> cases = {
        {"MelSpectrogram", {1, 240000}, platform::MLMultiArrayDataType::float32},
        {"MelSpectrogramRank1", {240000}, platform::MLMultiArrayDataType::float32},
        {"MelSpectrogramHalf", {1, 240000}, platform::MLMultiArrayDataType::float16},
    };
    // These values are exact in half precision too, which is why the float16 case can be compared
    // with equality.
    const std::vector<float> samples = {0.25f, -0.5f, 0.75f};
    for (const Case& c : cases) {
        const auto path = std::string(c.mel) == "MelSpectrogram" ? ctctest::kPairFolder / "MelSpectrogram.mlmodelc"
                                                                  : ctctest::copy(c.mel);
        const CtcKeywordSpotter other(ctctest::pair(path), kBlank);
        const auto array = other.makeAudioInput(samples);
        EXPECT_EQ(array->shape(), c.shape) << c.mel;
        EXPECT_EQ(array->dataType(), c.type) << c.mel;
        EXPECT_EQ(array->value(0), 0.25);
        EXPECT_EQ(array->value(1), -0.5);
        EXPECT_EQ(array->value(2), 0.75);
        // The array has the model's full length whatever the sample count. Index 3 is the first
        // past the samples and 239999 the last; value() takes a flat index, so the same checks fit
        // rank 1 and rank 2.
        for (std::int64_t i : {3, 4, 1000, 239999}) EXPECT_EQ(array->value(i), 0.0) << c.mel << " " << i;
    }
}

TEST_F(CtcKeywordSpotterAudioTest, ProbabilityHeadIsTakenBackToLogProbabilities) {
    const std::vector<float> audio = ctctest::spell(kSpelled, 2, 3);
    const LogProbs raw = spotter.runChunk(audio).logProbs;
    // The rows pass through probabilities and back through a logarithm, so a small rounding
    // difference is allowed.
    const CtcKeywordSpotter probabilities(
        ctctest::pair(ctctest::kPairFolder / "MelSpectrogram.mlmodelc", ctctest::copy("AudioEncoderProbabilities")), kBlank);
    // A second softmax would leave every row near -ln 1025 with a peak under -5.9.
    expectRowsNear(probabilities.runChunk(audio).logProbs, raw, 1e-3f, "ctc_head_output");
    // With both heads present the tolerance is zero: the rows must equal those of the raw head
    // exactly, without the detour through probabilities.
    const CtcKeywordSpotter both(
        ctctest::pair(ctctest::kPairFolder / "MelSpectrogram.mlmodelc", ctctest::copy("AudioEncoderBothHeads")), kBlank);
    expectRowsNear(both.runChunk(audio).logProbs, raw, 0.0f, "both heads");
}

TEST_F(CtcKeywordSpotterAudioTest, MalformedModelsFailWithTheirMessages) {
    // The rank is only noticed once the model has answered, so construction succeeds and the
    // failure comes from runChunk, with the shape in its message.
    const CtcKeywordSpotter rank2(
        ctctest::pair(ctctest::kPairFolder / "MelSpectrogram.mlmodelc", ctctest::copy("AudioEncoderRank2")), kBlank);
    try {
        rank2.runChunk(std::vector<float>(16000, 0.0f));
        FAIL() << "a rank-2 head was read";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error.message(), "Unexpected CTC output rank: [188, 1025]");
    }
    // The encoder in the mel model's place answers no mel features.
    const CtcKeywordSpotter swapped(ctctest::pair(ctctest::kPairFolder / "AudioEncoder.mlmodelc",
                                                  ctctest::kPairFolder / "AudioEncoder.mlmodelc"),
                                    kBlank);
    EXPECT_THROW(swapped.runChunk(std::vector<float>(16000, 0.0f)), std::exception);
    // A spotter can be built without models; it fails only when a pass needs them.
    const CtcKeywordSpotter unloaded(nullptr, kBlank);
    EXPECT_THROW(unloaded.runChunk(std::vector<float>(16000, 0.0f)), ASRError);
    // Empty audio runs no model at all.
    const auto empty = unloaded.spotKeywords({}, CustomVocabularyContext{});
    EXPECT_TRUE(empty.detections.empty() && empty.logProbs.empty());
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_EQ(empty.totalFrames, 0);
    EXPECT_TRUE(unloaded.computeChunkedCtcLogProbs({}).logProbs.empty());
}

TEST_F(CtcKeywordSpotterAudioTest, BlankBiasLowersOnlyTheBlank) {
    const std::vector<float> audio = ctctest::spell(kSpelled, 1, 2);
    const LogProbs plain = spotter.runChunk(audio).logProbs;
    // The last two arguments are temperature 1, which leaves the logits alone, and a blank bias of
    // 2.
    const CtcKeywordSpotter biased(models, kBlank, 1.0f, 2.0f);
    const LogProbs lowered = biased.runChunk(audio).logProbs;
    LogProbs expected = plain;
    // The bias is subtracted after the softmax, so the other tokens keep their values and a row no
    // longer sums to probability 1.
    for (auto& row : expected) row[kBlank] -= 2.0f;
    expectRowsNear(lowered, expected, 1e-6f, "blank bias");
}

TEST(CtcKeywordSpotterSoftmaxTest, LogSoftmaxWithTemperatureAndBlankBias) {
    const LogProbs logits = {{0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}, {}};
    const float ln2 = std::log(2.0f);
    const LogProbs plain = CtcKeywordSpotter::applyLogSoftmax(logits, 0, 1.0f, 0.0f);
    // Two equal logits share the probability, giving -ln 2 each. An empty row stays empty.
    EXPECT_NEAR(plain[0][0], -ln2, 1e-6f);
    // ln(e^2 + 2) is written as 2 + ln(1 + 2 e^-2), so the expected value is about -0.24.
    EXPECT_NEAR(plain[1][0], 2.0f - (2.0f + std::log(1.0f + 2.0f * std::exp(-2.0f))), 1e-6f);
    EXPECT_TRUE(plain[2].empty());
    // Temperature 2 halves the logits before the softmax.
    const LogProbs warm = CtcKeywordSpotter::applyLogSoftmax(logits, 0, 2.0f, 0.0f);
    // The second row becomes 1, 0, 0, and a zero logit ends at about -1.55.
    EXPECT_NEAR(warm[1][1], -(1.0f + std::log(1.0f + 2.0f * std::exp(-1.0f))), 1e-6f);
    // The bias lowers the blank without renormalising; an id past the row is ignored.
    const LogProbs biased = CtcKeywordSpotter::applyLogSoftmax(logits, 1, 1.0f, 2.0f);
    EXPECT_NEAR(biased[0][1], -ln2 - 2.0f, 1e-6f);
    EXPECT_NEAR(biased[0][0], -ln2, 1e-6f);
    // Compared for exact equality: with the blank id outside every row, a bias of 2 must change
    // nothing.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(logits, 7, 1.0f, 2.0f), plain);
}

TEST_F(CtcKeywordSpotterAudioTest, AStopRequestEndsLongAudioBetweenPasses) {
    std::stop_source stop;
    // Requested before the call, so both entry points meet a stop that is already set. The 300000
    // samples need two passes, which puts them on the chunked path.
    stop.request_stop();
    EXPECT_THROW(spotter.computeChunkedCtcLogProbs(std::vector<float>(300000, 0.0f), stop.get_token()),
                 platform::CancellationError);
    EXPECT_THROW(spotter.spotKeywords(std::vector<float>(300000, 0.0f), CustomVocabularyContext{}, std::nullopt,
                                      stop.get_token()),
                 platform::CancellationError);
}

} // namespace
} // namespace sonexa
