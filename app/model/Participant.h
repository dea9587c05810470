#pragma once

#include <string>

#include "app/model/Hashing.h"
#include "app/model/Uuid.h"

namespace parlora {

// A named participant; a name holding "@" is a mail recipient of the minutes.
struct Participant {
    Uuid id;
    std::string name;
    std::string speakerLabel;

    friend bool operator==(const Participant&, const Participant&) = default;
};

} // namespace parlora

template <>
struct std::hash<parlora::Participant> {
    std::size_t operator()(const parlora::Participant& r) const noexcept
    {
        return parlora::Hasher{}.add(r.id).add(r.name).add(r.speakerLabel).value();
    }
};
