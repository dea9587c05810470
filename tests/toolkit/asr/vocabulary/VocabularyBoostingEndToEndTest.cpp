// Audio -> CTC log-probabilities -> keyword spotting -> rescoring, over the generated pair fetched
// from the fake model repository.

#include <filesystem>
#include <map>
#include <system_error>

#include <gtest/gtest.h>

#include "CtcPairFixtures.h"
#include "toolkit/asr/vocabulary/CtcKeywordSpotter.h"
#include "toolkit/asr/vocabulary/CtcTokenizer.h"
#include "toolkit/asr/vocabulary/CustomVocabularyContext.h"
#include "toolkit/asr/vocabulary/VocabularyRescorer.h"

namespace sonexa {
namespace {

namespace fs = std::filesystem;

// Copies the matches in the order they were found. An unspotted term gives an empty list, so
// callers check the size before they index.
std::vector<CtcKeywordSpotter::KeywordDetection> detectionsOf(const CtcKeywordSpotter::SpotKeywordsResult& result,
                                                             const std::string& term) {
    std::vector<CtcKeywordSpotter::KeywordDetection> out;
    for (const auto& detection : result.detections)
        if (detection.term.text() == term) out.push_back(detection);
    return out;
}

// Starts each test from a vocabulary and a model pair loaded through the public entry point, with
// the base fixture providing the server and a new data folder.
class VocabularyBoostingEndToEndTest : public ctctest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        // FAIL in the base SetUp only returns from that function, so without this check the load
        // would go on with no server listening.
        if (HasFatalFailure()) return;
        // Two terms, one with an alias; the # line must not become a third.
        testsupport::writeFile(data / "terms.txt", "# team words\nKubernetes\nGitHub: git hub\n");
        auto [loaded, pair] = CustomVocabularyContext::loadWithCtcTokens((data / "terms.txt").string(),
                                                                         CtcModelVariant::ctc110m);
        vocabulary = std::move(loaded);
        models = std::make_shared<CtcModels>(std::move(pair));
        // Inverts the vocabulary, so tests can name tokens by their text.
        for (const auto& [id, piece] : models->vocabulary) ids[piece] = id;
    }

    std::vector<std::int64_t> tokens(const std::vector<std::string>& pieces) const {
        std::vector<std::int64_t> out;
        // at() throws for a piece that is not in the vocabulary, so a mistyped piece fails the
        // test instead of adding an entry with id 0.
        for (const std::string& piece : pieces) out.push_back(ids.at(piece));
        return out;
    }

    // Two frames (0.16 s) per token after two frames of silence.
    static std::vector<TokenTiming> heard(const std::vector<std::pair<std::string, int>>& words) {
        std::vector<TokenTiming> out;
        int frame = 2;
        for (const auto& [word, pieces] : words) {
            out.push_back({"\u2581" + word, 0, frame * 0.08, (frame + 2 * pieces) * 0.08, 0.9f});
            frame += 2 * pieces;
        }
        return out;
    }

    CustomVocabularyContext vocabulary;
    std::shared_ptr<const CtcModels> models;
    std::map<std::string, std::int64_t> ids;
};

TEST_F(VocabularyBoostingEndToEndTest, TermsGetTheTokensOfTheDownloadedTokenizer) {
    ASSERT_EQ(vocabulary.terms.size(), 2u);
    EXPECT_EQ(vocabulary.terms[0].text(), "Kubernetes");
    // The ids are those of the lower-case pieces, although the term keeps its capitals.
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds(), tokens({"▁ku", "ber", "net", "es"}));
    EXPECT_FALSE(vocabulary.terms[0].tokenIds());
    EXPECT_EQ(vocabulary.terms[1].text(), "GitHub");
    // No larger piece is used for this term, so it falls apart into the word mark and single
    // letters.
    EXPECT_EQ(vocabulary.terms[1].ctcTokenIds(), tokens({"▁", "g", "i", "t", "h", "u", "b"}));
    EXPECT_EQ(vocabulary.minTermLength, 3);
    EXPECT_EQ(models->vocabulary.size(), 1024u);
    EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)));
}

TEST_F(VocabularyBoostingEndToEndTest, TheFirstFailingStepEndsTheLoad) {
    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((data / "missing.txt").string(), CtcModelVariant::ctc110m),
                 std::system_error);
    // modelsExist does not ask for tokenizer.json, so the folder still counts as complete and the
    // file is not fetched again. The load therefore gets as far as the tokenizer and fails there.
    fs::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json");
    try {
        CustomVocabularyContext::loadWithCtcTokens((data / "terms.txt").string(), CtcModelVariant::ctc110m);
        FAIL() << "loaded without a tokenizer";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    }
}

TEST_F(VocabularyBoostingEndToEndTest, ASpelledTermIsSpottedAndReplacesTheWordsHeard) {
    const CtcKeywordSpotter spotter(models, ctctest::kBlank);
    // Two frames of silence, then two for each of the eight tokens. "▁the" takes frames 2 and 3,
    // "▁ku" starts at 4 and "es" at 10, which is where the expected frames below come from.
    const auto audio = ctctest::spell(tokens({"▁the", "▁ku", "ber", "net", "es", "▁cl", "ust", "er"}));
    const auto spotted = spotter.spotKeywords(audio, vocabulary, -3.0f);
    ASSERT_EQ(detectionsOf(spotted, "Kubernetes").size(), 1u);
    const auto found = detectionsOf(spotted, "Kubernetes")[0];
    EXPECT_EQ(found.term.text(), "Kubernetes");
    EXPECT_GT(found.score, -0.1f);
    // From the first frame of "▁ku" to just past the first frame of "es".
    EXPECT_EQ(found.startFrame, 4);
    EXPECT_EQ(found.endFrame, 11);
    EXPECT_DOUBLE_EQ(found.startTime, 4 * spotted.frameDuration);
    EXPECT_EQ(found.totalFrames, spotted.totalFrames);
    // The spelled audio fills 18 frames (2 + 8 * 2); the encoder reports one more.
    EXPECT_EQ(spotted.totalFrames, 19);

    const VocabularyRescorer rescorer = VocabularyRescorer::create(spotter, vocabulary);
    // "kuber" and "netties" together cover frames 4 to 12, exactly the four tokens of the spotted
    // term, so two heard words can give way to one.
    const auto timings = heard({{"the", 1}, {"kuber", 2}, {"netties", 2}, {"cluster", 3}});
    const auto output = rescorer.rescore("the kuber netties cluster", timings, spotted.logProbs, spotted.frameDuration,
                                         3.0f, 0.5, 0.5f);
    EXPECT_EQ(output.text, "the Kubernetes cluster");
    EXPECT_TRUE(output.wasModified);
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "kuber netties");
    EXPECT_EQ(output.replacements[0].replacementWord, "Kubernetes");
    EXPECT_TRUE(output.replacements[0].shouldReplace);

    // What decides is the audio: the words kept over their own recording below are replaced over this one.
    const auto other = rescorer.rescore("the cuber nettis cluster",
                                        heard({{"the", 1}, {"cuber", 3}, {"nettis", 5}, {"cluster", 3}}),
                                        spotted.logProbs, spotted.frameDuration, 3.0f, 0.5, 0.5f);
    EXPECT_EQ(other.text, "the Kubernetes cluster");
}

// Counterpart of the test above: the same words and timings, now with audio that really spells
// them. The term is not spotted, and the rescorer, which is still run, leaves the sentence alone.
TEST_F(VocabularyBoostingEndToEndTest, ARecordingOfTheWordsHeardKeepsThem) {
    const CtcKeywordSpotter spotter(models, ctctest::kBlank);
    // "cuber" is three pieces and "nettis" five, the counts given to heard below, so the words
    // line up with the audio at frames 4 to 10 and 10 to 20.
    const auto audio = ctctest::spell(
        tokens({"▁the", "▁c", "u", "ber", "▁", "net", "t", "i", "s", "▁cl", "ust", "er"}));
    const auto spotted = spotter.spotKeywords(audio, vocabulary, -3.0f);
    EXPECT_TRUE(detectionsOf(spotted, "Kubernetes").empty());
    const VocabularyRescorer rescorer = VocabularyRescorer::create(spotter, vocabulary);
    const auto output = rescorer.rescore("the cuber nettis cluster",
                                         heard({{"the", 1}, {"cuber", 3}, {"nettis", 5}, {"cluster", 3}}),
                                         spotted.logProbs, spotted.frameDuration, 3.0f, 0.5, 0.5f);
    EXPECT_EQ(output.text, "the cuber nettis cluster");
    EXPECT_FALSE(output.wasModified);
}

TEST_F(VocabularyBoostingEndToEndTest, LongRecordingsAreSpottedAcrossPasses) {
    const CtcKeywordSpotter spotter(models, ctctest::kBlank);
    std::vector<float> audio;
    // 200 frames are 256000 samples, more than the 240000 of kPassSamples, so the term starts
    // beyond what one pass holds.
    ctctest::appendSilence(audio, 200);
    for (std::int64_t token : tokens({"▁ku", "ber", "net", "es"})) ctctest::appendTone(audio, token, 2);
    // Pads with silence from 266240 samples, where the term ends, to 300000.
    audio.resize(300000, 0.0f);
    const auto spotted = spotter.spotKeywords(audio, vocabulary, -3.0f);
    const auto found = detectionsOf(spotted, "Kubernetes");
    // Exactly one detection: splitting the audio into passes must neither lose the term nor report
    // it twice.
    ASSERT_EQ(found.size(), 1u);
    // One pass is 187.5 frames, not a whole number, so the start may be off by a frame. The time
    // must still count from the beginning of the recording, about 16 s, not from the start of a
    // pass.
    EXPECT_NEAR(double(found[0].startFrame), 200.0, 1.0);
    EXPECT_NEAR(found[0].startTime, 200 * 0.08, 0.1);
}

} // namespace
} // namespace sonexa
