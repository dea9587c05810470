/*
 * Turns speaker-labelled segments into seconds of missed speech, false alarm and confusion. Both
 * lists become one activity row per speaker over the same frames; frames near a reference boundary
 * are taken out, the speaker pairing with the most shared time is searched for, and the errors are
 * summed frame by frame under it.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Diarization error rate of a hypothesis against a reference, scored on 10-ms frames with a collar
// around every reference boundary and the best one-to-one mapping of hypothesis to reference speakers.
namespace testsupport {

struct ScoredSegment {
    std::string speaker;
    double start = 0;
    double end = 0;
};

struct DiarizationScore {
    double missed = 0, falseAlarm = 0, confusion = 0, scored = 0; // seconds
    // Can exceed 1, since false alarms add to the errors but not to `scored`, which counts two
    // speakers at once twice.
    double errorRate() const { return scored > 0 ? (missed + falseAlarm + confusion) / scored : 0; }
};

inline DiarizationScore scoreDiarization(const std::vector<ScoredSegment>& reference,
                                         const std::vector<ScoredSegment>& hypothesis, double collarSeconds = 0.25,
                                         double frameSeconds = 0.01) {
    double end = 0;
    for (const auto& s : reference) end = std::max(end, s.end);
    for (const auto& s : hypothesis) end = std::max(end, s.end);
    const auto frames = static_cast<std::size_t>(std::ceil(end / frameSeconds));
    auto index = [](const std::vector<ScoredSegment>& segments) {
        std::map<std::string, std::size_t> ids;
        // emplace() leaves a known speaker's id alone, so ids run from 0 without gaps and can
        // index the rows.
        for (const auto& s : segments) ids.emplace(s.speaker, ids.size());
        return ids;
    };
    const auto refIds = index(reference), hypIds = index(hypothesis);
    auto activity = [&](const std::vector<ScoredSegment>& segments, const std::map<std::string, std::size_t>& ids) {
        std::vector<std::vector<char>> active(ids.size(), std::vector<char>(frames, 0));
        for (const auto& s : segments)
            for (std::size_t f = 0; f < frames; ++f) {
                // A frame is judged by its middle: a segment from 0 to 0.02 s covers 0.005 and
                // 0.015, so frames 0 and 1.
                const double t = (static_cast<double>(f) + 0.5) * frameSeconds;
                if (t >= s.start && t < s.end) active[ids.at(s.speaker)][f] = 1;
            }
        return active;
    };
    const auto ref = activity(reference, refIds), hyp = activity(hypothesis, hypIds);
    std::vector<char> scored(frames, 1);
    for (const auto& s : reference)
        for (const double boundary : {s.start, s.end})
            for (std::size_t f = 0; f < frames; ++f) {
                const double t = (static_cast<double>(f) + 0.5) * frameSeconds;
                // With the defaults, a boundary at 1 s takes out frames 75 to 124.
                if (std::abs(t - boundary) < collarSeconds) scored[f] = 0;
            }
    // Overlap in frames of every (hypothesis, reference) pair, then the best one-to-one mapping.
    std::vector<std::vector<double>> overlap(hyp.size(), std::vector<double>(ref.size(), 0));
    for (std::size_t h = 0; h < hyp.size(); ++h)
        for (std::size_t r = 0; r < ref.size(); ++r)
            for (std::size_t f = 0; f < frames; ++f) overlap[h][r] += scored[f] && hyp[h][f] && ref[r][f];
    std::vector<int> mapping(hyp.size(), -1), best;
    // Below any real total, so that even a mapping without overlap fills `best`, which is indexed
    // later.
    double bestTotal = -1;
    std::vector<char> used(ref.size(), 0);
    // Tries each hypothesis speaker unmapped, then with every reference speaker still free. The
    // number of mappings explodes with the speakers, so this suits small counts.
    std::function<void(std::size_t, double)> search = [&](std::size_t h, double total) {
        if (h == hyp.size()) {
            if (total > bestTotal) {
                bestTotal = total;
                best = mapping;
            }
            return;
        }
        mapping[h] = -1;
        search(h + 1, total);
        for (std::size_t r = 0; r < ref.size(); ++r) {
            if (used[r]) continue;
            used[r] = 1;
            mapping[h] = static_cast<int>(r);
            search(h + 1, total + overlap[h][r]);
            used[r] = 0;
        }
        mapping[h] = -1;
    };
    search(0, 0);
    DiarizationScore score;
    for (std::size_t f = 0; f < frames; ++f) {
        if (!scored[f]) continue;
        std::size_t nRef = 0, nHyp = 0, correct = 0;
        for (const auto& r : ref) nRef += r[f];
        for (std::size_t h = 0; h < hyp.size(); ++h) {
            nHyp += hyp[h][f];
            if (hyp[h][f] && best[h] >= 0 && ref[static_cast<std::size_t>(best[h])][f]) ++correct;
        }
        score.scored += static_cast<double>(nRef) * frameSeconds;
        score.missed += static_cast<double>(nRef > nHyp ? nRef - nHyp : 0) * frameSeconds;
        score.falseAlarm += static_cast<double>(nHyp > nRef ? nHyp - nRef : 0) * frameSeconds;
        // Two reference speakers against one wrongly mapped speaker give one missed and one
        // confused. As the mapping is one-to-one, `correct` cannot exceed the minimum, and the
        // unsigned difference does not wrap.
        score.confusion += static_cast<double>(std::min(nRef, nHyp) - correct) * frameSeconds;
    }
    return score;
}

} // namespace testsupport
