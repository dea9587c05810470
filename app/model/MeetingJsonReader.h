#pragma once

#include <string_view>

#include "app/model/Meeting.h"

namespace parlora {

// Reads a meeting document straight from its text, event by event, without building a JSON
// tree first: loading a thousand long meetings costs little more than parsing them. Lenient at
// the top level, strict inside nested records; throws MeetingJsonError naming the member at fault.
class MeetingJsonReader {
public:
    static Meeting read(std::string_view text);
};

} // namespace parlora
