#pragma once

#include "platform/foundation/UUID.h"

namespace parlora {

// Identifies meetings, segments, speakers and templates; its upper-case text names meeting files and folders.
using Uuid = platform::UUID;

} // namespace parlora
