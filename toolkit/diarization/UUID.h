#pragma once

#include "platform/foundation/UUID.h"

namespace sonexa {

// Names segments in the speaker database.
using UUID = platform::UUID;

} // namespace sonexa
