/*
 * Searches for the most probable token sequence by keeping a bounded set of prefixes and summing
 * the probabilities of the paths that lead to the same prefix. In each frame the kept beams take
 * the blank and the best candidate classes, a BeamTable merges the results by prefix, and the list
 * is sorted by acoustic plus language model score and cut to the beam width. A word is scored when
 * the marker of the next word arrives, so the last word is scored after the final frame by
 * scoreBeamWord.
 */
#include "toolkit/asr/families/ctc/CtcPrefixBeamSearch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "platform/ml/MLMultiArray.h"

namespace sonexa {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kBeamWordMarker = "\xE2\x96\x81"; // U+2581

std::string joined(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& piece : pieces) word += piece;
    return word;
}

// NaN orders below everything so sorting stays a strict weak ordering.
float orderable(float value) {
    return std::isnan(value) ? kMinusInfinity : value;
}

// Beams of one frame keyed by prefix, listed in the order they were created.
class BeamTable {
public:
    enum class Field { blank, nonBlank };

    // Adds x to `field` of the entry for `prefix`, creating it from `seed` when absent.
    void receive(const std::vector<int64_t>& prefix, Field field, float x, const CtcBeam& seed) {
        // The index stores positions in beams_ rather than pointers, so it stays right when the
        // vector grows; beams_.size() is the slot the push_back below fills.
        const auto [it, inserted] = index_.try_emplace(prefix, beams_.size());
        if (inserted) {
            // The language model state comes from the first arrival. Equal prefixes spell equal
            // words, so later arrivals only add probability.
            CtcBeam beam = seed;
            beam.prefix = prefix;
            beam.pBlank = field == Field::blank ? x : kMinusInfinity;
            beam.pNonBlank = field == Field::nonBlank ? x : kMinusInfinity;
            beams_.push_back(std::move(beam));
            return;
        }
        CtcBeam& beam = beams_[it->second];
        float& target = field == Field::blank ? beam.pBlank : beam.pNonBlank;
        target = logAddExp(target, x);
    }

    // Empties the table while index_ keeps its old positions, so nothing may be received
    // afterwards.
    std::vector<CtcBeam> takeBeams() { return std::move(beams_); }

private:
    std::map<std::vector<int64_t>, size_t> index_;
    std::vector<CtcBeam> beams_;
};

} // namespace

// Computes ln(exp(a) + exp(b)) with the larger value factored out, so one exponential is 1 and
// very negative inputs do not both underflow to 0: a = b = -1000 gives about -999.31. The early
// returns are needed because two infinities would make a - m NaN.
float logAddExp(float a, float b) {
    if (a == kMinusInfinity) return b;
    if (b == kMinusInfinity) return a;
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// Paths ending in a blank and paths ending in a token spell the same prefix, so their
// probabilities are summed.
float CtcBeam::acousticScore() const {
    return logAddExp(pBlank, pNonBlank);
}

CtcBeam scoreBeamWord(CtcBeam beam, const ARPALanguageModel* languageModel, float lmWeight, float wordBonus) {
    if (languageModel == nullptr) return beam;
    const std::string word = joined(beam.wordPieces);
    if (word.empty()) return beam;
    // Only the word score is weighted: weight 0.5, score -4 and bonus 1 add -1 to lmScore.
    beam.lmScore += lmWeight * languageModel->score(word, beam.prevWord) + wordBonus;
    return beam;
}

std::string ctcPrefixBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, int beamWidth, int64_t blankId,
                                int candidatesPerFrame, float lmWeight, float wordBonus) {
    if (logProbs.empty() || logProbs.front().empty()) return "";
    const auto classes = static_cast<int64_t>(logProbs.front().size());
    const auto width = static_cast<size_t>(std::max(beamWidth, 0));
    const auto candidateCount = static_cast<size_t>(std::max(candidatesPerFrame, 0));

    // The empty prefix starts with probability 1 (log 0) on the blank side, as if a blank came
    // before the first frame.
    std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, kMinusInfinity, 0.0f, {}, std::nullopt}};
    std::vector<int64_t> candidates;
    candidates.reserve(static_cast<size_t>(classes));
    for (const auto& frame : logProbs) {
        // A frame shorter than the first has no value for the classes beyond its end.
        const auto valueAt = [&](int64_t id) {
            return id >= 0 && id < static_cast<int64_t>(frame.size()) ? frame[static_cast<size_t>(id)]
                                                                       : kMinusInfinity;
        };
        const float blankValue = valueAt(blankId);

        candidates.clear();
        for (int64_t id = 0; id < classes; ++id)
            if (id != blankId) candidates.push_back(id);
        // The sort is stable, so among equal values the lower class ids survive the cut.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](int64_t a, int64_t b) { return orderable(valueAt(a)) > orderable(valueAt(b)); });
        if (candidates.size() > candidateCount) candidates.resize(candidateCount);

        BeamTable next;
        for (const CtcBeam& beam : beams) {
            const float s = beam.acousticScore();
            // A blank leaves the prefix as it is, whichever way its paths ended, so the combined
            // score s goes into pBlank.
            next.receive(beam.prefix, BeamTable::Field::blank, s + blankValue, beam);

            for (const int64_t c : candidates) {
                const float p = valueAt(c);
                const auto found = vocabulary.find(c);
                const std::string piece = found != vocabulary.end() ? found->second : std::string();
                const bool repeat = beam.lastToken() == c;

                CtcBeam extension;
                extension.lmScore = beam.lmScore;
                extension.wordPieces = beam.wordPieces;
                extension.prevWord = beam.prevWord;
                if (languageModel != nullptr) {
                    // A marker opens a new word, which completes the pieces gathered so far: after
                    // "▁he" and "llo", the piece "▁wor" scores "hello" and leaves "wor" pending.
                    if (piece.rfind(kBeamWordMarker, 0) == 0) {
                        const std::string completed = joined(beam.wordPieces);
                        // Nothing is pending at the first word's marker, so neither a score nor a
                        // bonus is added there.
                        if (!completed.empty()) {
                            extension.lmScore +=
                                lmWeight * languageModel->score(completed, beam.prevWord) + wordBonus;
                            extension.prevWord = completed;
                        }
                        const std::string rest = piece.substr(kBeamWordMarker.size());
                        extension.wordPieces = rest.empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{rest};
                    } else {
                        extension.wordPieces.push_back(piece);
                    }
                }

                std::vector<int64_t> extended = beam.prefix;
                extended.push_back(c);
                // A repeated class has two readings. Paths already ending in the token just hold
                // it, so [7] stays [7]; paths ending in a blank start a second occurrence and give
                // [7, 7]. Using s for either would mix the two.
                if (repeat) {
                    next.receive(beam.prefix, BeamTable::Field::nonBlank, beam.pNonBlank + p, beam);
                    next.receive(extended, BeamTable::Field::nonBlank, beam.pBlank + p, extension);
                } else {
                    next.receive(extended, BeamTable::Field::nonBlank, s + p, extension);
                }
            }
        }

        beams = next.takeBeams();
        // The ranking counts completed words only; a word still being built has not yet affected
        // lmScore.
        std::stable_sort(beams.begin(), beams.end(), [](const CtcBeam& a, const CtcBeam& b) {
            return orderable(a.totalScore()) > orderable(b.totalScore());
        });
        if (beams.size() > width) beams.resize(width);
    }

    const CtcBeam* best = nullptr;
    std::vector<CtcBeam> scored;
    scored.reserve(beams.size());
    for (const CtcBeam& beam : beams) scored.push_back(scoreBeamWord(beam, languageModel, lmWeight, wordBonus));
    // `best` points into `scored`, so that vector must be complete before this loop and must not
    // grow after it.
    for (const CtcBeam& beam : scored) {
        if (best == nullptr || beam.totalScore() > best->totalScore()) best = &beam;
    }
    // A beam width of 0 removes all beams after the first frame and ends here.
    if (best == nullptr) return "";
    return ctcTokenIdsToText(best->prefix, vocabulary);
}

std::string ctcPrefixBeamSearchLogits(const platform::MLMultiArray& logits, const CtcVocabulary& vocabulary,
                                      const ARPALanguageModel* languageModel, int beamWidth, int64_t blankId,
                                      int candidatesPerFrame, float lmWeight, float wordBonus) {
    const auto& shape = logits.shape();
    if (shape.size() < 3 || shape[0] < 1) return "";
    // Copies the first batch item only; index[0] and any axes after the third stay 0.
    std::vector<int64_t> index(shape.size(), 0);
    std::vector<std::vector<float>> frames(static_cast<size_t>(shape[1]));
    for (int64_t t = 0; t < shape[1]; ++t) {
        index[1] = t;
        auto& frame = frames[static_cast<size_t>(t)];
        frame.resize(static_cast<size_t>(shape[2]));
        for (int64_t v = 0; v < shape[2]; ++v) {
            index[2] = v;
            frame[static_cast<size_t>(v)] = static_cast<float>(logits.value(index));
        }
    }
    return ctcPrefixBeamSearch(frames, vocabulary, languageModel, beamWidth, blankId, candidatesPerFrame, lmWeight,
                               wordBonus);
}

} // namespace sonexa
