// Turning decoded tokens into an ASRResult: text, overall confidence and token timings.

#include <algorithm>
#include <numeric>

#include "toolkit/asr/offline/AsrManager.h"
#include "toolkit/shared/ml/ASRConstants.h"

namespace sonexa {

namespace {

// Converts the decoder's parallel token lists into the text, confidence and timings of an
// ASRResult. processTranscriptionResult drives the work: it builds the text first, because whether
// that text is blank decides the confidence, and builds the timings separately from the same
// lists. The lists are matched by index, and a length mismatch leads to a fallback value or empty
// timings instead of an exception. Nothing here changes the manager; the vocabulary is only read.
bool isBlankText(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

// Replaces each three-byte marker with one space and copies all other bytes singly, which leaves
// other multi-byte characters intact. Near the end of the piece the comparison sees fewer than
// three bytes and simply fails.
std::string withSpacesForMarkers(const std::string& piece) {
    static const std::string marker = "\xE2\x96\x81"; // U+2581
    std::string text;
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.compare(i, marker.size(), marker) == 0) {
            text += ' ';
            i += marker.size();
        } else {
            text += piece[i++];
        }
    }
    return text;
}

} // namespace

ASRResult AsrManager::processTranscriptionResult(const std::vector<std::int64_t>& tokenIds,
                                                 const std::vector<std::int64_t>& timestamps,
                                                 const std::vector<float>& confidences,
                                                 const std::vector<std::int64_t>& durations,
                                                 std::int64_t audioSamples, double processingTime) const {
    ASRResult result;
    result.text = convertTokensToText(tokenIds);
    result.tokenTimings = createTokenTimings(tokenIds, timestamps, confidences, durations);
    result.confidence =
        calculateConfidence(static_cast<std::int64_t>(tokenIds.size()), isBlankText(result.text), confidences);
    // Seconds of audio, for example 48000 samples at 16 kHz give 3.0.
    result.duration = static_cast<double>(audioSamples) / static_cast<double>(config_.sampleRate());
    result.processingTime = processingTime;
    return result;
}

float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmptyText,
                                      const std::vector<float>& confidences) const {
    // Comes before the size check, so blank text scores 0.1 without a warning even when there are
    // no confidences.
    if (isEmptyText) return 0.1f;
    if (confidences.empty() || static_cast<std::int64_t>(confidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    const float sum = std::accumulate(confidences.begin(), confidences.end(), 0.0f);
    const float mean = sum / static_cast<float>(confidences.size());
    // Keeps the mean within 0.1 to 1: 0.9 and 0.7 give 0.8, while a mean of 0.02 is raised to 0.1.
    return std::max(std::min(mean, 1.0f), 0.1f);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                        const std::vector<std::int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<std::int64_t>& durations) const {
    const std::size_t n = tokenIds.size();
    if (n == 0 || timestamps.size() != n || confidences.size() != n) return {};
    // Durations are optional: a missing or mismatched list only switches to end times estimated
    // from the following token.
    const bool hasDurations = !durations.empty() && durations.size() == n;
    struct Entry {
        std::int64_t token, frame;
        float confidence;
        std::int64_t duration;
    };
    std::vector<Entry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        entries.push_back({tokenIds[i], timestamps[i], confidences[i], hasDurations ? durations[i] : 0});
    // The end time estimate below relies on the next entry not being earlier. The stable sort
    // keeps tokens on the same frame in decoded order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

    const double frameSeconds = ASRConstants::secondsPerEncoderFrame;
    const auto pieces = vocabulary();
    std::vector<TokenTiming> timings;
    timings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = entries[i];
        const double start = frameSeconds * static_cast<double>(e.frame);
        double end;
        if (hasDurations && e.duration > 0) {
            // With 80 ms frames, frame 10 and duration 3 give 0.80 s to 1.04 s.
            end = start + std::max(frameSeconds, frameSeconds * static_cast<double>(e.duration));
        } else {
            end = start + frameSeconds;
            // Without a duration the token lasts until the next one starts, but at least one
            // frame: frame 10 followed by frame 14 ends at 1.12 s. The last token gets one frame.
            if (i + 1 < n) end = std::max(end, frameSeconds * static_cast<double>(entries[i + 1].frame));
        }
        end = std::max(end, start + 0.001);
        const auto found = pieces->find(e.token);
        // An id missing from the vocabulary keeps its timing under a placeholder such as
        // "token_42", although the joined text leaves it out.
        const std::string text =
            found != pieces->end() ? withSpacesForMarkers(found->second) : "token_" + std::to_string(e.token);
        timings.push_back({text, e.token, start, end, e.confidence});
    }
    return timings;
}

} // namespace sonexa
