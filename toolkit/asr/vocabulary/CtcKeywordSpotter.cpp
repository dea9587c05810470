/*
 * Finds token sequences in a matrix of per-frame log-probabilities by dynamic programming and
 * turns the matches into timed detections. spotKeywordsInLogProbs picks the ids and the threshold
 * for a term and passes them to findDetections, which runs ctcWordSpot, reads the last column of
 * its matrices and can fold the hits through mergeOverlappingDetections. scoreTokensInWindow
 * applies the same alignment to a slice of frames and reports only the best match. Both divide by
 * the number of non-wildcard tokens. The searches read none of the stored members, so they depend
 * on their arguments alone.
 */
#include "toolkit/asr/vocabulary/CtcKeywordSpotter.h"

#include <algorithm>
#include <limits>

#include "toolkit/asr/vocabulary/ContextBiasingConstants.h"
#include "toolkit/asr/vocabulary/VocabularyText.h"

namespace sonexa {

namespace {

// The most negative finite float, not -infinity, so that sums with it stay comparable.
constexpr float negativeFloor = -std::numeric_limits<float>::max();

// A sequence made only of wildcards counts zero real tokens; dividing by 1 then keeps its score
// finite.
float normaliser(const std::vector<std::int64_t>& tokens) {
    const std::int64_t count = CtcKeywordSpotter::nonWildcardTokenCount(tokens);
    return count > 0 ? static_cast<float>(count) : 1.0f;
}

} // namespace

// A null model pointer is accepted here and only fails once runChunk needs a model; searching
// ready-made log-probabilities works without one.
CtcKeywordSpotter::CtcKeywordSpotter(std::shared_ptr<const CtcModels> models, std::int64_t blankId, float temperature,
                                     float blankBias)
    : models_(std::move(models)), blankId_(blankId), temperature_(temperature), blankBias_(blankBias) {}

std::int64_t CtcKeywordSpotter::nonWildcardTokenCount(const std::vector<std::int64_t>& tokens) {
    return static_cast<std::int64_t>(
        std::count_if(tokens.begin(), tokens.end(), [](std::int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

CtcKeywordSpotter::Alignment CtcKeywordSpotter::ctcWordSpot(const LogProbs& logProbs,
                                                            const std::vector<std::int64_t>& tokens) {
    const std::size_t frames = logProbs.size(), count = tokens.size();
    Alignment a;
    a.columns = count + 1;
    const std::size_t cells = (frames + 1) * a.columns;
    // Cells start as unreachable. The floor plus an ordinary negative log-probability rounds back
    // to the floor, so a path cannot grow out of a cell that no match has reached.
    a.scores.assign(cells, negativeFloor);
    a.startFrames.assign(cells, 0);
    a.endFrames.assign(cells, 0);
    auto at = [&](std::size_t t, std::size_t j) { return t * a.columns + j; };
    // Column 0 means that no token is matched yet. Being zero in every row, it lets a match begin
    // at any frame without paying for the frames before it.
    for (std::size_t t = 0; t <= frames; ++t) a.scores[at(t, 0)] = 0.0f;

    // Row t covers the first t frames and reads only row t - 1, so two tokens cannot share a
    // frame. For two tokens scoring -0.2 at frame 0 and -0.4 at frame 1, cell (2, 2) holds -0.6
    // with start 0 and end 2.
    for (std::size_t t = 1; t <= frames; ++t) {
        const std::vector<float>& row = logProbs[t - 1];
        const auto frame = static_cast<std::int64_t>(t - 1);
        for (std::size_t j = 1; j <= count; ++j) {
            const std::int64_t k = tokens[j - 1];
            const std::size_t here = at(t, j), enterCell = at(t - 1, j - 1), stayCell = at(t - 1, j);
            // A path's start is the frame its first token matched on, carried along the path; the
            // first token starts it at this frame.
            const std::int64_t enteredStart = j == 1 ? frame : a.startFrames[enterCell];
            auto keepPrevious = [&] {
                a.scores[here] = a.scores[stayCell];
                a.startFrames[here] = a.startFrames[stayCell];
                a.endFrames[here] = a.endFrames[stayCell];
            };
            if (k == ContextBiasingConstants::wildcardTokenId) {
                const float enter = a.scores[enterCell], stay = a.scores[stayCell];
                a.scores[here] = enter <= stay ? stay : enter;
                // On a tie the span follows the entering path, so the end moves to this frame
                // although the score is unchanged.
                if (enter >= stay) {
                    a.startFrames[here] = enteredStart;
                    a.endFrames[here] = static_cast<std::int64_t>(t);
                } else {
                    a.startFrames[here] = a.startFrames[stayCell];
                    a.endFrames[here] = a.endFrames[stayCell];
                }
            } else if (k >= 0 && static_cast<std::size_t>(k) < row.size()) {
                const float e = row[static_cast<std::size_t>(k)];
                const float advance = e + a.scores[enterCell];
                // With a log-probability at or below zero, repeating a token cannot beat leaving
                // the cell as it was, so this path wins only when the value is positive.
                const float repeat = e + a.scores[stayCell];
                const bool repeats = advance <= repeat;
                const float candidate = repeats ? repeat : advance;
                // The comparison is strict: on a tie the earlier match and its span are kept.
                if (a.scores[stayCell] < candidate) {
                    a.scores[here] = candidate;
                    a.startFrames[here] = repeats ? a.startFrames[stayCell] : enteredStart;
                    a.endFrames[here] = static_cast<std::int64_t>(t);
                } else {
                    keepPrevious();
                }
            }
            // Any other id leaves the cell unreachable, blocking every match that needs it.
        }
    }
    return a;
}

CtcKeywordSpotter::WindowScore CtcKeywordSpotter::scoreTokensInWindow(const LogProbs& logProbs,
                                                                      const std::vector<std::int64_t>& tokens,
                                                                      std::int64_t startFrame,
                                                                      std::int64_t endFrame) const {
    const std::int64_t frames = static_cast<std::int64_t>(logProbs.size());
    const std::int64_t lo = std::max<std::int64_t>(0, startFrame);
    const std::int64_t hi = std::min(frames, endFrame);
    const float negativeInfinity = -std::numeric_limits<float>::infinity();
    if (tokens.empty() || lo >= hi) return {negativeInfinity, lo, lo};
    // The alignment numbers its frames from the start of this copy, which is why lo is added back
    // to the result: local frames 3 to 9 in a window starting at 100 become 103 to 109.
    const LogProbs window(logProbs.begin() + lo, logProbs.begin() + hi);
    const std::size_t n = tokens.size();
    if (window.size() < n) return {negativeInfinity, lo, lo};
    const Alignment a = ctcWordSpot(window, tokens);
    float best = negativeFloor;
    std::size_t bestT = 0;
    // Each token consumes a frame of its own, so rows before n cannot hold a complete match. If no
    // row beats the floor, bestT stays 0 and the result is an empty span at lo with a floor-level
    // score.
    for (std::size_t t = n; t <= window.size(); ++t) {
        if (a.score(t, n) > best) {
            best = a.score(t, n);
            bestT = t;
        }
    }
    return {best / normaliser(tokens), lo + a.start(bestT, n), lo + a.end(bestT, n)};
}

std::vector<CtcKeywordSpotter::WindowScore> CtcKeywordSpotter::findDetections(const LogProbs& logProbs,
                                                                              const std::vector<std::int64_t>& tokens,
                                                                              bool mergeOverlapping,
                                                                              float threshold) const {
    std::vector<WindowScore> found;
    const std::size_t frames = logProbs.size(), n = tokens.size();
    if (n == 0 || frames == 0) return found;
    const float c = normaliser(tokens);
    const Alignment a = ctcWordSpot(logProbs, tokens);
    if (frames < n) return found;
    for (std::size_t t = n; t <= frames; ++t) {
        // Peaks and threshold are both judged on the per-token average, not on the raw sum.
        const float d = a.score(t, n) / c;
        // A missing neighbour counts as the floor, so the first and last possible end frames can
        // still qualify as peaks.
        const float previous = t > n ? a.score(t - 1, n) / c : negativeFloor;
        const float next = t < frames ? a.score(t + 1, n) / c : negativeFloor;
        // Only the last frame of a plateau counts, so one peak gives one detection.
        if (previous <= d && next < d && d >= threshold) found.push_back({d, a.start(t, n), a.end(t, n)});
    }
    if (found.empty()) {
        float best = negativeFloor;
        std::size_t bestT = 0;
        for (std::size_t t = n; t <= frames; ++t) {
            if (a.score(t, n) / c > best) {
                best = a.score(t, n) / c;
                bestT = t;
            }
        }
        if (best >= threshold) found.push_back({best, a.start(bestT, n), a.end(bestT, n)});
    }
    return mergeOverlapping ? mergeOverlappingDetections(std::move(found)) : found;
}

std::vector<CtcKeywordSpotter::WindowScore> CtcKeywordSpotter::mergeOverlappingDetections(
    std::vector<WindowScore> detections) {
    // Once sorted by start, an item can only meet the most recently merged span, so one pass is
    // enough.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const WindowScore& l, const WindowScore& r) { return l.startFrame < r.startFrame; });
    std::vector<WindowScore> merged;
    for (const WindowScore& item : detections) {
        // Ends are exclusive, so equality means the spans touch. Spans 4 to 10 at -2 and 10 to 14
        // at -1 become 10 to 14 at -1.
        if (!merged.empty() && merged.back().endFrame >= item.startFrame) {
            WindowScore& last = merged.back();
            // This must run before the score is updated, or the comparison would never see the old
            // score.
            if (item.score > last.score) last.startFrame = item.startFrame;
            last.score = std::max(last.score, item.score);
            last.endFrame = std::max(last.endFrame, item.endFrame);
        } else {
            merged.push_back(item);
        }
    }
    return merged;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsInLogProbs(
    const LogProbs& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    SpotKeywordsResult result;
    if (logProbs.empty()) return result;
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        if (VocabularyText::characterCount(term.text()) < customVocabulary.minTermLength) continue;
        // The CTC ids win whenever they are present. A present but empty list skips the term; it
        // does not fall back to the other ids.
        const std::optional<std::vector<std::int64_t>>& ids = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!ids || ids->empty()) continue;
        // Wildcards count towards this length. With a minimum score of -10, a term of five ids
        // gets -12 and one of three or fewer keeps -10; the default threshold is not adjusted.
        const auto count = static_cast<float>(ids->size());
        // Longer terms collect more log-probability mass, so their bar drops one unit per id past three.
        const float threshold = !minScore ? ContextBiasingConstants::defaultSpotterThreshold
                                          : *minScore - std::max(0.0f, count - 3.0f);
        for (const WindowScore& hit : findDetections(logProbs, *ids, true, threshold)) {
            // The end time comes from the exclusive end frame: at 0.08 s per frame, frames 10 to
            // 15 give 0.8 s to 1.2 s.
            result.detections.push_back({term, hit.score, frames, hit.startFrame, hit.endFrame,
                                         static_cast<double>(hit.startFrame) * frameDuration,
                                         static_cast<double>(hit.endFrame) * frameDuration});
        }
    }
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    result.totalFrames = frames;
    return result;
}

} // namespace sonexa
