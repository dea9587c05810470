/*
 * Value types for what was said in a meeting: a transcript holds segments, each with its times,
 * track and optional speaker label. Equality is memberwise and both types can be hashed, from the
 * same fields that equality compares.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/model/Hashing.h"
#include "app/model/TextEnum.h"
#include "app/model/Uuid.h"

namespace parlora {

// Which track a segment was heard on.
enum class AudioSource { microphone, system };

// TranscriptCoverage uses these texts as its JSON keys: after a change here, a stored document's
// track would no longer be found and would read as not covered.
template <>
struct TextEnumCases<AudioSource> {
    static constexpr std::array cases{std::pair{AudioSource::microphone, std::string_view{"microphone"}},
                                      std::pair{AudioSource::system, std::string_view{"system"}}};
};

// One stretch of speech; times are seconds from the start of the recording.
struct TranscriptSegment {
    Uuid id;
    std::string text;
    double startTime = 0;
    double endTime = 0;
    // SpeakingTimeStats leaves out a segment whose label is unset or "Audio".
    std::optional<std::string> speakerLabel;
    AudioSource source = AudioSource::microphone;

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// The text of a meeting.
struct Transcript {
    std::vector<TranscriptSegment> segments;
    std::string language;

    friend bool operator==(const Transcript&, const Transcript&) = default;
};

} // namespace parlora

template <>
struct std::hash<parlora::TranscriptSegment> {
    std::size_t operator()(const parlora::TranscriptSegment& r) const noexcept
    {
        return parlora::Hasher{}.add(r.id).add(r.text).add(r.startTime).add(r.endTime).add(r.speakerLabel)
            .add(r.source).value();
    }
};

template <>
struct std::hash<parlora::Transcript> {
    std::size_t operator()(const parlora::Transcript& r) const noexcept
    {
        return parlora::Hasher{}.add(r.segments).add(r.language).value();
    }
};
