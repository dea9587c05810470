/*
 * Checks CTC prefix beam search with and without an ARPA word language model. Most cases go
 * through the `search` helper, whose defaults keep all seven classes as candidates, while
 * scoreBeamWord and logAddExp are called directly so that their arithmetic can be followed by
 * hand. The language model cases tie two first syllables acoustically, so that word scores alone
 * settle the winner. The last test expects the same text from MLMultiArray logits.
 */
#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLMultiArray.h"
#include "testing/TempDir.h"
#include "toolkit/asr/families/ctc/CtcPrefixBeamSearch.h"

using namespace sonexa;

namespace {

constexpr int64_t kBeamBlank = 0;
constexpr int kClasses = 7;
// A piece with the U+2581 marker opens a new word and one without it continues the current word,
// so 1, 2, 3, 4 read "nihao shijie". The language model sees those joined words, not the pieces.
const CtcVocabulary kBeamVocabulary = {{1, "\xE2\x96\x81ni"}, {2, "hao"}, {3, "\xE2\x96\x81shi"},
                                   {4, "jie"},           {5, "\xE2\x96\x81mi"}, {6, "a"}};

// A near-certain frame: the best class close to 0, every other class very low.
std::vector<float> certain(int64_t best) {
    // At -20 a class has a probability of about 2e-9, too little for alternative paths to compete
    // with the peak.
    std::vector<float> values(kClasses, -20.0f);
    values[static_cast<size_t>(best)] = -0.001f;
    return values;
}

std::vector<std::vector<float>> certainFrames(std::initializer_list<int64_t> best) {
    std::vector<std::vector<float>> frames;
    for (const int64_t b : best) frames.push_back(certain(b));
    return frames;
}

std::string search(const std::vector<std::vector<float>>& frames, const ARPALanguageModel* lm = nullptr,
                   int beam = 8, int candidates = kClasses, float weight = 1.0f, float bonus = 0.0f,
                   int64_t blank = kBeamBlank) {
    // The library takes the blank id before the candidate count, whereas this helper puts blank
    // last so that most callers can leave it out.
    return ctcPrefixBeamSearch(frames, kBeamVocabulary, lm, beam, blank, candidates, weight, bonus);
}

} // namespace

TEST(CtcPrefixBeamSearchTest, EmptyInputsAndZeroWidthsGiveEmptyText) {
    EXPECT_EQ(search({}), "");
    // An empty first frame gives empty text even though the second frame clearly says "a".
    EXPECT_EQ(search({{}, certain(6)}), "");
    EXPECT_EQ(search(certainFrames({1, 2}), nullptr, 0), "");
    EXPECT_EQ(search(certainFrames({1, 2}), nullptr, 8, 0), "");
    EXPECT_EQ(search(certainFrames({1, 2}), nullptr, -3), "");
}

TEST(CtcPrefixBeamSearchTest, CollapsesLikeGreedyOnNearCertainFrames) {
    EXPECT_EQ(search(certainFrames({6, 6})), "a");
    EXPECT_EQ(search(certainFrames({6, kBeamBlank, 6})), "aa");
    EXPECT_EQ(search(certainFrames({1, 2, kBeamBlank, 3, 4})), "nihao shijie");
    // A blank id outside the frame makes every blank step impossible; the search still runs.
    EXPECT_EQ(search(certainFrames({1, 2, 3, 4}), nullptr, 8, kClasses, 1.0f, 0.0f, 99), "nihao shijie");
}

TEST(CtcPrefixBeamSearchTest, WeightAndBonusDoNothingWithoutLanguageModel) {
    auto frames = certainFrames({1, 2, 3, 4});
    // The tie leaves the outcome open to the smallest extra score. Which word wins is not
    // asserted, only that extreme weights and bonuses leave the result unchanged.
    frames[0][5] = frames[0][1]; // ni and mi tied
    const std::string plain = search(frames);
    EXPECT_EQ(search(frames, nullptr, 8, kClasses, 50.0f, -100.0f), plain);
    EXPECT_EQ(search(frames, nullptr, 8, kClasses, -50.0f, 100.0f), plain);
}

TEST(CtcPrefixBeamSearchTest, ShortFramesReadMissingValuesAsMinusInfinity) {
    auto frames = certainFrames({1, 2, 3});
    frames[1] = {-5.0f, -9.0f, -0.001f}; // shorter than the first frame: classes 3..6 have no value
    EXPECT_EQ(search(frames), "nihao shi");
}

TEST(CtcPrefixBeamSearchTest, ScoreBeamWordAddsWeightedScoreAndBonusOfThePendingWord) {
    ARPALanguageModel lm;
    lm.unigrams["nihao"] = {-2.0f, -0.5f};
    // Each entry holds a score followed by a back-off weight. The bigram is used when the pair is
    // listed; otherwise the back-off of the previous word comes in.
    lm.bigrams["nihao"]["shijie"] = {-1.0f, 0.0f};
    const CtcBeam beam{{1, 2, 3, 4}, -1.0f, -2.0f, 3.0f, {"shi", "jie"}, std::string("nihao")};

    const CtcBeam scored = scoreBeamWord(beam, &lm, 0.5f, 0.25f);
    // The pending pieces join to "shijie", and the bigram after "nihao" scores -1.0. Weighted by
    // 0.5 and with the bonus 0.25, the score goes from 3.0 to 2.75.
    EXPECT_FLOAT_EQ(scored.lmScore, 3.0f + 0.5f * -1.0f + 0.25f);
    EXPECT_EQ(scored.prevWord, std::optional<std::string>("nihao")); // not moved
    EXPECT_EQ(scored.wordPieces, beam.wordPieces);

    CtcBeam unknown = beam;
    unknown.wordPieces = {"zzz"};
    // "zzz" is not listed after "nihao", so the back-off -0.5 and the unknown-word score -23.026
    // are both added.
    EXPECT_FLOAT_EQ(scoreBeamWord(unknown, &lm, 1.0f, 0.0f).lmScore, 3.0f - 0.5f - 23.026f);

    CtcBeam noWord = beam;
    noWord.wordPieces.clear();
    // With no pending word, or with no model, even the bonus of 5 must not be added.
    EXPECT_FLOAT_EQ(scoreBeamWord(noWord, &lm, 1.0f, 5.0f).lmScore, 3.0f);
    EXPECT_FLOAT_EQ(scoreBeamWord(beam, nullptr, 1.0f, 5.0f).lmScore, 3.0f);

    // Minus infinity is the logarithm of zero, so adding it has to return the other operand
    // unchanged.
    EXPECT_FLOAT_EQ(logAddExp(-std::numeric_limits<float>::infinity(), -2.0f), -2.0f);
    EXPECT_NEAR(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f), 1e-6);
}

TEST(CtcPrefixBeamSearchTest, LanguageModelDecidesBetweenAcousticallyTiedPrefixes) {
    // ▁ni and ▁mi are tied in the first frame; only the language model tells nihao from mihao.
    auto frames = certainFrames({1, 2, 3, 4});
    frames[0][5] = frames[0][1];

    ARPALanguageModel prefersNihao;
    prefersNihao.unigrams["nihao"] = {-1.0f, 0.0f};
    prefersNihao.unigrams["shijie"] = {-2.0f, 0.0f};
    // "mihao" is missing from this model and takes the unknown-word score, far below the -1.0 of
    // "nihao".
    EXPECT_EQ(search(frames, &prefersNihao), "nihao shijie");

    ARPALanguageModel prefersMihao;
    prefersMihao.unigrams["mihao"] = {-1.0f, 0.0f};
    prefersMihao.unigrams["shijie"] = {-2.0f, 0.0f};
    EXPECT_EQ(search(frames, &prefersMihao), "mihao shijie");

    // The bigram after the completed first word counts too: both first words are unknown, and only
    // mihao is followed by a listed shijie.
    ARPALanguageModel bigramOnly;
    bigramOnly.bigrams["mihao"]["shijie"] = {-0.1f, 0.0f};
    EXPECT_EQ(search(frames, &bigramOnly), "mihao shijie");

    testsupport::TempDir dir;
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before it is loaded. "mihao" at -0.5 beats "nihao" at -4 in any logarithm base.
    std::ofstream(dir / "lm.arpa") << "\\data\\\nngram 1=2\n\n\\1-grams:\n-4\tnihao\n-0.5\tmihao\n-1\tshijie\n"
                                      "\\end\\\n";
    const auto loaded = ARPALanguageModel::load(dir / "lm.arpa");
    EXPECT_EQ(search(frames, &loaded), "mihao shijie");
}

TEST(CtcPrefixBeamSearchTest, LogitsOfAnyTypeMatchTheFrameSearch) {
    const std::vector<int64_t> best = {1, 2, kBeamBlank, 3, 4};
    // Half precision rounds -0.001 slightly, but the gap to -20 is so wide that both types must
    // give the same text.
    for (const auto type : {platform::MLMultiArrayDataType::float32, platform::MLMultiArrayDataType::float16}) {
        platform::MLMultiArray logits({1, static_cast<int64_t>(best.size()), kClasses}, type);
        for (size_t t = 0; t < best.size(); ++t)
            for (int64_t v = 0; v < kClasses; ++v)
                logits.setValue({0, static_cast<int64_t>(t), v}, v == best[t] ? -0.001 : -20.0);
        EXPECT_EQ(ctcPrefixBeamSearchLogits(logits, kBeamVocabulary, nullptr, 8, kBeamBlank, kClasses, 1.0f, 0.0f),
                  "nihao shijie");
    }
    platform::MLMultiArray rankTwo({5, kClasses}, platform::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcPrefixBeamSearchLogits(rankTwo, kBeamVocabulary, nullptr, 8, kBeamBlank, kClasses, 1.0f, 0.0f), "");
}
