/*
 * Defines a chat turn as a plain value that can be compared, hashed and have its role turned into
 * text.
 */
#pragma once

#include <string>

#include "app/model/Date.h"
#include "app/model/Hashing.h"
#include "app/model/TextEnum.h"
#include "app/model/Uuid.h"

namespace parlora {

// One turn of the chat about a meeting.
struct ChatMessage {
    enum class Role { user, assistant };

    Uuid id;
    Role role = Role::user;
    std::string text;
    Date timestamp;

    // Compares all four fields, so two messages with the same id but different text are unequal.
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

template <>
struct TextEnumCases<ChatMessage::Role> {
    static constexpr std::array cases{std::pair{ChatMessage::Role::user, std::string_view{"user"}},
                                      std::pair{ChatMessage::Role::assistant, std::string_view{"assistant"}}};
};

} // namespace parlora

template <>
struct std::hash<parlora::ChatMessage> {
    std::size_t operator()(const parlora::ChatMessage& r) const noexcept
    {
        // Covers the same fields as operator==; a new field joins the comparison automatically but
        // must be added here by hand.
        return parlora::Hasher{}.add(r.id).add(r.role).add(r.text).add(r.timestamp).value();
    }
};
