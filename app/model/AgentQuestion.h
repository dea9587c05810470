#pragma once

#include <string>
#include <utility>

#include "app/model/Date.h"
#include "app/model/Hashing.h"
#include "app/model/TextEnum.h"
#include "app/model/Uuid.h"

namespace parlora {

// A question to ask in the meeting, proposed by the live agent or typed by the user.
struct AgentQuestion {
    enum class Source { auto_, user };

    Uuid id;
    std::string text;
    Source source = Source::auto_;
    Date timestamp;
    bool answered = false;
    // Seconds into the recording where the stretch the question came from begins.
    double contextWindowStart = 0;

    // A new, unanswered question with an id of its own.
    static AgentQuestion asked(std::string text, Source source, Date timestamp, double contextWindowStart) {
        AgentQuestion question;
        question.id = Uuid::random();
        question.text = std::move(text);
        question.source = source;
        question.timestamp = timestamp;
        question.contextWindowStart = contextWindowStart;
        return question;
    }

    friend bool operator==(const AgentQuestion&, const AgentQuestion&) = default;
};

// `auto` is a keyword here, so the case is spelled auto_; its text stays "auto".
template <>
struct TextEnumCases<AgentQuestion::Source> {
    static constexpr std::array cases{std::pair{AgentQuestion::Source::auto_, std::string_view{"auto"}},
                                      std::pair{AgentQuestion::Source::user, std::string_view{"user"}}};
};

} // namespace parlora

template <>
struct std::hash<parlora::AgentQuestion> {
    std::size_t operator()(const parlora::AgentQuestion& r) const noexcept
    {
        return parlora::Hasher{}.add(r.id).add(r.text).add(r.source).add(r.timestamp).add(r.answered)
            .add(r.contextWindowStart).value();
    }
};
