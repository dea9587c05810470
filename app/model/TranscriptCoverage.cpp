/*
 * Keeps a sorted list of covered stretches for each track and works out the gaps between them.
 * Stretches enter a list through add, those read by fromJson included, so missing can rely on
 * their order and find the gaps in one pass.
 */
#include "app/model/TranscriptCoverage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"

namespace parlora {

std::string TranscriptCoverage::Stretch::text() const {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f–%.1f s", start, end);
    return text;
}

void TranscriptCoverage::add(AudioSource source, double start, double end) {
    // A NaN would make the comparisons of the merge and the sort meaningless.
    if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) return;
    std::vector<Stretch>& stretches = stretchesOf(source);
    Stretch joined{std::max(start, 0.0), end};
    // A stretch wholly before the start, such as -3 to -1, has become 0 to -1 and is dropped here.
    if (!(joined.end > joined.start)) return;
    std::vector<Stretch> kept;
    kept.reserve(stretches.size() + 1);
    // Strict comparisons let stretches that just meet be joined: with 0–5 and 8–10 held, adding
    // 5–8 leaves 0–10. One pass is enough, as the stretches held do not touch each other.
    for (const Stretch& s : stretches) {
        if (s.end < joined.start || s.start > joined.end) {
            kept.push_back(s);
            continue;
        }
        joined.start = std::min(joined.start, s.start);
        joined.end = std::max(joined.end, s.end);
    }
    kept.push_back(joined);
    std::sort(kept.begin(), kept.end(), [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
    stretches = std::move(kept);
}

const std::vector<TranscriptCoverage::Stretch>& TranscriptCoverage::of(AudioSource source) const {
    return source == AudioSource::microphone ? microphone_ : system_;
}

std::vector<TranscriptCoverage::Stretch> TranscriptCoverage::missing(AudioSource source, double length,
                                                                     double shortest) const {
    std::vector<Stretch> gaps;
    // The end of what is covered so far. With 0–5 and 8–10 covered, a length of 12 and a shortest
    // of 0.5, the gaps are 5–8 and 10–12.
    double from = 0;
    const auto gap = [&](double to) {
        to = std::min(to, length);
        // The second test keeps empty gaps out when `shortest` is 0.
        if (to - from >= shortest && to > from) gaps.push_back({from, to});
    };
    for (const Stretch& s : of(source)) {
        if (s.start >= length) break;
        gap(s.start);
        from = std::max(from, s.end);
    }
    gap(length);
    return gaps;
}

std::string TranscriptCoverage::toJson() const {
    nlohmann::json document = nlohmann::json::object();
    for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
        nlohmann::json list = nlohmann::json::array();
        for (const Stretch& s : of(source)) list.push_back({s.start, s.end});
        document[std::string(toString(source))] = std::move(list);
    }
    return document.dump(2);
}

std::optional<TranscriptCoverage> TranscriptCoverage::fromJson(const std::string& text) {
    // A document nested past the limit is refused as a damaged one is: the transcript is made anew.
    const nlohmann::json document = platform::boundedjson::parseOrDiscarded(text);
    if (!document.is_object()) return std::nullopt;
    TranscriptCoverage coverage;
    for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
        const auto list = document.find(std::string(toString(source)));
        // An absent track counts as not covered, while a malformed one refuses the whole document.
        if (list == document.end()) continue;
        if (!list->is_array()) return std::nullopt;
        for (const nlohmann::json& pair : *list) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) return std::nullopt;
            // Pairs out of order or overlapping are put right by add, and reversed ones are
            // skipped.
            coverage.add(source, pair[0].get<double>(), pair[1].get<double>());
        }
    }
    return coverage;
}

} // namespace parlora
