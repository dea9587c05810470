/*
 * Turns per-frame CTC class scores into text by taking the best class of each frame, collapsing
 * the run of classes and joining the pieces of the ids that remain. Both decoders feed a
 * CtcCollapse in frame order, because whether a class is emitted depends on the frame before it,
 * and then pass its ids to ctcTokenIdsToText. They differ only in how the scores are read.
 */
#include "toolkit/asr/families/ctc/CtcGreedyDecoding.h"

#include <limits>
#include <optional>

#include "platform/ml/MLMultiArray.h"
#include "toolkit/asr/families/ctc/CtcText.h"

namespace sonexa {

namespace {

// Collapses best classes into token ids: a class repeated in adjacent frames is emitted once, a
// blank between two occurrences keeps both.
class CtcCollapse {
public:
    explicit CtcCollapse(int64_t blankId) : blankId_(blankId) {}
    void push(int64_t best) {
        if (best == blankId_) {
            // Remembering the blank lets the same class be emitted again: with blank 0, the
            // classes 5 5 0 5 give the ids 5 5.
            previous_ = blankId_;
            return;
        }
        if (best == previous_) return;
        ids_.push_back(best);
        previous_ = best;
    }
    const std::vector<int64_t>& ids() const { return ids_; }

private:
    int64_t blankId_;
    // Class indices start at 0, so -1 lets the first frame's class through.
    int64_t previous_ = -1;
    std::vector<int64_t> ids_;
};

constexpr std::string_view kWordMarker = "\xE2\x96\x81"; // U+2581

} // namespace

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId) {
    CtcCollapse collapse(blankId);
    for (const auto& frame : logProbs) {
        if (frame.empty()) continue;
        int64_t best = 0;
        float bestValue = frame[0];
        for (size_t v = 1; v < frame.size(); ++v) {
            if (frame[v] > bestValue) bestValue = frame[v], best = static_cast<int64_t>(v);
        }
        collapse.push(best);
    }
    return ctcTokenIdsToText(collapse.ids(), vocabulary);
}

std::string ctcGreedyDecodeLogits(const platform::MLMultiArray& logits, const CtcVocabulary& vocabulary,
                                  int64_t blankId) {
    const auto& shape = logits.shape();
    // Element access honours the element type and the strides; reading the buffer raw as float32
    // would walk past the end of a float16 array.
    if (shape.size() < 3 || shape[0] < 1) return "";
    // Only the first batch item is decoded: index[0] and any axes after the third stay 0.
    const int64_t frames = shape[1];
    const int64_t classes = shape[2];
    std::vector<int64_t> index(shape.size(), 0);
    CtcCollapse collapse(blankId);
    for (int64_t t = 0; t < frames; ++t) {
        index[1] = t;
        int64_t best = 0;
        float bestValue = -std::numeric_limits<float>::infinity();
        for (int64_t v = 0; v < classes; ++v) {
            index[2] = v;
            const auto value = static_cast<float>(logits.value(index));
            if (value > bestValue) bestValue = value, best = v;
        }
        collapse.push(best);
    }
    return ctcTokenIdsToText(collapse.ids(), vocabulary);
}

std::string ctcTokenIdsToText(const std::vector<int64_t>& tokenIds, const CtcVocabulary& vocabulary) {
    std::string joined;
    for (const int64_t id : tokenIds) {
        const auto piece = vocabulary.find(id);
        if (piece != vocabulary.end()) joined += piece->second;
    }
    std::string text;
    text.reserve(joined.size());
    for (size_t i = 0; i < joined.size();) {
        // Markers are matched in the joined bytes, so one in the middle of a piece, or split
        // across two pieces, also becomes a space.
        if (joined.compare(i, kWordMarker.size(), kWordMarker) == 0) {
            text += ' ';
            i += kWordMarker.size();
        } else {
            text += joined[i++];
        }
    }
    // Drops the space made by the first word's marker: "▁a", "b", "▁c" give "ab c".
    return ctc_text::trimWhitespace(text);
}

} // namespace sonexa
